/*
 * Runs the queue over real shared memory, mostly within one process, where several queue objects
 * opened on one descriptor play writer and reader. A test builds a descriptor, may damage it or
 * the shared counters, opens queues over it and checks transfers, counts, descriptors held and
 * exact log lines. Counters and elements live in the shared region, so what one queue object does
 * shows in the others. Opening with a reset zeroes the counters for all of them, so it has to come
 * before any data that matters. Log captures start just before the calls whose output is checked.
 */
#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder_safe/binder_safe.h>

#include "fmq/ErasedMessageQueue.h"
#include "fmq/MessageQueueBase.h"
#include "log/log_test.h"
#include "queue_builder.h"

namespace korvane {
namespace {

using vodara::testing::MakeQueueDescriptor;
using vodara::testing::OpenQueue;

// With a capacity of 8 this gives a 32-byte ring in a 96-byte file; several expected log lines
// contain these figures, so changing either constant means changing them too.
constexpr int32_t kQuantum = 4;
constexpr size_t kCapacity = 8;
constexpr uint32_t kRead = ErasedMessageQueue::kReadNotification;
constexpr uint32_t kWrite = ErasedMessageQueue::kWriteNotification;

// The directory stream holds a descriptor of its own, which is counted too, so only the difference
// between two calls has a meaning.
int OpenFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
  closedir(dir);
  return count;
}

std::vector<uint32_t> Iota(uint32_t first, size_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Descriptors the peer may hand over; each must leave the queue unmapped,
// with the given log line (or none at all).
struct BadDescriptor {
  // Becomes the suffix of the test's name, so it must be unique and hold only characters that
  // gtest accepts there.
  const char* name;
  // Applied to a good descriptor with four grantors, so each case differs from a working queue in
  // one respect.
  std::function<void(MQDescriptor&)> mutate;
  const char* message;  // null: no log line
};

// Makes gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const BadDescriptor& c, std::ostream* os) { *os << c.name; }

class BadDescriptorTest : public ::testing::TestWithParam<BadDescriptor> {};

TEST_P(BadDescriptorTest, LeavesQueueUnmapped) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  GetParam().mutate(desc);
  logtest::LogCapture capture;
  // Opening does not report failure by itself; the object exists but is unmapped, and every call
  // below has to cope with that.
  auto queue = OpenQueue(desc);
  EXPECT_FALSE(queue->isValid());
  EXPECT_EQ(queue->getEventFlagWord(), nullptr);
  EXPECT_EQ(queue->availableToWrite(), 0u);
  uint32_t element = 0;
  EXPECT_FALSE(queue->write(&element, 1));
  EXPECT_FALSE(queue->read(&element, 1));
  EXPECT_FALSE(queue->writeBlocking(&element, 1, kRead, kWrite, 1000));

  auto records = capture.records();
  if (GetParam().message == nullptr) {
    // Only the blocking call's complaint.
    ASSERT_EQ(records.size(), 1u);
  } else {
    // Only the first record is compared, because the calls made on the unmapped queue may log
    // lines after it.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].tag, "FMQ");
    EXPECT_EQ(records[0].message, GetParam().message);
  }
}

// Grantor 0 is the read counter, 1 the write counter, 2 the ring and 3 the flag word. The huge
// extent, 2147483644, is still a multiple of 4, so the whole-elements rule cannot be what rejects
// it. The 30-byte ring leaves a remainder of 2. The 8192-byte ring would end at 64 + 8192 = 8256
// in a file of 96 bytes. Error 9 is EBADF, from mapping a closed descriptor.
INSTANTIATE_TEST_SUITE_P(
    Queue, BadDescriptorTest,
    ::testing::Values(
        BadDescriptor{"RingOfZeroBytes", [](MQDescriptor& d) { d.grantors[2].extent = 0; },
                      "MQDescriptor is invalid or queue size is 0."},
        BadDescriptor{"TwoGrantors", [](MQDescriptor& d) { d.grantors.resize(2); },
                      "MQDescriptor is invalid or queue size is 0."},
        BadDescriptor{"UnalignedOffset", [](MQDescriptor& d) { d.grantors[0].offset = 4; },
                      "Grantor (index 0) offset needs to be aligned to word boundary but is: 4"},
        BadDescriptor{"ShortReadCounter", [](MQDescriptor& d) { d.grantors[0].extent = 4; },
                      nullptr},
        BadDescriptor{"ShortEventFlagWord", [](MQDescriptor& d) { d.grantors[3].extent = 2; },
                      nullptr},
        BadDescriptor{"NegativeQuantum", [](MQDescriptor& d) { d.quantum = -1; },
                      "Invalid MQDescriptor. Values must be positive. quantum: -1. flags: 0"},
        BadDescriptor{"NegativeFlags", [](MQDescriptor& d) { d.flags = -2; },
                      "Invalid MQDescriptor. Values must be positive. quantum: 4. flags: -2"},
        BadDescriptor{"NegativeExtent", [](MQDescriptor& d) { d.grantors[1].extent = -1; },
                      "Invalid MQDescriptor grantors. Values must be positive. Grantor index: 1. "
                      "offset: 8. extent: -1"},
        BadDescriptor{"FdIndexOutOfRange", [](MQDescriptor& d) { d.grantors[2].fdIndex = 1; },
                      "fdIndex (1) from grantor (index 2) must be smaller than the number of fds "
                      "in the handle: 1"},
        BadDescriptor{"HugeExtent", [](MQDescriptor& d) { d.grantors[2].extent = INT32_MAX - 3; },
                      "Grantor (index 2) extent value is too large or negative: 2147483644"},
        BadDescriptor{"ClosedDescriptor", [](MQDescriptor& d) { d.handle.fds[0].reset(); },
                      "mmap failed: 9"},
        // A peer's quantum of 0 would divide every size by zero.
        BadDescriptor{"ZeroQuantum", [](MQDescriptor& d) { d.quantum = 0; },
                      "Invalid MQDescriptor. Values must be positive. quantum: 0. flags: 0"},
        // A ring that is not a whole number of elements would let a transfer
        // run past its end.
        BadDescriptor{"RingNotWholeElements", [](MQDescriptor& d) { d.grantors[2].extent = 30; },
                      "MQDescriptor is invalid: queue size 30 is not a multiple of quantum 4."},
        // Touching a page past the end of the file would raise SIGBUS.
        BadDescriptor{"RingPastEndOfFile", [](MQDescriptor& d) { d.grantors[2].extent = 8192; },
                      "Grantor (index 2) reaches past the end of its file: offset 64, extent "
                      "8192, file size 96"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueueTest, NegativeGrantorAfterTheRingLogsOnlyItsOwnLine) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  // The counters and the ring before this grantor are good, so the refusal must come from the
  // flag's entry alone.
  desc.grantors[3].offset = -8;
  logtest::LogCapture capture;
  auto queue = OpenQueue(desc);
  EXPECT_FALSE(queue->isValid());
  // The whole list is compared, so a second complaint about the same descriptor would fail the
  // test.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Invalid MQDescriptor grantors. Values must be positive. "
                                     "Grantor index: 3. offset: -8. extent: 4"});
}

