// The buffer pool's parcelables and union: worked frames, forward and
// backward compatible frames, refused forms, descriptor and buffer
// identities, and a sweep of hostile parcels.
#include <climits>

#include <gtest/gtest.h>

#include "test_util.h"

namespace bufferpool_test {
namespace {

TEST(BufferPoolTypes, WorkedFrames) {
  bp::BufferStatusMessage status;
  // Both halves are non-zero, so the expected words show the order of a 64-bit value: low word
  // first, giving 1, 1.
  status.transactionId = 0x100000001;
  status.bufferId = 2;
  status.status = 3;
  status.connectionId = 4;
  // A negative 64-bit value fills both words: -5 as the low word and -1 from the sign in the high
  // one.
  status.targetConnectionId = -5;
  status.timestampUs = 6;
  bp::BufferInvalidationMessage invalidation;
  invalidation.messageId = 1;
  invalidation.fromBufferId = 2;
  invalidation.toBufferId = 3;
  bp::IConnection::FetchInfo fetch;
  fetch.transactionId = 7;
  fetch.bufferId = 8;
  bp::AllocationGraphicParam param;
  param.width = 640;
  param.height = 480;
  param.format = 1;
  // Splits into 0x30 and 3, the last two words of the expected AllocationGraphicParam frame.
  param.usage = 0x300000030;

  // Each case pairs a writer with the exact words it must produce. A parcelable starts with its
  // size in bytes, counting the size word itself: BufferStatusMessage has 40 bytes of fields, so
  // it starts with 44. An empty ResultStatus is just 4.
  struct Case {
    const char* what;
    std::function<binder_status_t(KParcel*)> write;
    std::vector<int32_t> words;
  } cases[] = {
      {"BufferStatusMessage", [&](KParcel* p) { return status.writeToParcel(p); },
       {44, 1, 1, 2, 3, 4, 0, -5, -1, 6, 0}},
      {"BufferInvalidationMessage", [&](KParcel* p) { return invalidation.writeToParcel(p); },
       {16, 1, 2, 3}},
      {"FetchInfo", [&](KParcel* p) { return fetch.writeToParcel(p); }, {16, 7, 0, 8}},
      {"ResultStatus", [&](KParcel* p) { return bp::ResultStatus().writeToParcel(p); }, {4}},
      {"AllocationGraphicParam", [&](KParcel* p) { return param.writeToParcel(p); },
       {24, 640, 480, 1, 0x30, 3}},
      {"Registration", [&](KParcel* p) { return bp::IClientManager::Registration().writeToParcel(p); },
       {16, 0, 0, 1}},
      {"FetchResult failure", [&](KParcel* p) {
         // A union has no size word: the tag comes first, 1 for failure, and the value follows
         // directly.
         return bp::IConnection::FetchResult::make<bp::IConnection::FetchResult::failure>(-3)
             .writeToParcel(p);
       }, {1, -3}},
  };
  for (const Case& c : cases) {
    ndk::ScopedKParcel p = NewParcel();
    ASSERT_EQ(c.write(p.get()), STATUS_OK) << c.what;
    EXPECT_EQ(Words(p.get()), c.words) << c.what;
  }
}

// The queue element layout matches the frame's field order without gaps.
TEST(BufferPoolTypes, QueueElementLayouts) {
  // The fields add up to 8 + 4 + 4 + 8 + 8 + 8 = 40 bytes, so there is no padding; the offsets
  // below pin the order as well as the total.
  EXPECT_EQ(sizeof(bp::BufferStatusMessage), 40u);
  EXPECT_EQ(offsetof(bp::BufferStatusMessage, bufferId), 8u);
  EXPECT_EQ(offsetof(bp::BufferStatusMessage, status), 12u);
  EXPECT_EQ(offsetof(bp::BufferStatusMessage, connectionId), 16u);
  EXPECT_EQ(offsetof(bp::BufferStatusMessage, timestampUs), 32u);
  EXPECT_EQ(sizeof(bp::BufferInvalidationMessage), 12u);
  EXPECT_EQ(offsetof(bp::BufferInvalidationMessage, toBufferId), 8u);
}

// A shorter (older) frame leaves the fields it lacks alone; a longer
// (newer) one is skipped to its end.
TEST(BufferPoolTypes, FramesOfOtherVersions) {
  // The size of 20 covers the size word, the 64-bit transactionId, bufferId and status. The 99
  // lies beyond the frame and must not be taken for part of connectionId.
  ndk::ScopedKParcel shorter = FromWords({20, 1, 0, 2, 3, 99});
  bp::BufferStatusMessage m;
  ASSERT_EQ(m.readFromParcel(shorter.get()), STATUS_OK);
  EXPECT_EQ(m.transactionId, 1);
  EXPECT_EQ(m.bufferId, 2);
  EXPECT_EQ(m.status, 3);
  EXPECT_EQ(m.connectionId, 0);
  EXPECT_EQ(m.timestampUs, 0);
  // The reader stops at the frame's end, leaving the 99 for whoever reads next.
  EXPECT_EQ(KParcel_getDataPosition(shorter.get()), 20);

  // The size of 60 spans 15 words. The known fields end after 11 of them, at byte 44, so 11 to 14
  // stand for fields unknown to this reader, and 0x5e47 is the first word after the frame.
  std::vector<int32_t> longer = {60, 1, 0, 2, 3, 4, 0, 5, 0, 6, 0, 11, 12, 13, 14, 0x5e47};
  ndk::ScopedKParcel p = FromWords(longer);
  bp::BufferStatusMessage all;
  ASSERT_EQ(all.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(all.timestampUs, 6);
  int32_t next = 0;
  ASSERT_EQ(KParcel_readInt32(p.get(), &next), STATUS_OK);
  EXPECT_EQ(next, 0x5e47);

  // Twelve bytes hold the size and the 64-bit seqId only, so isNew keeps its default of true.
  ndk::ScopedKParcel reg = FromWords({12, 5, 0});
  bp::IClientManager::Registration r;
  ASSERT_EQ(r.readFromParcel(reg.get()), STATUS_OK);
  EXPECT_EQ(r.seqId, 5);
  EXPECT_TRUE(r.isNew);

  ndk::ScopedKParcel empty = FromWords({4, 77});
  bp::AllocationGraphicParam param;
  // A value other than the default shows that an absent field keeps what the object already held
  // and is not reset.
  param.width = 9;
  ASSERT_EQ(param.readFromParcel(empty.get()), STATUS_OK);
  EXPECT_EQ(param.width, 9);
  EXPECT_EQ(KParcel_getDataPosition(empty.get()), 4);
}

TEST(BufferPoolTypes, RefusedSizeWords) {
  // The smallest valid size is 4, the size word alone. These values test just below it, zero, and
  // negative numbers down to the lowest.
  for (int32_t size : {3, 0, -1, INT_MIN}) {
    ndk::ScopedKParcel p = FromWords({size, 1, 2, 3});
    bp::BufferInvalidationMessage m;
    EXPECT_EQ(m.readFromParcel(p.get()), STATUS_BAD_VALUE) << size;
  }
  // The frame's end would pass the largest position.
  ndk::ScopedKParcel p = FromWords({0, INT_MAX});
  // The frame starts at byte 4 with a size of INT_MAX, so its end would be 4 + INT_MAX, which does
  // not fit a 32-bit position.
  KParcel_setDataPosition(p.get(), 4);
  EXPECT_EQ(bp::ResultStatus().readFromParcel(p.get()), STATUS_BAD_VALUE);
}

TEST(BufferPoolTypes, WaitableObjectNeedsADescriptor) {
  bp::WaitableObject none;
  ndk::ScopedKParcel p = NewParcel();
  EXPECT_EQ(none.writeToParcel(p.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(KParcel_getDataSize(p.get()), 4);  // the size placeholder stays

  ndk::ScopedKParcel nulled = NewParcel();
  // Builds by hand the frame that the writer refuses to produce: a valid size of 8 followed by a
  // null descriptor.
  KParcel_writeInt32(nulled.get(), 8);
  KParcel_writeParcelFileDescriptor(nulled.get(), -1);
  KParcel_setDataPosition(nulled.get(), 0);
  EXPECT_EQ(none.readFromParcel(nulled.get()), STATUS_UNEXPECTED_NULL);

  // The inner scope destroys both objects before the second count, so a descriptor that was
  // duplicated but not closed would show as a difference.
  const int fds = OpenFds();
  {
    bp::WaitableObject w, back;
    w.fd.set(kshmem_create_region("waitable", 8));
    ASSERT_EQ(RoundTrip(w, &back), STATUS_OK);
    // The descriptor numbers differ because the reader owns a duplicate, while the equal inodes
    // show that both refer to the same file.
    EXPECT_NE(back.fd.get(), w.fd.get());
    EXPECT_EQ(Inode(back.fd.get()), Inode(w.fd.get()));
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(BufferPoolTypes, AllocationResultWithAndWithoutFence) {
  bp::IAllocator::AllocationResult r, back;
  back.fence.set(kshmem_create_region("old", 8));  // replaced by the read
  ASSERT_EQ(RoundTrip(r, &back), STATUS_OK);
  // A fence is nullable, unlike the descriptor of a WaitableObject, so -1 travels as null and
  // clears the one that was set before the read.
  EXPECT_EQ(back.fence.get(), -1);
  EXPECT_FALSE(back.buffer.buffer.has_value());

  const int fds = OpenFds();
  {
    bp::IAllocator::AllocationResult full, got;
    full.buffer = FullBuffer(3);
    full.fence.set(kshmem_create_region("fence", 8));
    ASSERT_EQ(RoundTrip(full, &got), STATUS_OK);
    EXPECT_EQ(got.buffer.id, 3);
    ASSERT_TRUE(got.buffer.buffer.has_value());
    ASSERT_EQ(got.buffer.buffer->fds.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // Compared by inode and index: duplicates have new numbers, and the order within the handle
      // must survive.
      EXPECT_EQ(Inode(got.buffer.buffer->fds[i].get()), Inode(full.buffer.buffer->fds[i].get()));
    }
    EXPECT_EQ(got.buffer.buffer->ints, (std::vector<int32_t>{7, 8}));
    ASSERT_TRUE(got.buffer.hwbBuffer.has_value());
    EXPECT_EQ(BufferId(*got.buffer.hwbBuffer), BufferId(*full.buffer.hwbBuffer));
    EXPECT_EQ(Inode(got.fence.get()), Inode(full.fence.get()));
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(BufferPoolTypes, PresentGraphicsBufferMustHoldOne) {
  bp::Buffer b;
  b.hwbBuffer.emplace();  // present but empty
  ndk::ScopedKParcel p = NewParcel();
  // An absent graphics buffer is fine, as the empty AllocationResult above shows; only an optional
  // that is set but holds nothing is refused.
  EXPECT_EQ(b.writeToParcel(p.get()), STATUS_BAD_VALUE);
}

TEST(BufferPoolTypes, ConnectionInfoRoundTrip) {
  const int fds = OpenFds();
  {
    bp::IAccessor::ConnectionInfo info = FullConnectionInfo();
    info.localFd.set(kshmem_create_region("local", 8));
    bp::IAccessor::ConnectionInfo back;
    ASSERT_EQ(RoundTrip(info, &back), STATUS_OK);
    // The sample info sets no connection, and a null one is allowed to travel.
    EXPECT_EQ(back.connection, nullptr);
    EXPECT_EQ(back.connectionId, info.connectionId);
    EXPECT_EQ(back.msgId, 9);
    ASSERT_EQ(back.toFmqDesc.grantors.size(), 3u);
    EXPECT_EQ(back.toFmqDesc.grantors[2].extent, 4096);
    EXPECT_EQ(back.toFmqDesc.quantum, 40);
    EXPECT_EQ(back.fromFmqDesc.flags, 1);
    EXPECT_EQ(back.fromFmqDesc.handle.ints, (std::vector<int32_t>{3}));
    EXPECT_EQ(Inode(back.toFmqDesc.handle.fds[0].get()), Inode(info.toFmqDesc.handle.fds[0].get()));
    EXPECT_EQ(back.localFd.get(), -1);  // never travels
  }
  EXPECT_EQ(OpenFds(), fds);
}

// Non-null values behind a marker of 0.
TEST(BufferPoolTypes, MissingNonNullValues) {
  struct Case {
    const char* what;
    std::vector<int32_t> words;
    std::function<binder_status_t(const KParcel*)> read;
  } cases[] = {
      {"AllocationResult field 1", {12, 0, -1},
       [](const KParcel* p) { bp::IAllocator::AllocationResult r; return r.readFromParcel(p); }},
      {"ConnectionInfo field 4", {28, 0, 0, 0, 0, 0, 0},
       [](const KParcel* p) { bp::IAccessor::ConnectionInfo c; return c.readFromParcel(p); }},
      {"FetchResult buffer", {0, 0},
       [](const KParcel* p) { bp::IConnection::FetchResult f; return f.readFromParcel(p); }},
  };
  // In the union case, for example, tag 0 selects the buffer and the next 0 marks it as null,
  // which the reader must report instead of returning an empty value.
  for (const Case& c : cases) {
    ndk::ScopedKParcel p = FromWords(c.words);
    EXPECT_EQ(c.read(p.get()), STATUS_UNEXPECTED_NULL) << c.what;
  }
}

TEST(BufferPoolTypes, FetchResultTags) {
  using FetchResult = bp::IConnection::FetchResult;
  FetchResult held = FetchResult::make<FetchResult::failure>(5);
  // Only tags 0 and 1 exist. The values test the first one past the end, a negative one, and 256,
  // whose low byte is 0 and would look like a valid tag if the rest were dropped.
  for (int32_t tag : {2, -1, 256}) {
    ndk::ScopedKParcel p = FromWords({tag, 1});
    // The tag is checked before the held value is replaced, so the failure of 5 survives each
    // refusal.
    EXPECT_EQ(held.readFromParcel(p.get()), STATUS_BAD_VALUE) << tag;
    EXPECT_EQ(held.getTag(), FetchResult::failure);
    EXPECT_EQ(held.get<FetchResult::failure>(), 5);
  }
  // An alternative that fails part-way keeps the previous one.
  ndk::ScopedKParcel broken = FromWords({0, 1, 12, 1, 5});
  // Tag 0 and marker 1 start a buffer whose 12-byte frame has room for the id and one more word,
  // so the read fails after the new alternative was begun.
  EXPECT_NE(held.readFromParcel(broken.get()), STATUS_OK);
  EXPECT_EQ(held.getTag(), FetchResult::failure);

  FetchResult buffer = FetchResult::make<FetchResult::buffer>(FullBuffer(4));
  FetchResult back;
  // Starts with the other alternative, so the read has to switch the tag and not just fill in a
  // value.
  back.set<FetchResult::failure>(1);
  ASSERT_EQ(RoundTrip(buffer, &back), STATUS_OK);
  ASSERT_EQ(back.getTag(), FetchResult::buffer);
  EXPECT_EQ(back.get<FetchResult::buffer>().id, 4);
  EXPECT_EQ(BufferId(*back.get<FetchResult::buffer>().hwbBuffer),
            BufferId(*buffer.get<FetchResult::buffer>().hwbBuffer));
  // A default-constructed union holds its first alternative.
  EXPECT_EQ(FetchResult().getTag(), FetchResult::buffer);
}

// Every prefix of a good parcel and every word of it set to a hostile
// value: an error or a value, never a crash or a descriptor left open.
TEST(BufferPoolTypes, ReaderSweep) {
  bp::BufferStatusMessage status;
  status.bufferId = 1;
  ndk_testing::ReaderSweep(status);
  ndk_testing::ReaderSweep(bp::BufferInvalidationMessage());
  ndk_testing::ReaderSweep(bp::AllocationGraphicParam());
  ndk_testing::ReaderSweep(bp::ResultStatus());
  ndk_testing::ReaderSweep(FullBuffer(1));
  bp::WaitableObject w;
  // The sweep needs a parcel that can be written, and an object without a descriptor would be
  // refused by the writer.
  w.fd.set(kshmem_create_region("w", 8));
  ndk_testing::ReaderSweep(w);
  bp::IAllocator::AllocationResult r;
  r.buffer = FullBuffer(2);
  // Setting the fence as well puts a present nullable descriptor into the swept parcel, next to
  // the handle's two descriptors and the graphics buffer.
  r.fence.set(kshmem_create_region("f", 8));
  ndk_testing::ReaderSweep(r);
  ndk_testing::ReaderSweep(FullConnectionInfo());
  ndk_testing::ReaderSweep(bp::IClientManager::Registration());
  ndk_testing::ReaderSweep(bp::IConnection::FetchInfo());
  ndk_testing::ReaderSweep(bp::IConnection::FetchResult::make<bp::IConnection::FetchResult::buffer>(FullBuffer(3)));
}

}  // namespace
}  // namespace bufferpool_test
