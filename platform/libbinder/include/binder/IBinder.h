// korvane::IBinder: the C++ face of a binder object (local or a proxy).
//
// It holds one strong reference on a core binder (korvane/binder_ibinder.h);
// several IBinder wrappers may stand for one object, so compare objects with
// sameObject, not by wrapper address.
#pragma once

#include <stdint.h>

#include <korvane/binder_ibinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

namespace korvane {

class Parcel;

class IBinder {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    PING_TRANSACTION = 0x5f504e47,       // '_PNG'
    DUMP_TRANSACTION = 0x5f444d50,       // '_DMP'
    INTERFACE_TRANSACTION = 0x5f4e5446,  // '_NTF'
    FLAG_ONEWAY = 0x00000001,
  };

  // Takes over one strong reference of `binder`; null gives null.
  static sp<IBinder> adopt(KIBinder* binder);
  // Takes a new strong reference of `binder`; null gives null.
  static sp<IBinder> wrap(KIBinder* binder);

  ~IBinder();
  IBinder(const IBinder&) = delete;
  IBinder& operator=(const IBinder&) = delete;

  KIBinder* kbinder() const { return binder_; }
  bool sameObject(const IBinder& other) const { return binder_ == other.binder_; }

  // The object's interface descriptor; empty when it has none or cannot be
  // asked.
  String16 getInterfaceDescriptor() const;
  // Sends `data` with any code (the platform's own codes included) and waits
  // for the reply unless `flags` has FLAG_ONEWAY. On failure `reply` is
  // emptied: a failed call carries no reply content. `data` is left as it
  // was, apart from its position.
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);
  status_t pingBinder();
  bool isBinderAlive() const;
  bool isRemote() const;

 private:
  explicit IBinder(KIBinder* binder) : binder_(binder) {}
  KIBinder* const binder_;
};

}  // namespace korvane
