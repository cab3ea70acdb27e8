// The native-class back end and the ndk layer under it: every value form,
// fixed-size arrays, byte-tag unions, fixed layouts (unions too), nested
// interfaces, nested and local-only members,
// extension holders, the descriptor fallback of fromBinder and the fatal
// invariants of the shared objects and binder holders.
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include <cutils/kshmem.h>
#include <gtest/gtest.h>
#include <ifgen/korvane/ifgen/ndktest.h>
#include <korvane/binder_test.h>
#include <ndk-testing/loopback.h>

namespace t = ::ifgen::korvane::ifgen::ndktest;
using ndk::ScopedKParcel;
using ndk::ScopedKStatus;
using ndk::SharedRefBase;
using ndk::SpKIBinder;

namespace {

// Counts the entries of /proc/self/fd whose names do not start with a dot, then takes off one for
// the descriptor opendir holds during the listing. With 0, 1 and 2 open, the listing shows four
// and the result is 3.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// Descriptors with different numbers that refer to the same file share an inode, which lets a test
// recognise a duplicate. A failed fstat gives 0.
ino_t Inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Builds a parcel from raw words and rewinds it, so that a reader starts at the first word. Tests
// use it for input that a normal writer would not produce.
ScopedKParcel Words(const std::vector<int32_t>& words) {
  ScopedKParcel p(KParcel_create());
  for (int32_t w : words) KParcel_writeInt32(p.get(), w);
  KParcel_setDataPosition(p.get(), 0);
  return p;
}

// Rewinds and reads words until a read fails at the end of the data. This moves the parcel's
// position, so a caller that wants to read the parcel afterwards must rewind it again.
std::vector<int32_t> WordsOf(const KParcel* p) {
  std::vector<int32_t> out;
  KParcel_setDataPosition(p, 0);
  int32_t w = 0;
  while (KParcel_readInt32(p, &w) == STATUS_OK) out.push_back(w);
  return out;
}

class Callback : public t::BnCallback {
 public:
  // Adding one lets a caller tell a computed result from its own argument sent back.
  ScopedKStatus ping(int32_t value, int32_t* ret) override {
    *ret = value + 1;
    return ScopedKStatus::ok();
  }
  ScopedKStatus fire(int32_t) override { return ScopedKStatus::ok(); }
  // Refuses without touching the result, which ProxyToStub relies on to check that the caller's
  // value survives an exception.
  ScopedKStatus echo(const t::Everything&, t::Everything*) override {
    return ScopedKStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
  }
  ScopedKStatus subscribe(const std::shared_ptr<t::ICallback::IReply>& reply) override {
    this->reply = reply;
    return ScopedKStatus::ok();
  }
  // Holds the reply object past the end of subscribe, so that the test can call it later. It keeps
  // its reference until reset.
  std::shared_ptr<t::ICallback::IReply> reply;
};

class Reply : public t::ICallback::BnReply {
 public:
  // Maps a missing slot to -1, so the caller can see whether the null or the value arrived.
  ScopedKStatus done(const std::optional<t::Slot>& slot, int64_t* ret) override {
    *ret = slot ? slot->stamp : -1;
    return ScopedKStatus::ok();
  }
  ScopedKStatus last(t::Outer* ret) override {
    // 3 differs from the default depth of 7, so a result that was not carried over would show.
    ret->inner.depth = 3;
    ret->scratch = 77;  // stays in this process
    return ScopedKStatus::ok();
  }
};

// Fills the members with edge values: integer limits, non-ASCII characters, an empty string where
// null is also possible, and a null inside a list. nfile and nbinder stay unset so that their null
// forms travel too. The returned value owns the regions, buffer and window created here.
t::Everything Sample(const std::shared_ptr<t::ICallback>& callback) {
  t::Everything e;
  e.b = true;
  e.y = -3;
  e.c = u'Ж';
  e.i = -7;
  e.l = INT64_MIN;
  e.f = 1.5f;
  e.d = -2.25;
  e.mode = t::Mode::ON;
  e.s = "text";
  e.ns = "";
  e.ints = {1, -1};
  e.nlongs = std::vector<int64_t>{INT64_MAX};
  e.strings = {"a", "", "bc"};
  e.nstrings = std::vector<std::optional<std::string>>{std::nullopt, "x"};
  e.bools = {true, false, true};
  e.bytes = {1, 2, 3};
  e.floats = {0.5f};
  e.chars = {u'a', u'ß'};
  e.modes = {t::Mode::OFF, static_cast<t::Mode>(9)};  // undeclared values travel as they are
  e.fixedBytes = {9, 8, 7, 6};
  e.fixedInts = {INT32_MIN, INT32_MAX};
  // Setting a single member of the second element makes a lost or reordered element visible.
  e.fixedPoints[1].y = 5;
  e.point.x = 11;
  e.npoint = t::Point{3, 4};
  e.points = {t::Point{1, 2}};
  e.shape = t::Shape::make<t::Shape::radius>(6);
  e.file.set(kshmem_create_region("file", 16));
  e.files.emplace_back(kshmem_create_region("one", 16));
  e.callback = callback;
  // A one-byte blob is enough, since the test compares the buffer's identity and not its content.
  KHardwareBuffer_Desc desc{};
  desc.width = desc.height = desc.layers = 1;
  desc.format = KHARDWAREBUFFER_FORMAT_BLOB;
  KHardwareBuffer* buffer = nullptr;
  KHardwareBuffer_allocate(&desc, &buffer);
  e.buffer.emplace(buffer);
  KNativeWindow* window = nullptr;
  KNativeWindow_allocate(2, 2, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, &window);
  e.window.emplace(window);
  e.ext.setParcelable(t::Point{8, 9});
  return e;
}

TEST(NdkBinding, EveryFormRoundTrips) {
  // The count is taken before the inner block and again after it, when the sample, the copy, the
  // parcel and the callback are destroyed. A descriptor leaked by writing or reading makes the two
  // differ.
  const int fds = OpenFds();
  {
    auto callback = SharedRefBase::make<Callback>();
    t::Everything e = Sample(callback);
    ScopedKParcel p(KParcel_create());
    ASSERT_EQ(e.writeToParcel(p.get()), STATUS_OK);
    KParcel_setDataPosition(p.get(), 0);
    t::Everything r;
    ASSERT_EQ(r.readFromParcel(p.get()), STATUS_OK);
    // The reader must consume exactly what the writer produced. This catches leftover data even if
    // the fields compared below happen to match.
    EXPECT_EQ(KParcel_getDataPosition(p.get()), KParcel_getDataSize(p.get()));

    EXPECT_EQ(std::tie(r.b, r.y, r.c, r.i, r.l, r.f, r.d, r.mode),
              std::tie(e.b, e.y, e.c, e.i, e.l, e.f, e.d, e.mode));
    EXPECT_EQ(r.s, e.s);
    EXPECT_EQ(r.ns, e.ns);
    EXPECT_EQ(r.ints, e.ints);
    EXPECT_EQ(r.nlongs, e.nlongs);
    EXPECT_EQ(r.strings, e.strings);
    EXPECT_EQ(r.nstrings, e.nstrings);
    EXPECT_EQ(r.bools, e.bools);
    EXPECT_EQ(r.bytes, e.bytes);
    EXPECT_EQ(r.floats, e.floats);
    EXPECT_EQ(r.chars, e.chars);
    EXPECT_EQ(r.modes, e.modes);
    EXPECT_EQ(r.fixedBytes, e.fixedBytes);
    EXPECT_EQ(r.fixedInts, e.fixedInts);
    EXPECT_EQ(r.fixedPoints, e.fixedPoints);
    EXPECT_EQ(r.point, e.point);
    EXPECT_EQ(r.npoint, e.npoint);
    EXPECT_EQ(r.points, e.points);
    EXPECT_EQ(r.shape, e.shape);
    // Reading duplicates the descriptor: the same inode under a different number, so both values
    // can close their own.
    EXPECT_EQ(Inode(r.file.get()), Inode(e.file.get()));
    EXPECT_NE(r.file.get(), e.file.get());
    // The unset nullable descriptor comes back as -1, the empty state of the holder.
    EXPECT_EQ(r.nfile.get(), -1);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(Inode(r.files[0].get()), Inode(e.files[0].get()));
    EXPECT_FALSE(r.nbinder);
    EXPECT_EQ(r.callback.get(), callback.get());  // a local binder comes home as its stub
    // Ids identify the underlying buffer, so the check does not depend on both sides holding the
    // same pointer.
    uint64_t a = 0, b = 0;
    KHardwareBuffer_getId(e.buffer->get(), &a);
    KHardwareBuffer_getId(r.buffer->get(), &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(KNativeWindow_getId(r.window->get()), KNativeWindow_getId(e.window->get()));
    std::optional<t::Point> ext;
    ASSERT_EQ(r.ext.getParcelable(&ext), STATUS_OK);
    EXPECT_EQ(ext, (t::Point{8, 9}));
  }
  EXPECT_EQ(OpenFds(), fds);
}

// The wire carries an element count even for a fixed-size array. Reading into four elements
// accepts 4, refuses 3 and 5 as bad values, and reports -1, the null array, as an unexpected null.
TEST(NdkBinding, FixedSizeArraysTakeOnlyTheirCount) {
  struct Case {
    int32_t count;
    binder_status_t expect;
  } cases[] = {{4, STATUS_OK}, {3, STATUS_BAD_VALUE}, {5, STATUS_BAD_VALUE}, {-1, STATUS_UNEXPECTED_NULL}};
  for (const Case& c : cases) {
    ScopedKParcel p(KParcel_create());
    // A negative count must not reach the vector's constructor, where it would turn into a huge
    // size; -1 gets an empty vector and is written from a null pointer.
    std::vector<int8_t> bytes(c.count > 0 ? c.count : 0, 1);
    KParcel_writeByteArray(p.get(), c.count < 0 ? nullptr : bytes.data(), c.count);
    KParcel_setDataPosition(p.get(), 0);
    std::array<int8_t, 4> fixed{};
    EXPECT_EQ(ndk::readData(p.get(), &fixed), c.expect) << c.count;
  }
  t::Fixed f;
  f.tag = {1, 2, 3, 4};
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(f.writeToParcel(p.get()), STATUS_OK);
  // 24 is the size in bytes and counts its own word. 4 is the element count of tag, whose bytes 1,
  // 2, 3, 4 pack into one little-endian word. Without those two bookkeeping words 16 bytes remain,
  // the size of the struct in memory.
  EXPECT_EQ(WordsOf(p.get()), (std::vector<int32_t>{24, 0, 4, 0x04030201, 0, 0}));
  EXPECT_EQ(sizeof(t::Fixed), 16u);
}

// Checks the memory layout through a byte copy, which avoids reading members through a mistyped
// pointer. The padded record starts at 8, its int64 at 8 + 8 = 16 and its last member at 8 + 16 =
// 24.
TEST(NdkBinding, FixedLayoutsKeepNaturalOffsets) {
  t::Holder h;
  h.x = 1;
  h.padded = {2, INT64_C(0x1122334455667788), 3};
  unsigned char image[sizeof(h)];
  memcpy(image, &h, sizeof(h));
  int64_t b = 0;
  memcpy(&b, image + 8 + 8, sizeof(b));  // the record at 8, its int64 at 8
  EXPECT_EQ(b, INT64_C(0x1122334455667788));
  EXPECT_EQ(image[8 + 16], 3);
  EXPECT_EQ(alignof(t::Padded), 8u);
  t::Holder back;
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(h.writeToParcel(p.get()), STATUS_OK);
  KParcel_setDataPosition(p.get(), 0);
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(back, h);
}

// Both alternatives hold a vector of int64, so the type cannot say which one is set and the tag
// has to survive the trip by itself.
TEST(NdkBinding, AlternativesOfOneTypeKeepTheirTags) {
  for (t::Twins::Tag tag : {t::Twins::first, t::Twins::second}) {
    t::Twins u;
    if (tag == t::Twins::first) u.set<t::Twins::first>(std::vector<int64_t>{5, -5});
    else u.set<t::Twins::second>(std::vector<int64_t>{5, -5});
    ScopedKParcel p(KParcel_create());
    ASSERT_EQ(u.writeToParcel(p.get()), STATUS_OK);
    // After the tag and the count of 2, an int64 takes two words, low half first: 5 becomes 5, 0
    // and -5 becomes -5, -1.
    EXPECT_EQ(WordsOf(p.get()), (std::vector<int32_t>{tag, 2, 5, 0, -5, -1}));
    t::Twins back;
    KParcel_setDataPosition(p.get(), 0);
    ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(back.getTag(), tag);
    EXPECT_EQ(back, u);
  }
}

TEST(NdkBinding, NonNullGraphicsCarryTheMarker) {
  // A default Graphic holds no buffer, so writing it is refused. The leading 0 is the place of the
  // size, which a completed write would have filled in.
  t::Graphic g;
  ScopedKParcel empty(KParcel_create());
  EXPECT_EQ(g.writeToParcel(empty.get()), STATUS_BAD_VALUE);
  EXPECT_EQ(WordsOf(empty.get()), (std::vector<int32_t>{0, 1}));  // the marker went out first

  KHardwareBuffer_Desc desc{};
  desc.width = desc.height = desc.layers = 1;
  desc.format = KHARDWAREBUFFER_FORMAT_BLOB;
  KHardwareBuffer* buffer = nullptr;
  ASSERT_EQ(KHardwareBuffer_allocate(&desc, &buffer), 0);
  g.buffer.reset(buffer);
  KNativeWindow* window = nullptr;
  ASSERT_EQ(KNativeWindow_allocate(2, 2, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM, &window), 0);
  g.window.reset(window);
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(g.writeToParcel(p.get()), STATUS_OK);
  t::Graphic back;
  KParcel_setDataPosition(p.get(), 0);
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  ASSERT_TRUE(back.buffer && back.window);

  // Marker 0 is refused and keeps the held buffer; marker 1 releases it
  // first, so a read that then fails leaves the member empty.
  ScopedKParcel zero = Words({0});
  EXPECT_EQ(ndk::readData(zero.get(), &back.buffer), STATUS_UNEXPECTED_NULL);
  EXPECT_TRUE(back.buffer);
  // The parcel ends after the marker, so the read of the buffer itself must fail. The exact error
  // is left open.
  ScopedKParcel one = Words({1});
  EXPECT_NE(ndk::readData(one.get(), &back.buffer), STATUS_OK);
  EXPECT_FALSE(back.buffer);
}

TEST(NdkBinding, NullWhereNonNullIsDeclared) {
  // The starting text shows that a refused read leaves the target string alone.
  std::string s = "kept";
  ScopedKParcel nullString(KParcel_create());
  KParcel_writeString(nullString.get(), nullptr, -1);
  KParcel_setDataPosition(nullString.get(), 0);
  EXPECT_EQ(ndk::readData(nullString.get(), &s), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(s, "kept");

  std::vector<int32_t> v = {1};
  // An array is null when its count is -1.
  ScopedKParcel nullArray = Words({-1});
  EXPECT_EQ(ndk::readData(nullArray.get(), &v), STATUS_UNEXPECTED_NULL);

  // A parcelable's marker: 0 is null, anything else present.
  t::Point point;
  // After the marker comes the size, 12: its own word plus two int32 fields. Both parcels carry a
  // complete point, so the marker alone decides the result.
  ScopedKParcel zero = Words({0, 12, 1, 2});
  EXPECT_EQ(ndk::readData(zero.get(), &point), STATUS_UNEXPECTED_NULL);
  ScopedKParcel two = Words({2, 12, 1, 2});
  EXPECT_EQ(ndk::readData(two.get(), &point), STATUS_OK);
  EXPECT_EQ(point, (t::Point{1, 2}));

  ndk::ScopedFileDescriptor fd;
  ScopedKParcel p(KParcel_create());
  // A default holder contains no descriptor, so the plain write refuses it. Wrapping it in
  // nullable allows the null onto the wire, where the non-null read refuses it in turn.
  EXPECT_EQ(ndk::writeData(p.get(), fd), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(ndk::writeData(p.get(), ndk::nullable(fd)), STATUS_OK);
  KParcel_setDataPosition(p.get(), 0);
  EXPECT_EQ(ndk::readData(p.get(), &fd), STATUS_UNEXPECTED_NULL);
}

// The tag travels as a full word but is cut to a byte: 256 becomes 0 and 257 becomes 1, both
// declared, while 258 becomes 2 and is refused like -1.
TEST(NdkBinding, ByteTagUnion) {
  struct Case {
    int32_t tag;
    binder_status_t expect;
    t::Shape::Tag read;
  } cases[] = {
      {0, STATUS_OK, t::Shape::point}, {256, STATUS_OK, t::Shape::point},
      {257, STATUS_OK, t::Shape::radius}, {2, STATUS_BAD_VALUE, t::Shape::radius},
      {258, STATUS_BAD_VALUE, t::Shape::radius}, {-1, STATUS_BAD_VALUE, t::Shape::radius},
  };
  for (const Case& c : cases) {
    // Starts as radius so that a refused read can be seen to keep the old alternative, while tags
    // 0 and 256 must switch it to point.
    t::Shape s = t::Shape::make<t::Shape::radius>(1);
    // The payload has to fit the alternative: a point needs marker, size 12 and two fields, a
    // radius one bare int32. For -1 the remainder is -1, so it gets the short form, which the
    // refused tag leaves unread.
    ScopedKParcel p = Words(c.tag % 256 == 0 ? std::vector<int32_t>{c.tag, 1, 12, 5, 6}
                                             : std::vector<int32_t>{c.tag, 5});
    EXPECT_EQ(s.readFromParcel(p.get()), c.expect) << c.tag;
    EXPECT_EQ(s.getTag(), c.read) << c.tag;
  }
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(t::Shape().writeToParcel(p.get()), STATUS_OK);
  // A default Shape is its first alternative, a zero point: tag 0, marker 1, size 12 and two zero
  // fields.
  EXPECT_EQ(WordsOf(p.get()), (std::vector<int32_t>{0, 1, 12, 0, 0}));
}

TEST(NdkBinding, FixedLayoutUnion) {
  t::Slot slot;
  slot.kind = 2;
  slot.stamp = 0x0102030405060708;
  t::Element::Small small;
  small.c = u'z';
  small.rest = {1, 2, 3, 4, 5, 6};
  slot.element = t::Element::make<t::Element::small>(small);
  slot.last = true;
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(slot.writeToParcel(p.get()), STATUS_OK);
  // The union inside: marker, tag, marker, then the size-prefixed record.
  const std::vector<int32_t> words = WordsOf(p.get());
  ASSERT_GE(words.size(), 8u);
  // The slot's size, its kind and the two words of its stamp come first, which puts the union at
  // index 4. The 20 is the size word, the char, the array count and two words for the six bytes,
  // since 6 rounds up to 8.
  EXPECT_EQ(std::vector<int32_t>(words.begin() + 4, words.begin() + 8),
            (std::vector<int32_t>{1, 1, 1, 4 + 4 + 4 + 8}));  // byte[6] packs into two words
  t::Slot back;
  KParcel_setDataPosition(p.get(), 0);
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(back, slot);
  EXPECT_EQ(back.element.get<t::Element::small>().rest[5], 6);

  // Only the tag's low byte counts; a refused tag leaves the union as it was.
  struct Case {
    int32_t tag;
    binder_status_t expect;
    t::Element::Tag read;
  } cases[] = {{1, STATUS_OK, t::Element::small}, {257, STATUS_OK, t::Element::small},
               {256, STATUS_OK, t::Element::cell}, {2, STATUS_BAD_VALUE, t::Element::cell},
               {258, STATUS_BAD_VALUE, t::Element::cell}};
  for (const Case& c : cases) {
    t::Element e;
    // A value other than the default shows whether a refused read touched the member.
    e.get<t::Element::cell>().a = 9;
    // Both payloads declare 20 bytes, the size word and four more. Tags with low byte 1 get the
    // layout of small, the others that of cell.
    ScopedKParcel in = c.tag % 256 == 1 ? Words({c.tag, 1, 20, 'q', 6, 0, 0})
                                        : Words({c.tag, 1, 20, 4, 'c', 2, 0});
    EXPECT_EQ(e.readFromParcel(in.get()), c.expect) << c.tag;
    ASSERT_EQ(e.getTag(), c.read) << c.tag;
    if (c.expect != STATUS_OK) {
      EXPECT_EQ(e.get<t::Element::cell>().a, 9) << c.tag;
    }
  }
  // The tag is valid here, but the payload's marker is null. The union must stay at its default
  // cell, so a good tag is not enough to switch it.
  ScopedKParcel marker0 = Words({1, 0});
  t::Element e;
  EXPECT_EQ(e.readFromParcel(marker0.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(e.getTag(), t::Element::cell);
}

// Results and array elements that are read again start from their
// defaults, so no member of an earlier value (one the wire does not carry,
// or one a shorter peer left out) survives into the new one.
TEST(NdkBinding, ReadsIntoReusedValuesStartFromDefaults) {
  std::array<t::Outer, 2> pair{};
  pair[1].scratch = 5;
  pair[1].inner.depth = 1;
  // The first word is the element count. A size of 4 covers just the size word itself, which is
  // what a peer that knows none of the fields would send. Depth must then return to its default of
  // 7, not keep the 1 set above.
  ScopedKParcel p = Words({2, 1, 4, 1, 4});  // two outers whose size covers no field
  ASSERT_EQ(ndk::readData(p.get(), &pair), STATUS_OK);
  EXPECT_EQ(pair[1].scratch, 0);
  EXPECT_EQ(pair[1].inner.depth, 7);

  // A vector that already has an element gets the same check, since its storage may be reused by
  // the read.
  std::vector<t::Outer> list(1);
  list[0].scratch = 5;
  ScopedKParcel one = Words({1, 1, 4});
  ASSERT_EQ(ndk::readData(one.get(), &list), STATUS_OK);
  EXPECT_EQ(list[0].scratch, 0);
}

class NdkLoopback : public ndk_testing::LoopbackTest {};

// The reply object lives in the test's process and is passed to the service, which must see it as
// remote. The test then plays the service and calls back through that reference.
TEST_F(NdkLoopback, NestedInterface) {
  EXPECT_STREQ(t::ICallback::IReply::descriptor, "korvane.ifgen.ndktest.ICallback.IReply");
  auto callback = Serve<Callback>();
  auto proxy = Proxy<t::ICallback>(callback);
  ASSERT_NE(proxy, nullptr);
  auto reply = SharedRefBase::make<Reply>();
  ASSERT_TRUE(proxy->subscribe(reply).isOk());
  ASSERT_NE(callback->reply, nullptr);
  EXPECT_TRUE(callback->reply->isRemote());

  // callback->reply is a proxy that belongs to the service process, so the calls on it are made
  // from there.
  KBinderTest_enterProcess(service_);
  int64_t stamp = 0;
  t::Slot slot;
  slot.stamp = 44;
  ASSERT_TRUE(callback->reply->done(slot, &stamp).isOk());
  EXPECT_EQ(stamp, 44);
  ASSERT_TRUE(callback->reply->done(std::nullopt, &stamp).isOk());
  EXPECT_EQ(stamp, -1);
  t::Outer outer;
  outer.scratch = 9;  // the result is read into a fresh value
  ASSERT_TRUE(callback->reply->last(&outer).isOk());
  EXPECT_EQ(outer.inner.depth, 3);
  EXPECT_EQ(outer.scratch, 0);
  int32_t version = 0;
  // Reply does not define this method; the generated stub supplies the version.
  ASSERT_TRUE(callback->reply->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 3);
  // The reference is dropped before leaving the process it belongs to. Process 0 is then restored
  // for the rest of the test.
  callback->reply.reset();
  KBinderTest_enterProcess(0);

  // The default implementation works without a binder and answers done with an unknown
  // transaction.
  auto fallback = SharedRefBase::make<t::ICallback::IReplyDefault>();
  EXPECT_EQ(fallback->done(std::nullopt, &stamp).getStatus(), STATUS_UNKNOWN_TRANSACTION);
}

TEST(NdkBinding, NestedTypesAndLocalMembers) {
  EXPECT_STREQ(t::Outer::Inner::descriptor, "korvane.ifgen.ndktest.Outer.Inner");
  t::Outer o;
  EXPECT_EQ(o.inner.depth, 7);
  o.inner.depth = 2;
  o.scratch = 99;
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(o.writeToParcel(p.get()), STATUS_OK);
  // 16 is the outer size: its own word, the marker of inner and 8 bytes for inner, which are its
  // size word and depth. The 99 in scratch does not appear, so the copy below reads back 0.
  EXPECT_EQ(WordsOf(p.get()), (std::vector<int32_t>{16, 1, 8, 2}));
  t::Outer back;
  KParcel_setDataPosition(p.get(), 0);
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(back.inner.depth, 2);
  EXPECT_EQ(back.scratch, 0);
}

// A holder travels as marker, stability, payload size and payload; an empty one has size 0.
TEST(NdkBinding, ExtensionHolder) {
  ndk::KParcelableHolder empty;
  ScopedKParcel p(KParcel_create());
  ASSERT_EQ(empty.writeToParcel(p.get()), STATUS_OK);
  EXPECT_EQ(WordsOf(p.get()), (std::vector<int32_t>{1, 1, 0}));

  ndk::KParcelableHolder holder;
  ASSERT_EQ(holder.setParcelable(t::Point{1, 2}), STATUS_OK);
  // The holder remembers what type it was given, so asking for another one is an error and not an
  // empty result.
  std::optional<t::Outer> wrong;
  EXPECT_EQ(holder.getParcelable(&wrong), STATUS_BAD_VALUE);

  struct Case {
    std::vector<int32_t> words;
    binder_status_t expect;
  } cases[] = {
      {{0}, STATUS_UNEXPECTED_NULL},
      {{1, 0, 0}, STATUS_BAD_VALUE},      // another stability
      {{1, 1, -4}, STATUS_BAD_VALUE},     // negative size
      {{1, 1, 8, 5}, STATUS_BAD_VALUE},   // more than there is
      {{1, 1, 4, 5}, STATUS_OK},
  };
  // Reading checks the header and that the payload fits the parcel, without interpreting it. That
  // is why the last case passes although a lone 5 is not a complete parcelable.
  for (const Case& c : cases) {
    ScopedKParcel in = Words(c.words);
    ndk::KParcelableHolder h;
    EXPECT_EQ(h.readFromParcel(in.get()), c.expect);
  }
}

// With the descriptor fallback, a binder of another class with the same
// descriptor is taken as a peer of this interface.
TEST(NdkBinding, DescriptorFallback) {
  // Same descriptor but a separate class object, so the binder cannot be recognised by its class
  // and the descriptor has to match.
  static KIBinder_Class* const other = KIBinder_Class_define(
      t::ICallback::descriptor, [](void* a) { return a; }, [](void*) {},
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel*) -> binder_status_t { return STATUS_OK; });
  SpKIBinder binder(KIBinder_new(other, nullptr));
  auto proxy = t::ICallback::fromBinder(binder);
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->isRemote());  // a proxy over a local binder of the other class
  EXPECT_EQ(t::ICallback::fromBinder(SpKIBinder()), nullptr);
}

TEST_F(NdkLoopback, ProxyToStub) {
  auto callback = Serve<Callback>();
  auto proxy = Proxy<t::ICallback>(callback);
  ASSERT_NE(proxy, nullptr);
  int32_t value = 0;
  ASSERT_TRUE(proxy->ping(41, &value).isOk());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(proxy->fire(1).isOk());
  // Because echo answers with an exception, the proxy must not write the result, and the 5 set
  // here has to survive.
  t::Everything out;
  out.i = 5;
  EXPECT_EQ(proxy->echo(Sample(nullptr), &out).getExceptionCode(), EX_UNSUPPORTED_OPERATION);
  EXPECT_EQ(out.i, 5);
  int32_t version = 0;
  ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
  EXPECT_EQ(version, 3);
}

class Plain : public SharedRefBase {};

// The statements run in a child process, so the aborts do not end the test run. The first object
// is created on the stack and not through make, so its destructor finds that no reference was
// recorded. The second is deleted by hand while a shared_ptr still owns it, so its weak pointer
// can still be locked.
TEST(NdkLayerDeathTest, SharedRefBaseInvariants) {
  EXPECT_DEATH({ Plain p; }, "SharedRefBase: no ref created during lifetime");
  EXPECT_DEATH(
      {
        std::shared_ptr<Plain> p = SharedRefBase::make<Plain>();
        delete p.get();
      },
      "SharedRefBase: destructed but still able to lock weak_ptr. Is this object double-owned\\?");
}

// The destroy hook is a plain function pointer and cannot capture, so it reaches the holder
// through this global.
SpKIBinder* gHolder = nullptr;

TEST(NdkLayerDeathTest, BinderHolderReplacedWhileReleasing) {
  // The last release runs the binder's destroy hook, which (standing in for
  // another thread) changes the holder meanwhile.
  static KIBinder_Class* const racing = KIBinder_Class_define(
      "korvane.ifgen.ndktest.Racing", [](void* a) { return a; },
      [](void*) { (void)gHolder->release(); },
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel*) -> binder_status_t { return STATUS_OK; });
  // set(nullptr) drops the sole reference, which runs the hook. The hook calls release on the same
  // holder and empties it, so when set looks again the holder no longer contains the binder it
  // started with, and it aborts.
  EXPECT_DEATH(
      {
        SpKIBinder holder(KIBinder_new(racing, nullptr));
        gHolder = &holder;
        holder.set(nullptr);
      },
      "Race detected.");
}

}  // namespace