TEST(QueueTest, ThreeGrantorsMapWithoutEventFlag) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity, /*withEventFlag=*/false);
  ErasedMessageQueue queue(desc, false, kQuantum);
  EXPECT_EQ(queue.getEventFlagWord(), nullptr);
  // No reset was asked for; the new region's counters are already equal, so all 8 elements count
  // as free.
  EXPECT_EQ(queue.availableToWrite(), kCapacity);
  logtest::LogCapture capture;
  uint32_t element = 7;
  // There is room for the element, yet the call is refused: without a flag word there is nothing
  // to wait on or to raise.
  EXPECT_FALSE(queue.writeBlocking(&element, 1, 1000));
  EXPECT_FALSE(queue.readBlocking(&element, 1, 1000));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "writeBlocking failed: called on MessageQueue with no Eventflagconfigured or "
                "provided",
                "readBlocking failed: called on MessageQueue with no Eventflagconfigured or "
                "provided"}));
}

TEST(QueueTest, ElementSizeOtherThanQuantumIsRefused) {
  MQDescriptor desc = MakeQueueDescriptor(64, kCapacity);
  logtest::LogCapture capture;
  ErasedMessageQueue queue(desc, false, 36);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                    "MQDescriptor quantum 64 does not match the element size 36."});
  EXPECT_EQ(queue.getEventFlagWord(), nullptr);
  // Sized by the caller's idea of an element; moving one element of 64 bytes would run 28 bytes
  // past its end.
  uint8_t element[36] = {};
  EXPECT_FALSE(queue.readBlocking(element, 1, 1000));
  EXPECT_FALSE(queue.writeBlocking(element, 1, 1000));
}

