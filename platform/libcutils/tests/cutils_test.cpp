/*
 * Checks that shared memory regions keep their size and are told apart from other descriptors, and
 * that native handles close and free what they hold. Real pipes and memfds are used, so the
 * results come from the kernel's own sealing and descriptor state.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cutils/kshmem.h"
#include "cutils/native_handle.h"

TEST(KshmemTest, RegionHasFixedSize) {
  int fd = kshmem_create_region("test", 8192);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kshmem_valid(fd), 1);
  EXPECT_EQ(kshmem_get_size_region(fd), 8192u);
  EXPECT_NE(ftruncate(fd, 4096), 0) << "shrinking must be refused";
  EXPECT_NE(ftruncate(fd, 16384), 0) << "growing must be refused";
  EXPECT_EQ(kshmem_get_size_region(fd), 8192u);
  void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Only the size is sealed, so the contents stay writable up to the last byte.
  static_cast<char*>(p)[8191] = 1;
  munmap(p, 8192);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

TEST(KshmemTest, OtherDescriptorsAreNotRegions) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  EXPECT_EQ(kshmem_valid(pipes[0]), 0);
  EXPECT_EQ(kshmem_get_size_region(pipes[0]), static_cast<size_t>(-1));
  close(pipes[0]);
  close(pipes[1]);
  EXPECT_EQ(kshmem_valid(-1), 0);
  // Without MFD_ALLOW_SEALING the size seals are absent, so being a memfd is not enough to count
  // as a region.
  int unsealed = memfd_create("plain", MFD_CLOEXEC);
  EXPECT_EQ(kshmem_valid(unsealed), 0);
  close(unsealed);
}

TEST(NativeHandleTest, CreateCloseDelete) {
  native_handle_t* h = native_handle_create(2, 3);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->numFds, 2);
  EXPECT_EQ(h->numInts, 3);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  h->data[0] = p[0];
  h->data[1] = p[1];
  EXPECT_EQ(native_handle_close(h), 0);
  // F_GETFD fails on a closed descriptor, which shows that close reached both pipe ends.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
  // Closing left the handle itself allocated, so it is freed separately.
  EXPECT_EQ(native_handle_delete(h), 0);
  EXPECT_EQ(native_handle_create(-1, 0), nullptr);
  EXPECT_EQ(native_handle_create(0, NATIVE_HANDLE_MAX_INTS + 1), nullptr);
  EXPECT_EQ(native_handle_close(nullptr), -EINVAL);
}
