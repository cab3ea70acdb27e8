// Parcel core: wire sizes, round trips, descriptor ownership and hostile
// input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

#include "test_util.h"

using korvane::base::unique_fd;
using korvane::binder::testing::OpenFdCount;
using korvane::binder::testing::NewParcel;
using korvane::binder::testing::ParcelPtr;

namespace {



// Allocator callback for string reads. A negative length means a null string, which becomes an
// empty optional. Otherwise the length includes the terminating NUL, so "abc" asks for 4 bytes.
bool StringAlloc(void* data, int32_t length, char** buffer) {
  auto* s = static_cast<std::optional<std::string>*>(data);
  if (length < 0) {
    s->reset();
    return true;
  }
  s->emplace(static_cast<size_t>(length), '\0');
  *buffer = (*s)->data();
  return true;
}

// Drops the NUL that StringAlloc made room for. A null string and a read refused before allocation
// both give nullopt, so callers need `status` to tell them apart.
std::optional<std::string> ReadStr(const KParcel* p, binder_status_t* status) {
  std::optional<std::string> s;
  *status = KParcel_readString(p, &s, StringAlloc);
  if (s) s->pop_back();
  return s;
}

// Allocators that record whether they ran.
int g_alloc_calls = 0;
// A null array arrives as a negative length and is stored as an empty vector, so only the call
// counter shows that the allocator ran.
bool Int32Alloc(void* data, int32_t length, int32_t** buffer) {
  ++g_alloc_calls;
  auto* v = static_cast<std::vector<int32_t>*>(data);
  v->assign(length > 0 ? static_cast<size_t>(length) : 0, 0);
  *buffer = v->data();
  return true;
}
bool CountingArrayAlloc(void*, int32_t) {
  ++g_alloc_calls;
  return true;
}
// Consumes nothing and always succeeds, so an error from a parcelable-array read that uses it must
// come from the array's count.
binder_status_t ReadNothing(const KParcel*, void*, size_t) { return STATUS_OK; }

// Checks how far each write moves the position, then reads the values back in the same order. The
// order matters because primitive values carry no type tag.
TEST(ParcelTest, PrimitivePositionDeltasAndRoundTrip) {
  ParcelPtr p = NewParcel();
  struct Step {
    std::function<binder_status_t()> write;
    int32_t delta;
  };
  // The lambdas only run in the loop below, so building the list writes nothing. Types narrower
  // than 32 bits still take a full word. A string takes a length word plus its bytes and NUL
  // padded to 4: "abc" is 4 + 4 = 8, while "abcd" needs 5 bytes, padded to 8, for 12 in all. A
  // null string, array, descriptor or binder is one word.
  std::vector<Step> steps = {
      {[&] { return KParcel_writeInt32(p.get(), -7); }, 4},
      {[&] { return KParcel_writeUint32(p.get(), 0xfffffff0u); }, 4},
      {[&] { return KParcel_writeInt64(p.get(), INT64_MIN); }, 8},
      {[&] { return KParcel_writeUint64(p.get(), UINT64_MAX); }, 8},
      {[&] { return KParcel_writeFloat(p.get(), 1.5f); }, 4},
      {[&] { return KParcel_writeDouble(p.get(), -2.25); }, 8},
      {[&] { return KParcel_writeBool(p.get(), true); }, 4},
      {[&] { return KParcel_writeByte(p.get(), -3); }, 4},
      {[&] { return KParcel_writeChar(p.get(), u'\u20ac'); }, 4},
      {[&] { return KParcel_writeString(p.get(), "abc", 3); }, 8},
      {[&] { return KParcel_writeString(p.get(), "abcd", 4); }, 12},
      {[&] { return KParcel_writeString(p.get(), nullptr, -1); }, 4},
      {[&] {
         // The array dies when the lambda returns, so the parcel must copy the elements. The size
         // is 4 for the count plus 3 * 4.
         int32_t v[3] = {1, 2, 3};
         return KParcel_writeInt32Array(p.get(), v, 3);
       }, 16},
      {[&] {
         // Bytes are packed rather than widened: 5 bytes pad to 8, plus the count word gives 12.
         int8_t v[5] = {1, 2, 3, 4, 5};
         return KParcel_writeByteArray(p.get(), v, 5);
       }, 12},
      {[&] { return KParcel_writeInt64Array(p.get(), nullptr, -1); }, 4},
      {[&] { return KParcel_writeParcelFileDescriptor(p.get(), -1); }, 4},
      {[&] { return KParcel_writeStrongBinder(p.get(), nullptr); }, 4},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    int32_t before = KParcel_getDataPosition(p.get());
    ASSERT_EQ(steps[i].write(), STATUS_OK) << "step " << i;
    EXPECT_EQ(KParcel_getDataPosition(p.get()) - before, steps[i].delta) << "step " << i;
  }
  EXPECT_EQ(KParcel_getDataSize(p.get()), KParcel_getDataPosition(p.get()));

  ASSERT_EQ(KParcel_setDataPosition(p.get(), 0), STATUS_OK);
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f;
  double d;
  bool b;
  int8_t byte;
  char16_t c;
  ASSERT_EQ(KParcel_readInt32(p.get(), &i32), STATUS_OK);
  ASSERT_EQ(KParcel_readUint32(p.get(), &u32), STATUS_OK);
  ASSERT_EQ(KParcel_readInt64(p.get(), &i64), STATUS_OK);
  ASSERT_EQ(KParcel_readUint64(p.get(), &u64), STATUS_OK);
  ASSERT_EQ(KParcel_readFloat(p.get(), &f), STATUS_OK);
  ASSERT_EQ(KParcel_readDouble(p.get(), &d), STATUS_OK);
  ASSERT_EQ(KParcel_readBool(p.get(), &b), STATUS_OK);
  ASSERT_EQ(KParcel_readByte(p.get(), &byte), STATUS_OK);
  ASSERT_EQ(KParcel_readChar(p.get(), &c), STATUS_OK);
  EXPECT_EQ(i32, -7);
  EXPECT_EQ(u32, 0xfffffff0u);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -2.25);
  EXPECT_TRUE(b);
  EXPECT_EQ(byte, -3);
  EXPECT_EQ(c, u'\u20ac');
  binder_status_t status;
  EXPECT_EQ(ReadStr(p.get(), &status), "abc");
  EXPECT_EQ(ReadStr(p.get(), &status), "abcd");
  EXPECT_EQ(ReadStr(p.get(), &status), std::nullopt);
  // Confirms that the nullopt above was a null string and not a failed read.
  EXPECT_EQ(status, STATUS_OK);
  // The int32 array is the last item read back. The four steps after it are checked by their size
  // alone.
  std::vector<int32_t> ints;
  ASSERT_EQ(KParcel_readInt32Array(p.get(), &ints, Int32Alloc), STATUS_OK);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 2, 3}));
}