TEST(QueueTest, TransferAcrossRingEndIsSplitAndArrivesContiguous) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  // Only the first queue resets; the reader opened after it joins the same counters as they stand.
  auto writer = OpenQueue(desc, /*resetPointers=*/true);
  auto reader = OpenQueue(desc);
  std::vector<uint32_t> out(kCapacity);
  // The temporary vector lives until the end of the full expression, so its data stays valid
  // throughout the write.
  ASSERT_TRUE(writer->write(Iota(0, 5).data(), 5));
  ASSERT_TRUE(reader->read(out.data(), 5));

  MemTransaction tx;
  // Both counters stand at 5 * 4 = 20 bytes, so three slots remain before the ring's end and the
  // other three elements go to its start.
  ASSERT_TRUE(writer->beginWrite(6, &tx));
  EXPECT_EQ(tx.first.length, 3u);
  EXPECT_EQ(tx.second.length, 3u);
  // The first part starts at slot 5 and the second at slot 0, which lie 20 bytes apart.
  EXPECT_EQ(tx.second.address + 5 * kQuantum, tx.first.address);

  // beginWrite moved no counter, so this write covers the same six slots and the reader sees 6
  // elements, not 12.
  ASSERT_TRUE(writer->write(Iota(100, 6).data(), 6));
  EXPECT_EQ(reader->availableToRead(), 6u);
  EXPECT_EQ(writer->availableToWrite(), 2u);
  ASSERT_TRUE(reader->read(out.data(), 6));
  out.resize(6);
  EXPECT_EQ(out, Iota(100, 6));
}

TEST(QueueTest, NonBlockingTransfersRespectCountsAndCapacity) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  auto queue = OpenQueue(desc, true);
  // One element more than the ring holds, so the oversized write below is given a source that
  // really has that many.
  std::vector<uint32_t> data = Iota(0, kCapacity + 1);
  EXPECT_FALSE(queue->read(data.data(), 1));  // empty
  EXPECT_FALSE(queue->write(data.data(), kCapacity + 1));
  EXPECT_FALSE(queue->write(nullptr, 1));
  // Takes the full capacity, which also shows that the refused calls above used up no room.
  ASSERT_TRUE(queue->write(data.data(), kCapacity));
  EXPECT_FALSE(queue->write(data.data(), 1));  // full
  EXPECT_EQ(queue->availableToWrite(), 0u);
  EXPECT_EQ(queue->availableToRead(), kCapacity);
  std::vector<uint32_t> out(kCapacity);
  ASSERT_TRUE(queue->read(out.data(), kCapacity));
  EXPECT_EQ(out, Iota(0, kCapacity));
}

TEST(QueueTest, ResetPointersZeroesTheCounters) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  uint32_t element = 1;
  // This queue object is gone at the end of the statement; the element stays, because the
  // descriptor keeps the shared memory alive.
  ASSERT_TRUE(OpenQueue(desc)->write(&element, 1));
  EXPECT_EQ(OpenQueue(desc)->availableToRead(), 1u);
  EXPECT_EQ(OpenQueue(desc, true)->availableToRead(), 0u);
}

// Reaches into the shared counters the way a faulty peer would.
struct Counters {
  // Needs a queue with an event flag, since the counters are found from its word, and that queue
  // must outlive this object because the pointers lead into its mapping.
  explicit Counters(MessageQueueBase& queue) {
    // The counters' words sit just before the flag.
    auto* word = reinterpret_cast<uint8_t*>(queue.getEventFlagWord());
    // The flag lies at offset 16, the read counter at 0 and the write counter at 8, so all three
    // share a page and stepping back 16 or 8 bytes reaches the counters.
    read = reinterpret_cast<std::atomic<uint64_t>*>(word - 16);
    write = reinterpret_cast<std::atomic<uint64_t>*>(word - 8);
  }
  std::atomic<uint64_t>* read;
  std::atomic<uint64_t>* write;
};

