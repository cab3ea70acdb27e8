/*
 * Wraps a core binder in a C++ object that holds one strong reference and drops it in the
 * destructor. Transactions, pings and state queries are forwarded to the core through that
 * pointer.
 */
#include <binder/IBinder.h>

#include <string>

#include <binder/Parcel.h>

#include "binder_internal.h"

namespace korvane {

sp<IBinder> IBinder::adopt(KIBinder* binder) {
  return binder != nullptr ? sp<IBinder>(new IBinder(binder)) : nullptr;
}

sp<IBinder> IBinder::wrap(KIBinder* binder) {
  // The added reference is the one adopt takes over, so the caller keeps its own.
  KIBinder_incStrong(binder);
  return adopt(binder);
}

IBinder::~IBinder() { KIBinder_decStrong(binder_); }

String16 IBinder::getInterfaceDescriptor() const {
  std::string descriptor;
  if (!binder::InterfaceDescriptor(binder_, &descriptor)) return String16();
  return String16(std::string_view(descriptor));
}

status_t IBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (flags != 0 && flags != FLAG_ONEWAY) return BAD_VALUE;
  KParcel* out = nullptr;
  // The core reads `data` from position 0 and leaves it otherwise intact.
  status_t status =
      binder::Transact(binder_, code, const_cast<KParcel*>(data.kparcel()), &out, flags);
  // The reply parcel is owned here: it is either handed to `reply` or deleted, whatever the
  // status.
  if (reply != nullptr) reply->adopt(out);
  else KParcel_delete(out);
  return status;
}

status_t IBinder::pingBinder() { return KIBinder_ping(binder_); }

bool IBinder::isBinderAlive() const { return KIBinder_isAlive(binder_); }

bool IBinder::isRemote() const { return KIBinder_isRemote(binder_); }

}  // namespace korvane