// Feeds raw bytes instead of written values, so the byte order is fixed independently of the
// writer. The bytes 4, 3, 2, 1 must read as 0x01020304. The int64 then starts at offset 4, which
// shows that 8-byte values get no alignment padding.
TEST(ParcelTest, LittleEndianWords) {
  const uint8_t bytes[] = {4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1};
  ParcelPtr p = NewParcel();
  ASSERT_EQ(KParcelTest_setData(p.get(), bytes, sizeof(bytes)), STATUS_OK);
  int32_t w;
  int64_t l;
  ASSERT_EQ(KParcel_readInt32(p.get(), &w), STATUS_OK);
  ASSERT_EQ(KParcel_readInt64(p.get(), &l), STATUS_OK);
  EXPECT_EQ(w, 0x01020304);
  EXPECT_EQ(l, 0x0102030405060708);
}

// Keeps a null array (empty optional) distinct from an array of length zero (engaged optional with
// an empty vector), which Int32Alloc does not.
template <typename T>
bool VecAlloc(void* data, int32_t length, T** buffer) {
  auto* v = static_cast<std::optional<std::vector<T>>*>(data);
  if (length < 0) {
    v->reset();
    return true;
  }
  v->emplace(static_cast<size_t>(length));
  *buffer = (*v)->data();
  return true;
}

