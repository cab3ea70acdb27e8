// Helpers shared by the binder stand-in's tests.
#pragma once

#include <dirent.h>

#include <memory>

#include <korvane/binder_parcel.h>

namespace korvane::binder::testing {

struct ParcelDeleter {
  void operator()(KParcel* p) const { KParcel_delete(p); }
};
using ParcelPtr = std::unique_ptr<KParcel, ParcelDeleter>;
inline ParcelPtr NewParcel() { return ParcelPtr(KParcel_create()); }

// Descriptors open in this process right now.
inline int OpenFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace korvane::binder::testing
