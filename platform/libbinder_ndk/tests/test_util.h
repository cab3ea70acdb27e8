// Helpers shared by the binder stand-in's tests.
#pragma once

#include <dirent.h>

#include <memory>
#include <utility>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_parcel.h>

namespace korvane::binder::testing {

struct ParcelDeleter {
  void operator()(KParcel* p) const { KParcel_delete(p); }
};
using ParcelPtr = std::unique_ptr<KParcel, ParcelDeleter>;
inline ParcelPtr NewParcel() { return ParcelPtr(KParcel_create()); }

// Owns one strong reference.
class Sp {
 public:
  Sp() = default;
  explicit Sp(KIBinder* b) : b_(b) {}
  Sp(Sp&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Sp& operator=(Sp&& o) noexcept {
    reset(std::exchange(o.b_, nullptr));
    return *this;
  }
  ~Sp() { reset(); }
  void reset(KIBinder* b = nullptr) {
    KIBinder_decStrong(b_);
    b_ = b;
  }
  KIBinder* get() const { return b_; }

 private:
  KIBinder* b_ = nullptr;
};

// Makes a request for `binder`, lets `fill` write the arguments, transacts
// (the request is taken); the reply, if any, goes to `reply`.
template <typename Fill>
binder_status_t Call(KIBinder* binder, transaction_code_t code, Fill fill, ParcelPtr* reply,
                     binder_flags_t flags = 0) {
  KParcel* in = nullptr;
  binder_status_t s = KIBinder_prepareTransaction(binder, &in);
  if (s != STATUS_OK) return s;
  fill(in);
  KParcel* out = nullptr;
  s = KIBinder_transact(binder, code, &in, &out, flags);
  reply->reset(out);
  return s;
}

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