// Writes `values` (or a null array), reads them back, and checks the bytes
// taken: a count word plus `element_size` per element.
template <typename T, typename Write, typename Read>
void ExpectArrayRoundTrip(const std::optional<std::vector<T>>& values, Write write, Read read,
                          size_t element_size) {
  ParcelPtr p = NewParcel();
  int32_t length = values ? static_cast<int32_t>(values->size()) : -1;
  ASSERT_EQ(write(p.get(), values ? values->data() : nullptr, length), STATUS_OK);
  size_t n = values ? values->size() : 0;
  // Rounds the element bytes up to a multiple of 4. Three int8 values give (3 + 3) & ~3 = 4, so 8
  // with the count word. Null and empty arrays both give 4.
  EXPECT_EQ(static_cast<size_t>(KParcel_getDataSize(p.get())), 4 + ((n * element_size + 3) & ~3u));
  KParcel_setDataPosition(p.get(), 0);
  // Starts with one default element, which equals neither null nor an empty vector, so those cases
  // pass only if the allocator really ran.
  std::optional<std::vector<T>> read_back = std::vector<T>{T{}};
  ASSERT_EQ(read(p.get(), &read_back, VecAlloc<T>), STATUS_OK);
  EXPECT_EQ(read_back, values);
}

TEST(ParcelTest, PrimitiveArrayRoundTrips) {
  using std::optional, std::vector;
  // The element type is spelled out because it cannot be deduced from a plain vector passed as an
  // optional.
  ExpectArrayRoundTrip<uint32_t>(vector<uint32_t>{0, 0xffffffffu}, KParcel_writeUint32Array,
                                 KParcel_readUint32Array, 4);
  ExpectArrayRoundTrip<int64_t>(vector<int64_t>{INT64_MIN, 1}, KParcel_writeInt64Array,
                                KParcel_readInt64Array, 8);
  ExpectArrayRoundTrip<uint64_t>(vector<uint64_t>{UINT64_MAX}, KParcel_writeUint64Array,
                                 KParcel_readUint64Array, 8);
  ExpectArrayRoundTrip<float>(vector<float>{1.5f, -0.0f}, KParcel_writeFloatArray,
                              KParcel_readFloatArray, 4);
  ExpectArrayRoundTrip<double>(vector<double>{}, KParcel_writeDoubleArray,
                               KParcel_readDoubleArray, 8);
  // Each char16_t is widened to a full word, hence an element size of 4 and not 2.
  ExpectArrayRoundTrip<char16_t>(vector<char16_t>{u'a', u'\xffff'}, KParcel_writeCharArray,
                                 KParcel_readCharArray, 4);
  ExpectArrayRoundTrip<int8_t>(vector<int8_t>{-1, 2, 3}, KParcel_writeByteArray,
                               KParcel_readByteArray, 1);
  ExpectArrayRoundTrip<int32_t>(std::nullopt, KParcel_writeInt32Array, KParcel_readInt32Array, 4);
}

TEST(ParcelTest, BoolAndStringArrays) {
  ParcelPtr p = NewParcel();
  std::vector<bool> bools = {true, false, true};
  // std::vector<bool> packs its bits and has no bool pointer to offer, so elements pass one at a
  // time through callbacks.
  ASSERT_EQ(KParcel_writeBoolArray(p.get(), &bools, 3,
                                   [](const void* d, size_t i) -> bool {
                                     return (*static_cast<const std::vector<bool>*>(d))[i];
                                   }),
            STATUS_OK);
  std::vector<std::optional<std::string>> strings = {"a", std::nullopt, ""};
  ASSERT_EQ(KParcel_writeStringArray(p.get(), &strings, 3,
                                     [](const void* d, size_t i, int32_t* length) -> const char* {
                                       // A length of -1 marks a null element. An empty string
                                       // instead has length 0 and a non-null pointer, which keeps
                                       // the two apart on the wire.
                                       auto& s = (*static_cast<const decltype(strings)*>(d))[i];
                                       *length = s ? static_cast<int32_t>(s->size()) : -1;
                                       return s ? s->c_str() : nullptr;
                                     }),
            STATUS_OK);
  // The bools take a count word and three words, 16 bytes. The strings take a count word, 8 for
  // "a", 4 for null and 8 for "", whose lone NUL is padded to a word. The total is 40.
  EXPECT_EQ(KParcel_getDataSize(p.get()), 4 + 12 + 4 + 8 + 4 + 8);
  KParcel_setDataPosition(p.get(), 0);
  std::vector<bool> bools_back;
  ASSERT_EQ(KParcel_readBoolArray(
                p.get(), &bools_back,
                [](void* d, int32_t n) {
                  // The setter below stores by index, so the vector must reach its full size here.
                  static_cast<std::vector<bool>*>(d)->resize(n > 0 ? n : 0);
                  return true;
                },
                [](void* d, size_t i, bool v) { (*static_cast<std::vector<bool>*>(d))[i] = v; }),
            STATUS_OK);
  EXPECT_EQ(bools_back, bools);
  std::vector<std::optional<std::string>> strings_back;
  ASSERT_EQ(KParcel_readStringArray(
                p.get(), &strings_back,
                [](void* d, int32_t n) {
                  static_cast<decltype(strings)*>(d)->resize(n > 0 ? n : 0);
                  return true;
                },
                [](void* d, size_t i, int32_t length, char** buffer) {
                  return StringAlloc(&(*static_cast<decltype(strings)*>(d))[i], length, buffer);
                }),
            STATUS_OK);
  for (auto& s : strings_back) {
    // StringAlloc sized each string with its NUL, which must go before the comparison.
    if (s) s->pop_back();
  }
  EXPECT_EQ(strings_back, strings);
}

