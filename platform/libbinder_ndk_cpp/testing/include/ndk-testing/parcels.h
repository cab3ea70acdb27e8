// Test helpers shared by the native-class binding tests: parcels as words,
// open descriptor counts, round trips, and a sweep of truncated and
// mutated frames through a type's reader.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>
#include <ndk/scoped.h>

namespace ndk_testing {

// Descriptors open in this process (the directory's own one excluded).
inline int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// The file a descriptor is open on, to tell a duplicate from another file.
inline ino_t Inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

inline ndk::ScopedKParcel NewParcel() { return ndk::ScopedKParcel(KParcel_create()); }

inline std::vector<int32_t> Words(const KParcel* p) {
  std::vector<int32_t> out;
  KParcel_setDataPosition(p, 0);
  int32_t w = 0;
  while (KParcel_readInt32(p, &w) == STATUS_OK) out.push_back(w);
  KParcel_setDataPosition(p, 0);
  return out;
}

inline ndk::ScopedKParcel FromWords(const std::vector<int32_t>& words) {
  ndk::ScopedKParcel p = NewParcel();
  for (int32_t w : words) KParcel_writeInt32(p.get(), w);
  KParcel_setDataPosition(p.get(), 0);
  return p;
}

// Writes `value` and reads it back into `out`.
template <typename T>
binder_status_t RoundTrip(const T& value, T* out) {
  ndk::ScopedKParcel p = NewParcel();
  binder_status_t st = value.writeToParcel(p.get());
  if (st != STATUS_OK) return st;
  KParcel_setDataPosition(p.get(), 0);
  return out->readFromParcel(p.get());
}

// Reads every truncation of `sample`'s frame, and the frame with each word
// replaced by a few hostile values, into fresh values: none may crash or
// leak a descriptor.
template <typename T>
void ReaderSweep(const T& sample) {
  ndk::ScopedKParcel good = NewParcel();
  ASSERT_EQ(sample.writeToParcel(good.get()), STATUS_OK);
  const int32_t size = KParcel_getDataSize(good.get());
  const int fds = OpenFds();
  auto read = [](KParcel* p) {
    KParcel_setDataPosition(p, 0);
    T value;
    (void)value.readFromParcel(p);
  };
  for (int32_t cut = 0; cut < size; cut += 4) {
    ndk::ScopedKParcel p = NewParcel();
    if (cut > 0) {
      ASSERT_EQ(KParcel_appendFrom(good.get(), p.get(), 0, cut), STATUS_OK);
    }
    read(p.get());
  }
  for (int32_t word = 0; word < size / 4; ++word) {
    for (int32_t value : {0, -1, 2, 0x7FFFFFFF}) {
      ndk::ScopedKParcel p = NewParcel();
      KParcel_appendFrom(good.get(), p.get(), 0, size);
      KParcel_setDataPosition(p.get(), word * 4);
      KParcel_writeInt32(p.get(), value);
      read(p.get());
    }
  }
  EXPECT_EQ(OpenFds(), fds);
}

}  // namespace ndk_testing
