// korvane::Parcel: the C++ face of the binder stand-in's parcel.
//
// Every call writes or reads through the parcel core (korvane/binder_parcel.h,
// where the wire form is documented), so a parcel written here reads back
// through the C API and the other faces byte for byte. UTF-16 strings are
// converted to the core's one string form on the way in and out.
//
// Reads are bounded by the core: a count or length is checked against the
// bytes that remain before anything is allocated, and a failed read leaves
// the position where the failure was found.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <binder/Parcelable.h>
#include <korvane-base/unique_fd.h>
#include <korvane/binder_parcel.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/StrongPointer.h>

namespace korvane {

class IBinder;

class Parcel {
 public:
  Parcel();
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  // The core parcel, for code that speaks the C API.
  KParcel* kparcel() { return parcel_; }
  const KParcel* kparcel() const { return parcel_; }
  // Replaces the contents with `parcel` (taken over; null empties).
  void adopt(KParcel* parcel);

  size_t dataSize() const;
  size_t dataPosition() const;
  // Bytes between the position and the end of the data.
  size_t dataAvail() const;
  // A position past the data is clamped to its end, so a reader that skips
  // a frame larger than the parcel reads NOT_ENOUGH_DATA next rather than
  // bytes from the middle.
  void setDataPosition(size_t position) const;
  // Empties the parcel and closes the descriptors it was given to own.
  void freeData();

  // Marks the parcel as the request of a transaction on `binder`. Every
  // transport of the stand-in shares one parcel form, so nothing changes.
  void markForBinder(const sp<IBinder>& binder);
  // The interface descriptor, first in every request.
  status_t writeInterfaceToken(const String16& descriptor);
  // True when the next string is `descriptor` (the position moves past it).
  bool enforceInterface(const String16& descriptor) const;

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeInt64(int64_t value);
  status_t writeUint64(uint64_t value);
  status_t writeFloat(float value);
  status_t writeDouble(double value);
  status_t writeBool(bool value);
  status_t writeByte(int8_t value);
  status_t writeChar(char16_t value);
  status_t writeString16(const String16& value);
  status_t writeString16(const std::optional<String16>& value);  // none: null string
  status_t writeString16(const char16_t* text, size_t length);   // null text: null string
  status_t writeString8(const String8& value);
  status_t writeUtf8AsUtf16(const std::string& value);
  status_t writeUtf8AsUtf16(const std::optional<std::string>& value);  // none: null string
  status_t writeInt32Vector(const std::vector<int32_t>& values);
  status_t writeInt32Vector(const std::optional<std::vector<int32_t>>& values);
  status_t writeInt64Vector(const std::vector<int64_t>& values);
  status_t writeInt64Vector(const std::optional<std::vector<int64_t>>& values);
  status_t writeByteVector(const std::vector<uint8_t>& values);
  // A null binder is allowed.
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // The descriptor is duplicated into the parcel. With `takeOwnership` the
  // parcel also owns `fd` itself and closes it when it is emptied or
  // destroyed (also when the write fails).
  status_t writeFileDescriptor(int fd, bool takeOwnership = false);
  status_t writeDupFileDescriptor(int fd);
  // int32 1 and the value.
  status_t writeParcelable(const Parcelable& value);
  // The count, then each element as int32 1 and the element.
  template <typename T>
  status_t writeParcelableVector(const std::vector<T>& values);

  status_t readInt32(int32_t* value) const;
  status_t readUint32(uint32_t* value) const;
  status_t readInt64(int64_t* value) const;
  status_t readUint64(uint64_t* value) const;
  status_t readFloat(float* value) const;
  status_t readDouble(double* value) const;
  status_t readBool(bool* value) const;
  status_t readByte(int8_t* value) const;
  status_t readChar(char16_t* value) const;
  // Value-returning forms give 0 (or empty) on a failed read.
  int32_t readInt32() const;
  int64_t readInt64() const;
  // A null string is UNEXPECTED_NULL here and "none" in the optional form.
  status_t readString16(String16* value) const;
  status_t readString16(std::optional<String16>* value) const;
  String16 readString16() const;
  status_t readString8(String8* value) const;
  status_t readUtf8FromUtf16(std::string* value) const;
  status_t readUtf8FromUtf16(std::optional<std::string>* value) const;
  // A null array is UNEXPECTED_NULL here and "none" in the optional forms.
  status_t readInt32Vector(std::vector<int32_t>* values) const;
  status_t readInt32Vector(std::optional<std::vector<int32_t>>* values) const;
  status_t readInt64Vector(std::vector<int64_t>* values) const;
  status_t readInt64Vector(std::optional<std::vector<int64_t>>* values) const;
  status_t readByteVector(std::vector<uint8_t>* values) const;
  status_t readStrongBinder(sp<IBinder>* binder) const;  // null allowed
  sp<IBinder> readStrongBinder() const;
  // A new descriptor owned by the caller (-1 for a null descriptor).
  status_t readUniqueFileDescriptor(base::unique_fd* fd) const;
  // A marker that must be exactly 1 (anything else is UNEXPECTED_NULL), then
  // the value.
  status_t readParcelable(Parcelable* value) const;
  // The count (negative: UNEXPECTED_NULL; above the unread bytes:
  // BAD_VALUE), then that many elements each behind a marker of exactly 1.
  // The vector is refilled with default elements before they are read.
  template <typename T>
  status_t readParcelableVector(std::vector<T>* values) const;

  // A printable rendering: the data as little-endian words with their
  // bytes as text, and the objects recorded beside them.
  std::string toString() const;

 private:
  KParcel* parcel_;
  std::vector<int> owned_fds_;
};

template <typename T>
status_t Parcel::writeParcelableVector(const std::vector<T>& values) {
  if (values.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
  status_t status = writeInt32(static_cast<int32_t>(values.size()));
  for (size_t i = 0; status == OK && i < values.size(); ++i) status = writeParcelable(values[i]);
  return status;
}

template <typename T>
status_t Parcel::readParcelableVector(std::vector<T>* values) const {
  int32_t count = 0;
  status_t status = readInt32(&count);
  if (status != OK) return status;
  if (count < 0) return UNEXPECTED_NULL;
  if (static_cast<size_t>(count) > dataAvail()) return BAD_VALUE;
  values->clear();
  values->resize(static_cast<size_t>(count));
  for (T& value : *values) {
    status = readParcelable(&value);
    if (status != OK) return status;
  }
  return OK;
}

}  // namespace korvane