TEST(ParcelTest, StringRoundTrips) {
  // The cases cover an empty string and characters of one, two and four UTF-8 bytes. Lengths are
  // in bytes, not characters: the third string is 6 bytes long for 5 characters.
  const std::vector<std::string> cases = {"", "x", "h\xc3\xa9llo", "\xf0\x9f\x98\x80 non-BMP",
                                          std::string(1000, 'z')};
  for (const std::string& s : cases) {
    ParcelPtr p = NewParcel();
    ASSERT_EQ(KParcel_writeString(p.get(), s.data(), static_cast<int32_t>(s.size())), STATUS_OK);
    EXPECT_EQ(KParcel_getDataSize(p.get()) % 4, 0);
    KParcel_setDataPosition(p.get(), 0);
    binder_status_t status;
    EXPECT_EQ(ReadStr(p.get(), &status), s);
    EXPECT_EQ(status, STATUS_OK);
    // The reader must also skip the terminator and padding, or whatever follows a string would be
    // read from the wrong offset.
    EXPECT_EQ(KParcel_getDataPosition(p.get()), KParcel_getDataSize(p.get()));
  }
}

TEST(ParcelTest, ReadingPastTheEndIsNotEnoughData) {
  ParcelPtr p = NewParcel();
  KParcel_writeInt32(p.get(), 1);
  KParcel_setDataPosition(p.get(), 0);
  int64_t v;
  EXPECT_EQ(KParcel_readInt64(p.get(), &v), STATUS_NOT_ENOUGH_DATA);
  // A failed read leaves the position where it was, even though 4 of the 8 bytes were there.
  EXPECT_EQ(KParcel_getDataPosition(p.get()), 0);
  EXPECT_EQ(KParcel_setDataPosition(p.get(), 5), STATUS_BAD_VALUE);
  EXPECT_EQ(KParcel_setDataPosition(p.get(), -1), STATUS_BAD_VALUE);
  // The end itself is a valid position, so with 4 bytes of data 0 to 4 are accepted. Only the read
  // that follows fails.
  EXPECT_EQ(KParcel_setDataPosition(p.get(), 4), STATUS_OK);
  int32_t w;
  EXPECT_EQ(KParcel_readInt32(p.get(), &w), STATUS_NOT_ENOUGH_DATA);
}

// A count comes from the sender, so it must be checked against the remaining data before the
// allocator is asked for memory. Otherwise a few bytes could demand a huge buffer.
TEST(ParcelTest, HostileCountsRefusedBeforeAllocation) {
  for (int32_t count : {std::numeric_limits<int32_t>::max(), -2, INT32_MIN, 3}) {
    ParcelPtr p = NewParcel();
    KParcel_writeInt32(p.get(), count);
    KParcel_writeInt32(p.get(), 0);  // 4 bytes: not enough for 3 int32
    // Two words, 8 bytes, now follow the count, while three int32 elements need 12.
    KParcel_writeInt32(p.get(), 0);
    g_alloc_calls = 0;
    std::vector<int32_t> ints;
    KParcel_setDataPosition(p.get(), 0);
    binder_status_t s = KParcel_readInt32Array(p.get(), &ints, Int32Alloc);
    // -1 is the null marker, so only counts below it are bad values. Positive counts fail because
    // the data is too short.
    EXPECT_EQ(s, count < -1 ? STATUS_BAD_VALUE : STATUS_NOT_ENOUGH_DATA) << count;
    KParcel_setDataPosition(p.get(), 0);
    // Three is not malformed for these readers. A string of length 3 needs 4 bytes with its NUL
    // and fits, and a parcelable count says nothing about the size of its elements.
    if (count != 3) {
      EXPECT_NE(KParcel_readParcelableArray(p.get(), nullptr, CountingArrayAlloc, ReadNothing),
                STATUS_OK);
      KParcel_setDataPosition(p.get(), 0);
      binder_status_t status;
      ReadStr(p.get(), &status);
      EXPECT_NE(status, STATUS_OK);
    }
    // StringAlloc does not touch this counter, so the zero speaks for the two array readers.
    EXPECT_EQ(g_alloc_calls, 0) << count;
  }
}