TEST(QueueTest, CorruptCountersFailReadsAndWrites) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  auto queue = OpenQueue(desc, true);
  Counters counters(*queue);
  logtest::LogCapture capture;
  // In the first pair the reader is ahead of the writer, so the unsigned difference wraps; in the
  // second, 40 - 4 = 36 bytes are pending in a ring of 32. All four values are multiples of 4, so
  // alignment is not what fails.
  for (auto [w, r] : {std::pair<uint64_t, uint64_t>{8, 16}, {40, 4}}) {
    counters.write->store(w);
    counters.read->store(r);
    capture.clear();
    EXPECT_EQ(queue->availableToRead(), 0u);
    EXPECT_EQ(queue->availableToWrite(), 0u);
    uint32_t element = 0;
    EXPECT_FALSE(queue->write(&element, 1));
    EXPECT_FALSE(queue->read(&element, 1));
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_EQ(capture.messages()[0],
              "The write or read pointer has become corrupted. Reading from the queue is no longer "
              "possible. Write pointer: " + std::to_string(w) + ", read pointer: " +
                  std::to_string(r) + ", queue size: 32");
  }
}

TEST(QueueTest, MisalignedCountersAreLoggedAsSecurityEvents) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  auto queue = OpenQueue(desc, true);
  Counters counters(*queue);
  // 6 and 1 are not multiples of 4, while their distance of 5 fits the ring of 32, so this is
  // misalignment and not an impossible fill level.
  counters.write->store(6);
  counters.read->store(1);
  logtest::LogCapture capture;
  uint32_t element = 0;
  EXPECT_FALSE(queue->write(&element, 1));
  EXPECT_FALSE(queue->read(&element, 1));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "The write pointer has become misaligned. Writing to the queue is not possible. "
                "Pointer: 6, quantum: 4",
                "The write or read pointer has become misaligned. Reading from the queue is no "
                "longer possible."}));
  auto events = capture.error_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.tag, 0x534E4554);
    EXPECT_EQ(e.sub_tag, "184963385");
    // The -1 and the empty data agree with the fixed arguments that errorWriteLog passes on.
    EXPECT_EQ(e.uid, -1);
    EXPECT_EQ(e.data, "");
  }
}

// Elements `first`, `first` + 1, ... of `quantum` bytes each.
std::vector<uint8_t> Elements(int32_t quantum, uint8_t first, size_t n) {
  std::vector<uint8_t> v(n * static_cast<size_t>(quantum));
  // Each byte of an element holds the same value, so a copy that starts at a wrong offset shows.
  // With quantum 12 and first 3, bytes 0 to 11 are 3 and bytes 12 to 23 are 4.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(first + i / quantum);
  return v;
}

// Each side remembers where its own counter left off; a counter that moved
// otherwise (another writer or reader over the same memory, a peer gone
// wrong) must be placed and checked anew. With a quantum that is a power of
// two and one that is not.
class QueueCounterTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(QueueCounterTest, CountersMovedByAnotherHandArePlacedAndCheckedAnew) {
  const int32_t quantum = GetParam();
  const size_t q = static_cast<size_t>(quantum);
  constexpr size_t kElements = 5;
  MQDescriptor desc = MakeQueueDescriptor(quantum, kElements);
  auto writer = OpenQueue(desc, true);
  auto reader = OpenQueue(desc);
  std::vector<uint8_t> out(kElements * q);
  auto received = [&](size_t n) { return std::vector<uint8_t>(out.begin(), out.begin() + n * q); };

  // Moving three elements at a time round a ring of five starts the rounds at slots 0, 3, 1, 4, 2,
  // 0 and 3, so each slot is a starting point and the starts at 3 and 4 split the transfer.
  for (uint8_t round = 0; round < 7; ++round) {  // across the ring's end, again and again
    const std::vector<uint8_t> in = Elements(quantum, 3 * round, 3);
    ASSERT_TRUE(writer->write(in.data(), 3));
    ASSERT_TRUE(reader->read(out.data(), 3));
    ASSERT_EQ(received(3), in) << "round " << int{round};
  }

