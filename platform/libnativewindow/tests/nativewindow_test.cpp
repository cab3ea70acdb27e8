// Graphics buffers and native windows: allocation, references, parcel round
// trips that keep the identity and the memory, and refusal of forged forms.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <cutils/kshmem.h>
#include <gtest/gtest.h>
#include <korvane/binder_test.h>
#include <korvane/hardware_buffer.h>
#include <korvane/native_window.h>

namespace {

// Counts the process's open descriptors by listing /proc/self/fd, leaving out the dot entries. The
// directory stream holds a descriptor of its own while it is read and so appears in the listing;
// the one subtracted at the end stands for it.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// Stride stays 0 from the value initialization, because allocate is what fills it in.
KHardwareBuffer_Desc Desc(uint32_t w, uint32_t h, uint32_t format = KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM) {
  KHardwareBuffer_Desc d{};
  d.width = w;
  d.height = h;
  d.layers = 1;
  d.format = format;
  d.usage = KHARDWAREBUFFER_USAGE_CPU_READ_OFTEN;
  return d;
}

TEST(HardwareBuffer, AllocateRefusesDescriptionsWithoutValidPixels) {
  // The last case also exercises the arithmetic: 65536 x 65536 is 2^32 pixels, which would wrap to
  // 0 in 32 bits and pass as a tiny image, so the size has to be computed wider before it meets
  // the limit.
  struct Case { uint32_t w, h, layers, format; } cases[] = {
      {0, 4, 1, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM},
      {4, 0, 1, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM},
      {4, 4, 0, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM},
      {4, 4, 1, 0x7777},                                   // unknown format
      {16, 2, 1, KHARDWAREBUFFER_FORMAT_BLOB},             // a blob has one row
      {65536, 65536, 1, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM},  // 16 GiB
  };
  for (const Case& c : cases) {
    KHardwareBuffer_Desc d = Desc(c.w, c.h, c.format);
    d.layers = c.layers;
    KHardwareBuffer* b = nullptr;
    EXPECT_EQ(KHardwareBuffer_allocate(&d, &b), -EINVAL) << c.w << "x" << c.h << " " << c.format;
    // A refused allocation must leave the caller's pointer null, so there is nothing to release
    // here.
    EXPECT_EQ(b, nullptr);
  }
}

TEST(HardwareBuffer, RoundTripKeepsIdDescriptionAndMemory) {
  // Taken before the first allocation, so the comparison at the end covers the descriptors of both
  // buffers and of the parcel.
  const int fds = OpenFds();
  KHardwareBuffer_Desc d = Desc(8, 4);
  KHardwareBuffer* a = nullptr;
  ASSERT_EQ(KHardwareBuffer_allocate(&d, &a), 0);
  void* pixels = nullptr;
  ASSERT_EQ(KHardwareBuffer_lock(a, 0, -1, nullptr, &pixels), 0);
  std::memcpy(pixels, "pixel", 5);

  KParcel* p = KParcel_create();
  ASSERT_EQ(KHardwareBuffer_writeToParcel(a, p), STATUS_OK);
  // Six int32 words (kind, width, height, layers, format, stride) take 24 bytes and two int64
  // words (usage, id) take 16; the descriptor object adds 4, which makes 44.
  EXPECT_EQ(KParcel_getDataSize(p), 44);  // ten words and the descriptor
  // Writing leaves the position at the end of the data, so the reader needs it moved back to the
  // start.
  ASSERT_EQ(KParcel_setDataPosition(p, 0), STATUS_OK);
  KHardwareBuffer* b = nullptr;
  ASSERT_EQ(KHardwareBuffer_readFromParcel(p, &b), STATUS_OK);
  // The parcel goes away before b is used, so b has to hold the memory through a descriptor of its
  // own.
  KParcel_delete(p);
  ASSERT_NE(b, a);

  uint64_t ida = 0, idb = 0;
  KHardwareBuffer_getId(a, &ida);
  KHardwareBuffer_getId(b, &idb);
  EXPECT_EQ(ida, idb);
  KHardwareBuffer_Desc got{};
  KHardwareBuffer_describe(b, &got);
  EXPECT_EQ(got.width, 8u);
  EXPECT_EQ(got.height, 4u);
  // The description passed in had stride 0; 8 pixels is the value the allocation worked out for a
  // row of width 8, and it travelled with the buffer.
  EXPECT_EQ(got.stride, 8u);
  EXPECT_EQ(got.usage, d.usage);
  void* seen = nullptr;
  ASSERT_EQ(KHardwareBuffer_lock(b, 0, -1, nullptr, &seen), 0);
  EXPECT_EQ(std::memcmp(seen, "pixel", 5), 0);

  // References: the second acquire keeps the buffer past one release.
  KHardwareBuffer_acquire(b);
  // The count of b runs 1, 2, 1, 0, so the second release frees it. Although a has the same id, it
  // is a separate object with its own count and needs its own release before the descriptor count
  // can return to its start.
  KHardwareBuffer_release(b);
  KHardwareBuffer_release(b);
  KHardwareBuffer_release(a);
  EXPECT_EQ(OpenFds(), fds);
}

TEST(NativeWindow, RoundTripAndKindsDoNotMix) {
  KNativeWindow* w = nullptr;
  ASSERT_EQ(KNativeWindow_allocate(32, 16, KHARDWAREBUFFER_FORMAT_R5G6B5_UNORM, &w), 0);
  KParcel* p = KParcel_create();
  ASSERT_EQ(KNativeWindow_writeToParcel(w, p), STATUS_OK);
  KParcel_setDataPosition(p, 0);
  KHardwareBuffer* wrong = nullptr;
  // The parcel starts with the window's kind word, so the buffer reader must refuse it and leave
  // the output null.
  EXPECT_EQ(KHardwareBuffer_readFromParcel(p, &wrong), STATUS_BAD_VALUE);
  EXPECT_EQ(wrong, nullptr);
  // The refused read may have moved the position, so it is reset before the matching reader tries
  // the same bytes.
  KParcel_setDataPosition(p, 0);
  KNativeWindow* r = nullptr;
  ASSERT_EQ(KNativeWindow_readFromParcel(p, &r), STATUS_OK);
  EXPECT_EQ(KNativeWindow_getWidth(r), 32);
  EXPECT_EQ(KNativeWindow_getHeight(r), 16);
  EXPECT_EQ(KNativeWindow_getFormat(r), KHARDWAREBUFFER_FORMAT_R5G6B5_UNORM);
  EXPECT_EQ(KNativeWindow_getId(r), KNativeWindow_getId(w));
  KNativeWindow_release(r);
  KNativeWindow_release(w);
  KParcel_delete(p);
}

// A peer that claims a larger image than the memory it sends, or sends
// memory that can still grow, is refused, and the descriptor is not kept.
TEST(HardwareBuffer, ForgedMemoryIsRefusedWithoutLeak) {
  // Counted before the case table creates its two descriptors; each is closed inside the loop, so
  // a higher count at the end means that a refused read kept a duplicate.
  const int fds = OpenFds();
  struct Case { const char* what; int fd; } cases[] = {
      {"too small", kshmem_create_region("small", 16)},
      {"unsealed", memfd_create("plain", MFD_CLOEXEC)},
  };
  // The forged description claims 8 x 4 pixels of 4 bytes, which is 128 bytes. This file has
  // exactly that size, so the missing seals are the only reason left to refuse it.
  ftruncate(cases[1].fd, 128);
  for (const Case& c : cases) {
    KParcel* p = KParcel_create();
    // The kind word and the fields follow the order of the writer, with usage, stride and id
    // below, so that the reader gets past the words and reaches the check of the memory.
    const int32_t words[] = {0x48574246, 8, 4, 1, KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM};
    for (int32_t v : words) KParcel_writeInt32(p, v);
    KParcel_writeInt64(p, 0);
    KParcel_writeInt32(p, 8);
    KParcel_writeInt64(p, 1);
    KParcel_writeParcelFileDescriptor(p, c.fd);
    KParcel_setDataPosition(p, 0);
    KHardwareBuffer* b = nullptr;
    EXPECT_EQ(KHardwareBuffer_readFromParcel(p, &b), STATUS_BAD_VALUE) << c.what;
    EXPECT_EQ(b, nullptr);
    KParcel_delete(p);
    close(c.fd);
  }
  EXPECT_EQ(OpenFds(), fds);
}

// Every prefix and every word replaced by hostile values: an error or a
// valid buffer, never a crash or a kept descriptor.
TEST(HardwareBuffer, ReaderSweep) {
  KHardwareBuffer_Desc d = Desc(4, 4);
  KHardwareBuffer* a = nullptr;
  ASSERT_EQ(KHardwareBuffer_allocate(&d, &a), 0);
  KParcel* good = KParcel_create();
  ASSERT_EQ(KHardwareBuffer_writeToParcel(a, good), STATUS_OK);
  const int32_t size = KParcel_getDataSize(good);
  // The baseline is taken after a and the good parcel exist, since both stay open until after the
  // final comparison.
  const int fds = OpenFds();
  // Takes over the parcel and deletes it. Either outcome of the read is accepted, but a successful
  // one must yield a buffer, which is released so that it does not count as a leak.
  auto try_read = [](KParcel* p) {
    KParcel_setDataPosition(p, 0);
    KHardwareBuffer* b = nullptr;
    if (KHardwareBuffer_readFromParcel(p, &b) == STATUS_OK) {
      EXPECT_NE(b, nullptr);
      KHardwareBuffer_release(b);
    }
    KParcel_delete(p);
  };
  // Cuts at 0, 4, 8 and so on, stopping one word short of the full size, so each parcel lacks at
  // least its last word.
  for (int32_t cut = 0; cut < size; cut += 4) {
    KParcel* p = KParcel_create();
    KParcel_appendFrom(good, p, 0, cut);
    try_read(p);
  }
  for (int32_t word = 0; word < size / 4; ++word) {
    for (int32_t value : {0, -1, 2, 0x7FFFFFFF}) {
      KParcel* p = KParcel_create();
      KParcel_appendFrom(good, p, 0, size);
      // Moving the position to the word's byte offset makes the write replace that word, while the
      // rest of the copy stays valid.
      KParcel_setDataPosition(p, word * 4);
      KParcel_writeInt32(p, value);
      try_read(p);
    }
  }
  EXPECT_EQ(OpenFds(), fds);
  KParcel_delete(good);
  KHardwareBuffer_release(a);
}

}  // namespace