TEST(ParcelTest, NullArrayCallsAllocatorWithMinusOne) {
  ParcelPtr p = NewParcel();
  KParcel_writeInt32Array(p.get(), nullptr, -1);
  KParcel_setDataPosition(p.get(), 0);
  std::vector<int32_t> ints = {9};
  g_alloc_calls = 0;
  EXPECT_EQ(KParcel_readInt32Array(p.get(), &ints, Int32Alloc), STATUS_OK);
  // A null array still reaches the allocator, exactly once, because that call is how the caller
  // learns of the null.
  EXPECT_EQ(g_alloc_calls, 1);
  EXPECT_EQ(KParcel_writeInt32Array(p.get(), nullptr, -2), STATUS_BAD_VALUE);
}

TEST(ParcelTest, DescriptorOwnership) {
  // Taken before the file is opened, so the final count of one more is `file` itself.
  int before = OpenFdCount();
  unique_fd file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.ok());
  struct stat original;
  fstat(file.get(), &original);
  {
    ParcelPtr p = NewParcel();
    ASSERT_EQ(KParcel_writeParcelFileDescriptor(p.get(), file.get()), STATUS_OK);
    // F_GETFD succeeds only on an open descriptor, so this shows that the write neither closed the
    // caller's descriptor nor changed its flags.
    EXPECT_EQ(fcntl(file.get(), F_GETFD), FD_CLOEXEC) << "the writer keeps its own";
    int with_copy = OpenFdCount();
    // Reading the same word twice shows that each read returns a new duplicate and leaves the
    // parcel's own copy in place.
    for (int round = 0; round < 2; ++round) {
      KParcel_setDataPosition(p.get(), 0);
      int raw = -1;
      ASSERT_EQ(KParcel_readParcelFileDescriptor(p.get(), &raw), STATUS_OK);
      unique_fd read(raw);
      EXPECT_NE(read.get(), file.get());
      EXPECT_EQ(fcntl(read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      struct stat st;
      fstat(read.get(), &st);
      // Inode and device together identify a file, so the duplicate refers to the same file under
      // another descriptor number.
      EXPECT_EQ(st.st_ino, original.st_ino);
      EXPECT_EQ(st.st_dev, original.st_dev);
    }
    // Both duplicates were closed by their unique_fd, which leaves only the parcel's copy.
    EXPECT_EQ(OpenFdCount(), with_copy);
  }
  EXPECT_EQ(OpenFdCount(), before + 1) << "deleting the parcel closes its copy";
}

// The parcel keeps track of where objects were written. Plain integers that merely look like
// object words, here 1 and 5, must not produce a descriptor or a binder.
TEST(ParcelTest, ObjectsCannotBeForged) {
  ParcelPtr p = NewParcel();
  KParcel_writeInt32(p.get(), 1);  // looks like a present descriptor / binder
  KParcel_writeInt32(p.get(), 5);
  int before = OpenFdCount();
  for (int32_t pos : {0, 4}) {
    KParcel_setDataPosition(p.get(), pos);
    int fd = -7;
    EXPECT_EQ(KParcel_readParcelFileDescriptor(p.get(), &fd), STATUS_BAD_TYPE);
    // The failed read must leave the output untouched, so a caller cannot close or use a number
    // that came from the data.
    EXPECT_EQ(fd, -7);
    KParcel_setDataPosition(p.get(), pos);
    KIBinder* binder = nullptr;
    EXPECT_EQ(KParcel_readStrongBinder(p.get(), &binder), STATUS_BAD_TYPE);
  }
  // A descriptor is not a binder and a binder not a descriptor.
  ParcelPtr q = NewParcel();
  KParcel_writeParcelFileDescriptor(q.get(), STDIN_FILENO);
  KParcel_setDataPosition(q.get(), 0);
  KIBinder* binder = nullptr;
  EXPECT_EQ(KParcel_readStrongBinder(q.get(), &binder), STATUS_BAD_TYPE);
  // Overwriting an object's word drops the object.
  KParcel_setDataPosition(q.get(), 0);
  KParcel_writeInt32(q.get(), 1);
  EXPECT_EQ(KParcelTest_objectCount(q.get()), 0u);
  KParcel_setDataPosition(q.get(), 0);
  int fd = -1;
  EXPECT_EQ(KParcel_readParcelFileDescriptor(q.get(), &fd), STATUS_BAD_TYPE);
  // `q` is still alive here, so the count shows that overwriting the word closed the parcel's copy
  // at once, not at deletion.
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(ParcelTest, AppendFromCopiesObjectsAndRefusesCuts) {
  ParcelPtr from = NewParcel();
  KParcel_writeInt32(from.get(), 42);
  KParcel_writeParcelFileDescriptor(from.get(), STDIN_FILENO);
  KParcel_writeInt32(from.get(), 43);
  ParcelPtr to = NewParcel();
  KParcel_writeInt32(to.get(), 7);
  int before = OpenFdCount();
  // `from` holds 42 at offset 0, the descriptor at 4 and 43 at 8. Eight bytes from offset 4 take
  // the descriptor and 43, which land at the same offsets in `to` after its own word.
  ASSERT_EQ(KParcel_appendFrom(from.get(), to.get(), 4, 8), STATUS_OK);
  // The one extra descriptor is the duplicate that `to` now owns.
  EXPECT_EQ(OpenFdCount(), before + 1);
  KParcel_setDataPosition(to.get(), 4);
  int raw = -1;
  ASSERT_EQ(KParcel_readParcelFileDescriptor(to.get(), &raw), STATUS_OK);
  unique_fd fd(raw);
  int32_t v;
  KParcel_readInt32(to.get(), &v);
  EXPECT_EQ(v, 43);

  // The range 6 to 10 starts inside the descriptor's word at 4 to 8. The next one ends at 16, past
  // the 12 bytes present.
  EXPECT_EQ(KParcel_appendFrom(from.get(), to.get(), 6, 4), STATUS_BAD_VALUE);  // cuts the object
  EXPECT_EQ(KParcel_appendFrom(from.get(), to.get(), 8, 8), STATUS_BAD_VALUE);  // past the end
  EXPECT_EQ(KParcel_appendFrom(from.get(), to.get(), -4, 4), STATUS_BAD_VALUE);
  // Here offset plus length exceeds the int32 range. The sum must not wrap to a negative number
  // and slip past the end check.
  EXPECT_EQ(KParcel_appendFrom(from.get(), to.get(), 4, INT32_MAX), STATUS_BAD_VALUE);
  // The reads above left `to` at its end, so an accepted append would have made it longer than 12.
  EXPECT_EQ(KParcel_getDataSize(to.get()), 12);
}

TEST(ParcelTest, FailingReadsLeakNoDescriptor) {
  // A parcelable array whose second element is malformed.
  ParcelPtr p = NewParcel();
  KParcel_writeInt32(p.get(), 2);
  KParcel_writeParcelFileDescriptor(p.get(), STDIN_FILENO);
  KParcel_writeInt32(p.get(), 99);  // forged descriptor word
  KParcel_setDataPosition(p.get(), 0);
  // Counted after the parcel took its duplicate, so only descriptors opened by the read itself can
  // show up.
  int before = OpenFdCount();
  std::vector<unique_fd> fds;
  binder_status_t s = KParcel_readParcelableArray(
      p.get(), &fds,
      [](void* data, int32_t length) {
        static_cast<std::vector<unique_fd>*>(data)->resize(length > 0 ? length : 0);
        return true;
      },
      [](const KParcel* parcel, void* data, size_t i) {
        // Stays -1 if the read fails, so the reset below stores an empty unique_fd for the
        // malformed element.
        int raw = -1;
        binder_status_t st = KParcel_readParcelFileDescriptor(parcel, &raw);
        (*static_cast<std::vector<unique_fd>*>(data))[i].reset(raw);
        return st;
      });
  EXPECT_EQ(s, STATUS_BAD_TYPE);
  // The first element was read before the second failed, and its descriptor belongs to `fds`.
  // After the clear nothing may remain open beyond the starting count.
  fds.clear();
  EXPECT_EQ(OpenFdCount(), before);
}

// Each status is written as a header, read into a new object and compared field by field. Each
// case owns its status, so the loop deletes both that one and the copy.
TEST(ParcelTest, StatusHeaderRoundTrip) {
  struct Case {
    KStatus* status;
    binder_exception_t exception;
    int32_t specific;
    binder_status_t transport;
    std::string message;
  };
  std::vector<Case> cases = {
      {KStatus_newOk(), EX_NONE, 0, STATUS_OK, ""},
      {KStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied"), EX_SECURITY, 0, STATUS_OK,
       "denied"},
      {KStatus_fromExceptionCode(EX_NULL_POINTER), EX_NULL_POINTER, 0, STATUS_OK, ""},
      {KStatus_fromServiceSpecificErrorWithMessage(2, "io"), EX_SERVICE_SPECIFIC, 2, STATUS_OK,
       "io"},
      {KStatus_fromStatus(STATUS_DEAD_OBJECT), EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, ""},
  };
  for (Case& c : cases) {
    ParcelPtr p = NewParcel();
    ASSERT_EQ(KParcel_writeStatusHeader(p.get(), c.status), STATUS_OK);
    KParcel_setDataPosition(p.get(), 0);
    KStatus* read = nullptr;
    ASSERT_EQ(KParcel_readStatusHeader(p.get(), &read), STATUS_OK);
    EXPECT_EQ(KStatus_getExceptionCode(read), c.exception);
    EXPECT_EQ(KStatus_getServiceSpecificError(read), c.specific);
    EXPECT_EQ(KStatus_getStatus(read), c.transport);
    EXPECT_EQ(KStatus_getMessage(read), c.message);
    EXPECT_EQ(KStatus_isOk(read), c.exception == EX_NONE);
    // The reader must consume the whole header, message included, because reply values follow it.
    EXPECT_EQ(KParcel_getDataPosition(p.get()), KParcel_getDataSize(p.get()));
    KStatus_delete(read);
    KStatus_delete(c.status);
  }
}

TEST(StatusTest, DescriptionsAndNames) {
  struct Case {
    KStatus* status;
    const char* text;
  };
  Case cases[] = {
      {KStatus_newOk(), "OK"},
      {KStatus_fromStatus(STATUS_NAME_NOT_FOUND), "EX_TRANSACTION_FAILED: NAME_NOT_FOUND (-2)"},
      {KStatus_fromExceptionCodeWithMessage(EX_SECURITY, "no"), "EX_SECURITY (-1): 'no'"},
      {KStatus_fromServiceSpecificErrorWithMessage(2, "io"), "EX_SERVICE_SPECIFIC (-8): 2: 'io'"},
  };
  for (Case& c : cases) {
    const char* text = KStatus_getDescription(c.status);
    EXPECT_STREQ(text, c.text);
    // The description is a separate string owned by the caller and has its own delete function, so
    // it is released apart from the status.
    KStatus_deleteDescription(text);
    KStatus_delete(c.status);
  }
  EXPECT_STREQ(KStatus_codeName(STATUS_UNEXPECTED_NULL), "UNEXPECTED_NULL");
  // The cast compares bit patterns, since the literal 0x80000008 is above the largest int32.
  EXPECT_EQ(static_cast<uint32_t>(STATUS_UNEXPECTED_NULL), 0x80000008u);
  EXPECT_EQ(static_cast<uint32_t>(STATUS_FDS_NOT_ALLOWED), 0x80000007u);
  // An unknown code gives null and not a placeholder text, so callers must check before printing.
  EXPECT_EQ(KStatus_codeName(12345), nullptr);
  // Building from EX_NONE must give the same result as an ok status, not an exception without a
  // name.
  KStatus* ok = KStatus_fromExceptionCode(EX_NONE);
  EXPECT_TRUE(KStatus_isOk(ok));
  KStatus_delete(ok);
}

}  // namespace