  // A third queue object moves the write counter behind the writer's back. The ring then gets 100,
  // 101 from it and 110, 111 from the writer; another object takes 100, so the reader must get
  // 101, 110 and 111. A writer trusting its old position would overwrite the first two.
  ASSERT_TRUE(OpenQueue(desc)->write(Elements(quantum, 100, 2).data(), 2));
  ASSERT_TRUE(writer->write(Elements(quantum, 110, 2).data(), 2));
  ASSERT_TRUE(OpenQueue(desc)->read(out.data(), 1));
  ASSERT_TRUE(reader->read(out.data(), 3));
  std::vector<uint8_t> expected = Elements(quantum, 101, 1);
  const std::vector<uint8_t> second = Elements(quantum, 110, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(received(3), expected);

  // The reader's own counter is as it left it; the write counter is not.
  Counters counters(*writer);
  // 25 elements have gone through and the ring is empty, so both counters are equal here: 100 for
  // quantum 4, 300 for quantum 12.
  const uint64_t r = counters.read->load();
  logtest::LogCapture capture;
  // Half an element further, 102 or 306: within the ring's size, but not on an element boundary.
  counters.write->store(r + q / 2);
  EXPECT_FALSE(reader->read(out.data(), 1));
  EXPECT_FALSE(writer->write(out.data(), 1));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "The write or read pointer has become misaligned. Reading from the queue is no "
                "longer possible.",
                "The write pointer has become misaligned. Writing to the queue is not possible. "
                "Pointer: " + std::to_string(r + q / 2) + ", quantum: " + std::to_string(q)}));
  EXPECT_EQ(capture.error_events().size(), 2u);

  capture.clear();
  // Six elements pending in a ring of five. The value is aligned, so this counts as corruption
  // and, unlike misalignment, raises no security event.
  counters.write->store(r + (kElements + 1) * q);
  EXPECT_FALSE(reader->read(out.data(), 1));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "The write or read pointer has become corrupted. Reading from the queue is no "
                "longer possible. Write pointer: " + std::to_string(r + (kElements + 1) * q) +
                ", read pointer: " + std::to_string(r) +
                ", queue size: " + std::to_string(kElements * q)});
  EXPECT_TRUE(capture.error_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Quanta, QueueCounterTest, ::testing::Values(4, 12));

TEST(QueueTest, ReadingMoreThanCapacityIsASecurityEvent) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  auto queue = OpenQueue(desc, true);
  logtest::LogCapture capture;
  std::vector<uint32_t> out(kCapacity + 1);
  // The queue is empty too, but a plain shortage is not what gets logged: nine elements can never
  // be present in a ring of eight, whatever the writer does.
  EXPECT_FALSE(queue->read(out.data(), kCapacity + 1));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                    "Attempting to read 9 from a queue that is only set up for 8"});
  ASSERT_EQ(capture.error_events().size(), 1u);
  EXPECT_EQ(capture.error_events()[0].sub_tag, "514861024");
}

TEST(QueueTest, BlockingCallsOverCapacityOrWithoutBitFailAtOnce) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  ErasedMessageQueue queue(desc, true, kQuantum);
  std::vector<uint32_t> data(kCapacity + 1);
  logtest::LogCapture capture;
  // A time-out of an hour: the test would hang if these waited.
  constexpr int64_t kHour = 3600'000'000'000;
  // No amount of waiting makes nine elements fit in eight slots, so the count has to be refused
  // before any sleep.
  EXPECT_FALSE(queue.writeBlocking(data.data(), kCapacity + 1, kHour));
  EXPECT_FALSE(queue.readBlocking(data.data(), kCapacity + 1, kHour));
  // This class takes the notification bits as arguments, which lets the test leave one out.
  auto base = OpenQueue(desc);
  // The ring has room for this element, so it is the missing read bit alone that makes the call
  // fail.
  EXPECT_FALSE(base->writeBlocking(data.data(), 1, 0, kWrite, kHour));
  EXPECT_FALSE(base->readBlocking(data.data(), 1, kRead, 0, kHour));
  EXPECT_TRUE(capture.records().empty());
}

TEST(QueueTest, BlockingCallsTimeOutAfterTheirDeadlineSilently) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  ErasedMessageQueue queue(desc, true, kQuantum);
  std::vector<uint32_t> data = Iota(0, kCapacity);
  logtest::LogCapture capture;

  auto start = std::chrono::steady_clock::now();
  // The time-out is in nanoseconds, so this is 10 ms.
  EXPECT_FALSE(queue.readBlocking(data.data(), 1, 10'000'000));  // nothing written
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));

  // Succeeds at once because the ring is empty, and leaves it full for the write that must time
  // out.
  ASSERT_TRUE(queue.writeBlocking(data.data(), kCapacity, 10'000'000));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.writeBlocking(data.data(), 1, 10'000'000));  // full, no reader
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  // Running out of time is an ordinary result for a caller, so neither call may log it.
  EXPECT_TRUE(capture.records().empty());
}

