// Native handles, grantors and queue descriptors on the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>
#include <ifgen/korvane/hardware/common/fmq.h>
#include <korvane/binder_test.h>

using binder_safe::OwnedParcel;
using binder_safe::Parcel;
using ifgen::korvane::hardware::common::NativeHandle;
using ifgen::korvane::hardware::common::fmq::GrantorDescriptor;
using ifgen::korvane::hardware::common::fmq::MQDescriptor;
using ifgen::korvane::hardware::common::fmq::SynchronizedReadWrite;

namespace {

using Queue = MQDescriptor<int8_t, SynchronizedReadWrite>;

// The queue as a non-null field: marker, then the structured form.
struct Holder {
  Queue queue;
};

// F_GETFD fails on a number that is not open, so each open descriptor adds 1. Numbers from 0 to
// 1023 are probed. The tests compare two counts, so whatever the process already had open cancels
// out.
int open_fd_count() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// Tells whether two descriptors refer to the same file: a duplicate has another number but the
// same inode.
ino_t inode_of(int fd) {
  struct stat st = {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

korvane::base::unique_fd open_null() {
  return korvane::base::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Builds a parcel by hand, four bytes a word, and rewinds it so that a read starts at the first
// word. This lets a test present sizes, counts and markers that the normal writers would not
// produce.
OwnedParcel words(std::initializer_list<int32_t> values) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  for (int32_t v : values) binder_safe::write(p, v);
  p.set_position(0);
  return owned;
}

}  // namespace

// Default values give the smallest form, and the size word counts itself. A grantor is size 4,
// fdIndex 4, offset 4 and extent 8, so 20. An empty handle is its size and two array counts, so
// 12. A queue is its size, an empty grantor count, a marker and the 12-byte handle, quantum and
// flags: 4 + 4 + 16 + 4 + 4 = 32.
TEST(CommonTypes, SmallestSizes) {
  struct Case {
    const char* name;
    binder_safe::status_t (*write)(Parcel&);
    int32_t size;
  } cases[] = {
      {"GrantorDescriptor", [](Parcel& p) { return GrantorDescriptor().write_to_parcel(p); }, 20},
      {"NativeHandle", [](Parcel& p) { return NativeHandle().write_to_parcel(p); }, 12},
      {"MQDescriptor", [](Parcel& p) { return Queue().write_to_parcel(p); }, 32},
  };
  for (const Case& c : cases) {
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    ASSERT_EQ(c.write(p), binder_safe::OK) << c.name;
    EXPECT_EQ(p.data_size(), c.size) << c.name;
    p.set_position(0);
    int32_t prefix = 0;
    binder_safe::read(p, prefix);
    EXPECT_EQ(prefix, c.size) << c.name;
  }
}

TEST(CommonTypes, NativeHandleOwnsWhatItReads) {
  korvane::base::unique_fd a = open_null();
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  korvane::base::unique_fd r(pipes[0]), w(pipes[1]);

  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  {
    // The scope ends before the parcel is read, so the reads below have to work from what the
    // parcel holds, not from this handle's descriptors.
    NativeHandle handle;
    handle.fds.emplace_back(korvane::base::unique_fd(dup(a.get())));
    handle.fds.emplace_back(korvane::base::unique_fd(dup(r.get())));
    handle.ints = {-9};
    ASSERT_EQ(handle.write_to_parcel(p), binder_safe::OK);
    // Writing leaves the handle's descriptors with it.
    EXPECT_GE(fcntl(handle.fds[0].get(), F_GETFD), 0);
  }
  // Taken after the writing handle has closed its two duplicates; from here on only `back` should
  // change the count.
  const int before = open_fd_count();
  {
    p.set_position(0);
    NativeHandle back;
    ASSERT_EQ(back.read_from_parcel(p), binder_safe::OK);
    ASSERT_EQ(back.fds.size(), 2u);
    EXPECT_EQ(back.ints, std::vector<int32_t>({-9}));
    EXPECT_EQ(open_fd_count(), before + 2);
    // Same pipe, different number: the read produced a descriptor of its own, and the order of the
    // array was kept.
    EXPECT_EQ(inode_of(back.fds[1].get()), inode_of(r.get()));
    EXPECT_NE(back.fds[1].get(), r.get());
    // Reading again replaces (and closes) the first two.
    p.set_position(0);
    // If the second read kept the old pair open, the count would be before + 4.
    ASSERT_EQ(back.read_from_parcel(p), binder_safe::OK);
    EXPECT_EQ(open_fd_count(), before + 2);
  }
  // `back` has gone out of scope, so its two descriptors must be closed too.
  EXPECT_EQ(open_fd_count(), before);
}

// Each row breaks a handle at a later point: the descriptor array itself is null (-1), the second
// of two elements is null, or the descriptors are fine and the int array is null.
TEST(CommonTypes, NullDescriptorsAreRefusedWithoutLeaks) {
  korvane::base::unique_fd fd = open_null();
  struct Case {
    const char* what;
    std::initializer_list<int32_t> data;
    std::vector<int32_t> objects;  // word offsets that carry a descriptor
  } cases[] = {
      {"null fd array", {12, -1, 0}, {}},
      {"null element", {20, 2, 1, -1, 0}, {8}},
      {"null ints", {16, 1, 1, -1}, {8}},
  };
  for (const Case& c : cases) {
    OwnedParcel owned = words(c.data);
    // The offset is in bytes: 8 is the third word, just after the size and the array count.
    for (int32_t offset : c.objects) {
      ASSERT_EQ(KParcelTest_addObject(owned.get(), offset, fd.get(), nullptr), STATUS_OK);
    }
    // Counted after the parcel has been given its descriptor, so only the effect of the read is
    // measured. `handle` is still alive when the count is compared, so an equal count means the
    // failed read left nothing open in it.
    const int before = open_fd_count();
    NativeHandle handle;
    EXPECT_EQ(handle.read_from_parcel(owned.parcel()), binder_safe::UNEXPECTED_NULL) << c.what;
    if (std::string(c.what) == "null ints") {
      // The descriptors were read; the value owns them until it goes.
      EXPECT_EQ(handle.fds.size(), 1u);
    } else {
      EXPECT_EQ(open_fd_count(), before) << c.what;
    }
  }
}

// The size of 12 covers the size word, fdIndex and offset, so the value ends before extent. The
// two zero words after it belong to whatever follows: extent must stay 4096 instead of becoming 0,
// and the position must stop at 12, not 20.
TEST(CommonTypes, ShortGrantorKeepsItsExtent) {
  OwnedParcel owned = words({12, 3, 64, 0, 0});
  GrantorDescriptor grantor;
  grantor.extent = 4096;
  ASSERT_EQ(grantor.read_from_parcel(owned.parcel()), binder_safe::OK);
  EXPECT_EQ(grantor.fdIndex, 3);
  EXPECT_EQ(grantor.offset, 64);
  EXPECT_EQ(grantor.extent, 4096);
  EXPECT_EQ(owned.parcel().position(), 12);
}

TEST(CommonTypes, QueueDescriptorAsAField) {
  Queue queue;
  // The three grantors differ in offset and extent, and one extent is negative, so a swapped or
  // dropped field would show in the comparison.
  queue.grantors = {{0, 0, 8}, {0, 8, 8}, {0, 64, -1}};
  queue.handle.fds.emplace_back(open_null());
  queue.handle.ints = {7};
  queue.quantum = 0;  // not checked here; the queue checks when built
  queue.flags = -3;
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  ASSERT_EQ(binder_safe::write(p, queue), binder_safe::OK);

  p.set_position(0);
  Queue back;
  ASSERT_EQ(binder_safe::read(p, back), binder_safe::OK);
  EXPECT_EQ(back.grantors, queue.grantors);
  EXPECT_EQ(back.handle.ints, queue.handle.ints);
  EXPECT_EQ(back.quantum, 0);
  EXPECT_EQ(back.flags, -3);
  ASSERT_EQ(back.handle.fds.size(), 1u);

  // A second successful read destroys the first value and its descriptor;
  // a failed one leaves the field alone.
  const int before = open_fd_count();
  // The baseline already includes the descriptor `back` holds, so an equal count after this read
  // means one was opened and one closed.
  p.set_position(0);
  ASSERT_EQ(binder_safe::read(p, back), binder_safe::OK);
  EXPECT_EQ(open_fd_count(), before);
  // A single 0 word is the marker of a null value, which a non-null field refuses before anything
  // is replaced.
  OwnedParcel zero = words({0});
  EXPECT_EQ(binder_safe::read(zero.parcel(), back), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(back.flags, -3);
  EXPECT_EQ(open_fd_count(), before);
}

// The error arises inside an element of an array inside the queue and has to come out unchanged
// through each level. The parcel is one marker word plus the 40 bytes the size announces, eleven
// words in all.
TEST(CommonTypes, QueueWithBadGrantorMarkerLeaksNothing) {
  korvane::base::unique_fd fd = open_null();
  // marker, size 40, one grantor with marker 0.
  OwnedParcel owned = words({1, 40, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  const int before = open_fd_count();
  Queue queue;
  EXPECT_EQ(binder_safe::read(owned.parcel(), queue), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(open_fd_count(), before);
  (void)fd;
}
