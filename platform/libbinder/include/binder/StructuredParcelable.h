// The wire rules of parcelables generated in the korvane::Parcel style, in
// one place: generated writeToParcel/readFromParcel bodies only list their
// fields and hand them to writeStructured/readStructured.
//
// A structured parcelable is an int32 size word (patched after the fields
// are written; it counts itself), then the fields in order. A reader refuses
// a size below 4 or a frame whose end would pass the largest int32 position,
// reads each field only while the frame has room (so fields an older writer
// did not send keep their values) and ends at the frame's end (so fields a
// newer writer appended are skipped).
//
// Field forms (the C++ member type decides):
//   int32_t, int64_t, float, double, bool, int8_t, char16_t, enums
//                           the parcel's own calls (an enum as its backing
//                           type; any value is accepted on reading)
//   std::string             UTF-8 in memory, the parcel's string form;
//                           std::optional<std::string> travels null when absent
//   std::vector<int32_t>, std::vector<int64_t>, std::vector<uint8_t>
//                           the parcel's vector calls; null refused
//                           (std::optional of them: count -1 when absent)
//   Parcelable subclasses   int32 1, then the value (a marker other than
//                           exactly 1 is UNEXPECTED_NULL)
//   std::optional<T> of a parcelable  int32 0 when absent
//   std::vector<T> of parcelables     Parcel::writeParcelableVector /
//                           readParcelableVector (a count above the unread
//                           bytes is BAD_VALUE before anything is allocated)
#pragma once

#include <stdint.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Parcelable.h>

namespace korvane {
namespace parcel_field {

inline status_t write(Parcel* p, int32_t v) { return p->writeInt32(v); }
inline status_t write(Parcel* p, int64_t v) { return p->writeInt64(v); }
inline status_t write(Parcel* p, float v) { return p->writeFloat(v); }
inline status_t write(Parcel* p, double v) { return p->writeDouble(v); }
inline status_t write(Parcel* p, bool v) { return p->writeBool(v); }
inline status_t write(Parcel* p, int8_t v) { return p->writeByte(v); }
inline status_t write(Parcel* p, char16_t v) { return p->writeChar(v); }
inline status_t write(Parcel* p, const std::string& v) { return p->writeUtf8AsUtf16(v); }
inline status_t write(Parcel* p, const std::optional<std::string>& v) {
  return p->writeUtf8AsUtf16(v);
}
inline status_t write(Parcel* p, const std::vector<int32_t>& v) { return p->writeInt32Vector(v); }
inline status_t write(Parcel* p, const std::optional<std::vector<int32_t>>& v) {
  return p->writeInt32Vector(v);
}
inline status_t write(Parcel* p, const std::vector<int64_t>& v) { return p->writeInt64Vector(v); }
inline status_t write(Parcel* p, const std::optional<std::vector<int64_t>>& v) {
  return p->writeInt64Vector(v);
}
inline status_t write(Parcel* p, const std::vector<uint8_t>& v) { return p->writeByteVector(v); }

inline status_t read(const Parcel* p, int32_t* v) { return p->readInt32(v); }
inline status_t read(const Parcel* p, int64_t* v) { return p->readInt64(v); }
inline status_t read(const Parcel* p, float* v) { return p->readFloat(v); }
inline status_t read(const Parcel* p, double* v) { return p->readDouble(v); }
inline status_t read(const Parcel* p, bool* v) { return p->readBool(v); }
inline status_t read(const Parcel* p, int8_t* v) { return p->readByte(v); }
inline status_t read(const Parcel* p, char16_t* v) { return p->readChar(v); }
inline status_t read(const Parcel* p, std::string* v) { return p->readUtf8FromUtf16(v); }
inline status_t read(const Parcel* p, std::optional<std::string>* v) {
  return p->readUtf8FromUtf16(v);
}
inline status_t read(const Parcel* p, std::vector<int32_t>* v) { return p->readInt32Vector(v); }
inline status_t read(const Parcel* p, std::optional<std::vector<int32_t>>* v) {
  return p->readInt32Vector(v);
}
inline status_t read(const Parcel* p, std::vector<int64_t>* v) { return p->readInt64Vector(v); }
inline status_t read(const Parcel* p, std::optional<std::vector<int64_t>>* v) {
  return p->readInt64Vector(v);
}
inline status_t read(const Parcel* p, std::vector<uint8_t>* v) { return p->readByteVector(v); }

template <typename E>
  requires std::is_enum_v<E>
status_t write(Parcel* p, E v) {
  return write(p, static_cast<std::underlying_type_t<E>>(v));
}
template <typename E>
  requires std::is_enum_v<E>
status_t read(const Parcel* p, E* v) {
  std::underlying_type_t<E> raw{};
  if (status_t st = read(p, &raw); st != OK) return st;
  *v = static_cast<E>(raw);
  return OK;
}

template <typename T>
concept ParcelableValue = std::is_base_of_v<Parcelable, T>;

template <ParcelableValue T>
status_t write(Parcel* p, const T& v) {
  return p->writeParcelable(v);
}
template <ParcelableValue T>
status_t read(const Parcel* p, T* v) {
  return p->readParcelable(v);
}
template <ParcelableValue T>
status_t write(Parcel* p, const std::optional<T>& v) {
  if (!v) return p->writeInt32(0);
  return p->writeParcelable(*v);
}
template <ParcelableValue T>
status_t read(const Parcel* p, std::optional<T>* v) {
  const size_t start = p->dataPosition();
  int32_t marker = 0;
  if (status_t st = p->readInt32(&marker); st != OK) return st;
  if (marker == 0) {
    v->reset();
    return OK;
  }
  p->setDataPosition(start);
  T fresh;
  if (status_t st = p->readParcelable(&fresh); st != OK) return st;
  *v = std::move(fresh);
  return OK;
}
template <ParcelableValue T>
status_t write(Parcel* p, const std::vector<T>& v) {
  return p->writeParcelableVector(v);
}
template <ParcelableValue T>
status_t read(const Parcel* p, std::vector<T>* v) {
  return p->readParcelableVector(v);
}

}  // namespace parcel_field

template <typename... Fields>
status_t writeStructured(Parcel* parcel, const Fields&... fields) {
  const size_t start = parcel->dataPosition();
  if (status_t st = parcel->writeInt32(0); st != OK) return st;
  status_t st = OK;
  ((st = st == OK ? parcel_field::write(parcel, fields) : st), ...);
  if (st != OK) return st;
  const size_t end = parcel->dataPosition();
  parcel->setDataPosition(start);
  parcel->writeInt32(static_cast<int32_t>(end - start));
  parcel->setDataPosition(end);
  return OK;
}

template <typename... Fields>
status_t readStructured(const Parcel* parcel, Fields*... fields) {
  const size_t start = parcel->dataPosition();
  int32_t size = 0;
  if (status_t st = parcel->readInt32(&size); st != OK) return st;
  if (size < 4 || start > static_cast<size_t>(std::numeric_limits<int32_t>::max() - size)) {
    return BAD_VALUE;
  }
  const size_t end = start + static_cast<size_t>(size);
  status_t st = OK;
  bool more = true;
  auto one = [&](auto* field) {
    if (st != OK || !more) return;
    if (parcel->dataPosition() >= end) {
      more = false;
      return;
    }
    st = parcel_field::read(parcel, field);
  };
  (one(fields), ...);
  (void)one;  // a parcelable without fields
  if (st != OK) return st;
  parcel->setDataPosition(end);
  return OK;
}

}  // namespace korvane