TEST(QueueTest, BlockingWriteRaisesWriteBitAndReadRaisesReadBit) {
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
  ErasedMessageQueue queue(desc, true, kQuantum);
  std::atomic<uint32_t>* word = queue.getEventFlagWord();
  ASSERT_NE(word, nullptr);
  uint32_t element = 42;
  // A time-out of 0 is enough, since the transfer is tried before any waiting and there is room.
  ASSERT_TRUE(queue.writeBlocking(&element, 1, 0));
  EXPECT_EQ(word->load(), kWrite);
  // Cleared so that 42 can only come back out of the queue.
  element = 0;
  ASSERT_TRUE(queue.readBlocking(&element, 1, 0));
  EXPECT_EQ(element, 42u);
  // The read found its element without waiting, so the write bit stays.
  EXPECT_EQ(word->load(), kWrite | kRead);
}

TEST(QueueTest, QueueKeepsOneSetOfDescriptorsOfItsOwn) {
  const int before = OpenFdCount();
  {
    MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity);
    // Borrowed, not handed over: desc still owns this descriptor and closes it.
    const int fd = desc.handle.fds[0].get();
    GrantorDescriptor grantors[4];
    for (size_t i = 0; i < 4; ++i) {
      const auto& g = desc.grantors[i];
      grantors[i] = convertGrantor(g.fdIndex, g.offset, g.extent);
    }
    const int32_t ints[] = {5, 6};
    MQDescriptor* converted = convertDesc(grantors, 4, &fd, 1, ints, 2, kQuantum, 0);
    // convertDesc duplicates what it is given, so its result has to be released separately with
    // freeDesc.
    ASSERT_NE(converted->handle.fds[0].get(), fd);
    EXPECT_EQ(fcntl(converted->handle.fds[0].get(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(converted->handle.ints, (std::vector<int32_t>{5, 6}));
    // One descriptor belongs to desc and one to the converted copy.
    EXPECT_EQ(OpenFdCount(), before + 2);

    // The queue adds a third descriptor of its own. Freeing the copy and emptying desc then close
    // the other two, which leaves before + 1.
    ErasedMessageQueue queue(*converted, true, kQuantum);
    freeDesc(converted);
    freeDesc(nullptr);
    desc = MQDescriptor{};  // the queue works on without the caller's descriptors
    EXPECT_EQ(OpenFdCount(), before + 1);

    uint32_t element = 9;
    EXPECT_TRUE(queue.writeBlocking(&element, 1, 0));
    EXPECT_EQ(queue.availableToRead(), 1u);
    // Releases the mapping and the descriptor but leaves an object that can still be called; the
    // calls after it report an empty queue, no flag and a failed write.
    ErasedMessageQueue_dtor(queue);
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_EQ(queue.availableToRead(), 0u);
    EXPECT_EQ(queue.getEventFlagWord(), nullptr);
    EXPECT_FALSE(queue.writeBlocking(&element, 1, 1000));
    ErasedMessageQueue_dtor(queue);  // twice is harmless
  }
  // The queue object has also gone out of scope by now, so its own clean-up after the explicit one
  // must not close anything again.
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(QueueTest, DescriptorReceivedThroughAParcelMapsTheSameQueue) {
  MQDescriptor sent = MakeQueueDescriptor(kQuantum, kCapacity);
  binder_safe::OwnedParcel owned = binder_safe::OwnedParcel::create();
  binder_safe::Parcel parcel = owned.parcel();
  ASSERT_EQ(binder_safe::write(parcel, sent), binder_safe::OK);
  // Writing left the position at the end of the parcel, so reading has to start over from the
  // front.
  parcel.set_position(0);
  // The receiver picks the element type; the wire form carries none.
  namespace fmq = vodara::common::fmq;
  using Received = fmq::MQDescriptor<int8_t, fmq::SynchronizedReadWrite>;
  Received received;
  ASSERT_EQ(binder_safe::read(parcel, received), binder_safe::OK);

  // Resets the counters, so it must be opened before the sender writes; a reset after that would
  // drop the elements.
  MessageQueueBase receiver(details::IfgenMQDescriptorShimBase(vodara::FieldsOf(received)), true);
  received = Received{};  // the queue keeps duplicates of its own
  auto sender = OpenQueue(sent);
  ASSERT_TRUE(sender->write(Iota(10, 3).data(), 3));
  // Elements are counted by the quantum of 4 that was sent, not by the receiver's int8_t, so three
  // of them fill these 12 bytes.
  std::vector<uint32_t> out(3);
  ASSERT_TRUE(receiver.read(out.data(), 3));
  EXPECT_EQ(out, Iota(10, 3));
}

}  // namespace
}  // namespace korvane
