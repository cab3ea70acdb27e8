// The wire rules shared by every generated binding of this style.
//
// `write(parcel, value)` and `read(parcel, value)` carry one value in its
// form; generated parcelables hand their fields to `write_structured` and
// `read_structured`, unions their content to `write_union`/`read_union`.
//
// Forms:
//  - numbers, bool, char: the platform's primitive writes; enums as their
//    backing type, any value accepted on reading;
//  - strings: UTF-8 with -1 as null; a received string that is not valid
//    UTF-8 is BAD_VALUE, a null one where none is allowed UNEXPECTED_NULL;
//  - parcelables and unions: int32 1 then the body (nullable: int32 0 when
//    absent; any marker but 0 reads as present);
//  - structured body: int32 size counting itself, then the fields; a reader
//    reads fields only while inside the size and then skips to its end;
//  - arrays: int32 count (-1: null) then the elements; parcelable elements
//    carry their marker, primitive and descriptor elements none;
//  - descriptors: -1 stands for null; binders: a null binder for null;
//  - persistable bundle: int32 1 then the bundle; 0 is UNEXPECTED_NULL and
//    any other marker BAD_VALUE.
// A failed read leaves the target as it was (a field takes a new value only
// when its read succeeded); descriptors received on the way are closed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binder_safe/objects.h"
#include "binder_safe/parcelable_holder.h"
#include "binder_safe/status.h"

namespace binder_safe {

// A generated parcelable or union: carries its marker where it stands.
template <typename T>
concept ParcelableType = requires(T& t, const T& c, Parcel& p, const Parcel& cp) {
  { c.write_to_parcel(p) } -> std::same_as<status_t>;
  { t.read_from_parcel(cp) } -> std::same_as<status_t>;
} && !std::is_same_v<T, ParcelableHolder>;

// An interface of this style: reached through a shared pointer, written as
// its binder, read back with try_from.
template <typename I>
concept InterfaceType = requires(const I& i) {
  { i.as_binder() } -> std::same_as<SpIBinder>;
};

template <typename E>
concept EnumType = std::is_enum_v<E>;

// ---- Declarations: every form is declared before any template uses one.

// Numbers go straight to the platform's calls: one call per value.
inline status_t write(Parcel& p, int32_t v) { return normalize(KParcel_writeInt32(p.get(), v)); }
inline status_t write(Parcel& p, int64_t v) { return normalize(KParcel_writeInt64(p.get(), v)); }
inline status_t write(Parcel& p, float v) { return normalize(KParcel_writeFloat(p.get(), v)); }
inline status_t write(Parcel& p, double v) { return normalize(KParcel_writeDouble(p.get(), v)); }
inline status_t write(Parcel& p, bool v) { return normalize(KParcel_writeBool(p.get(), v)); }
inline status_t write(Parcel& p, int8_t v) { return normalize(KParcel_writeByte(p.get(), v)); }
inline status_t write(Parcel& p, char16_t v) { return normalize(KParcel_writeChar(p.get(), v)); }
inline status_t read(const Parcel& p, int32_t& v) {
  return normalize(KParcel_readInt32(p.get(), &v));
}
inline status_t read(const Parcel& p, int64_t& v) {
  return normalize(KParcel_readInt64(p.get(), &v));
}
inline status_t read(const Parcel& p, float& v) { return normalize(KParcel_readFloat(p.get(), &v)); }
inline status_t read(const Parcel& p, double& v) {
  return normalize(KParcel_readDouble(p.get(), &v));
}
inline status_t read(const Parcel& p, bool& v) { return normalize(KParcel_readBool(p.get(), &v)); }
inline status_t read(const Parcel& p, int8_t& v) { return normalize(KParcel_readByte(p.get(), &v)); }
inline status_t read(const Parcel& p, char16_t& v) {
  return normalize(KParcel_readChar(p.get(), &v));
}

status_t write(Parcel& p, const std::string& v);
status_t write(Parcel& p, const std::optional<std::string>& v);
status_t read(const Parcel& p, std::string& v);
status_t read(const Parcel& p, std::optional<std::string>& v);

status_t write(Parcel& p, const std::vector<int32_t>& v);
status_t write(Parcel& p, const std::vector<int64_t>& v);
status_t write(Parcel& p, const std::vector<float>& v);
status_t write(Parcel& p, const std::vector<double>& v);
status_t write(Parcel& p, const std::vector<int8_t>& v);
status_t write(Parcel& p, const std::vector<char16_t>& v);
status_t write(Parcel& p, const std::vector<std::string>& v);
status_t read(const Parcel& p, std::vector<int32_t>& v);
status_t read(const Parcel& p, std::vector<int64_t>& v);
status_t read(const Parcel& p, std::vector<float>& v);
status_t read(const Parcel& p, std::vector<double>& v);
status_t read(const Parcel& p, std::vector<int8_t>& v);
status_t read(const Parcel& p, std::vector<char16_t>& v);
status_t read(const Parcel& p, std::vector<std::string>& v);
status_t write(Parcel& p, const std::optional<std::vector<int32_t>>& v);
status_t write(Parcel& p, const std::optional<std::vector<int64_t>>& v);
status_t write(Parcel& p, const std::optional<std::vector<float>>& v);
status_t write(Parcel& p, const std::optional<std::vector<double>>& v);
status_t write(Parcel& p, const std::optional<std::vector<int8_t>>& v);
status_t write(Parcel& p, const std::optional<std::vector<char16_t>>& v);
status_t read(const Parcel& p, std::optional<std::vector<int32_t>>& v);
status_t read(const Parcel& p, std::optional<std::vector<int64_t>>& v);
status_t read(const Parcel& p, std::optional<std::vector<float>>& v);
status_t read(const Parcel& p, std::optional<std::vector<double>>& v);
status_t read(const Parcel& p, std::optional<std::vector<int8_t>>& v);
status_t read(const Parcel& p, std::optional<std::vector<char16_t>>& v);

status_t write(Parcel& p, const ParcelFileDescriptor& v);
status_t write(Parcel& p, const std::optional<ParcelFileDescriptor>& v);
status_t read(const Parcel& p, ParcelFileDescriptor& v);
status_t read(const Parcel& p, std::optional<ParcelFileDescriptor>& v);
status_t write(Parcel& p, const std::vector<ParcelFileDescriptor>& v);
status_t read(const Parcel& p, std::vector<ParcelFileDescriptor>& v);

status_t write(Parcel& p, const SpIBinder& v);
status_t write(Parcel& p, Nullable<const SpIBinder> v);
status_t write(Parcel& p, Nullable<SpIBinder> v);
status_t read(const Parcel& p, SpIBinder& v);
status_t read(const Parcel& p, Nullable<SpIBinder> v);

status_t write(Parcel& p, const PersistableBundle& v);
status_t read(const Parcel& p, PersistableBundle& v);

status_t write(Parcel& p, const ParcelableHolder& v);
status_t read(const Parcel& p, ParcelableHolder& v);

template <EnumType E>
status_t write(Parcel& p, E v);
template <EnumType E>
status_t read(const Parcel& p, E& v);
template <EnumType E>
status_t write(Parcel& p, const std::vector<E>& v);
template <EnumType E>
status_t read(const Parcel& p, std::vector<E>& v);
template <EnumType E>
status_t write(Parcel& p, const std::optional<std::vector<E>>& v);
template <EnumType E>
status_t read(const Parcel& p, std::optional<std::vector<E>>& v);

template <ParcelableType T>
status_t write(Parcel& p, const T& v);
template <ParcelableType T>
status_t read(const Parcel& p, T& v);
template <ParcelableType T>
status_t write(Parcel& p, const std::optional<T>& v);
template <ParcelableType T>
status_t read(const Parcel& p, std::optional<T>& v);
template <ParcelableType T>
status_t write(Parcel& p, const std::vector<T>& v);
template <ParcelableType T>
status_t read(const Parcel& p, std::vector<T>& v);
template <ParcelableType T>
status_t write(Parcel& p, const std::optional<std::vector<T>>& v);
template <ParcelableType T>
status_t read(const Parcel& p, std::optional<std::vector<T>>& v);

template <InterfaceType I>
status_t write(Parcel& p, const std::shared_ptr<I>& v);
template <InterfaceType I>
status_t write(Parcel& p, Nullable<const std::shared_ptr<I>> v);
template <InterfaceType I>
status_t write(Parcel& p, Nullable<std::shared_ptr<I>> v);
template <InterfaceType I>
status_t read(const Parcel& p, std::shared_ptr<I>& v);
template <InterfaceType I>
status_t read(const Parcel& p, Nullable<std::shared_ptr<I>> v);

// ---- Building blocks implemented once in the library.

// Inline like the numbers: they frame every parcelable.

// The non-null marker of a parcelable: 1.
inline status_t write_marker(Parcel& p, bool present) {
  return write(p, int32_t{present ? 1 : 0});
}

// Reads a marker: `*present` is false for 0. A failed read is returned.
inline status_t read_marker(const Parcel& p, bool* present) {
  int32_t marker = 0;
  if (status_t st = read(p, marker); st != OK) return st;
  *present = marker != 0;
  return OK;
}

// Structured form: the writer notes the start, writes a size placeholder,
// and patches it once the fields are written.
struct StructuredWriter {
  status_t begin(Parcel& p) {
    start = p.position();
    return write(p, int32_t{0});
  }
  status_t finish(Parcel& p) const {
    const int32_t end = p.position();
    if (status_t st = p.set_position(start); st != OK) return st;
    if (status_t st = write(p, end - start); st != OK) return st;
    return p.set_position(end);
  }
  int32_t start = 0;
};

// Structured form: the reader checks the size, tells whether the position
// is still inside it, and skips to the end.
struct StructuredReader {
  status_t begin(const Parcel& p) {
    const int32_t start = p.position();
    int32_t size = 0;
    if (status_t st = read(p, size); st != OK) return st;
    if (size < 4) return BAD_VALUE;
    if (start > std::numeric_limits<int32_t>::max() - size) return BAD_VALUE;
    if (start + size > p.data_size()) return NOT_ENOUGH_DATA;
    end = start + size;
    return OK;
  }
  bool inside(const Parcel& p) const { return p.position() < end; }
  status_t finish(const Parcel& p) const { return p.set_position(end); }
  int32_t end = 0;
};

// Parcelable arrays go through the platform's element callbacks.
status_t write_parcelable_array(Parcel& p, const void* data, size_t count,
                                KParcel_writeParcelableElement writer);
status_t read_parcelable_array(const Parcel& p, void* data,
                               KParcel_parcelableArrayAllocator allocator,
                               KParcel_readParcelableElement reader);

// ---- Templates.

template <typename... F>
status_t write_all(Parcel& p, const F&... values) {
  status_t status = OK;
  (void)(((status = write(p, values)) == OK) && ...);
  return status;
}

template <typename... F>
status_t read_all(const Parcel& p, F&&... values) {
  status_t status = OK;
  (void)(((status = read(p, std::forward<F>(values))) == OK) && ...);
  return status;
}

template <typename... F>
status_t write_structured(Parcel& p, const F&... fields) {
  StructuredWriter w;
  if (status_t st = w.begin(p); st != OK) return st;
  if (status_t st = write_all(p, fields...); st != OK) return st;
  return w.finish(p);
}

template <typename... F>
status_t read_structured(const Parcel& p, F&&... fields) {
  StructuredReader r;
  if (status_t st = r.begin(p); st != OK) return st;
  status_t status = OK;
  // Once the position leaves the size, every later field stays as it was.
  (void)(((status = r.inside(p) ? read(p, std::forward<F>(fields)) : OK) == OK) && ...);
  if (status != OK) return status;
  return r.finish(p);
}

template <typename... T>
status_t write_union(Parcel& p, const std::variant<T...>& v) {
  if (status_t st = write(p, static_cast<int32_t>(v.index())); st != OK) return st;
  return std::visit([&p](const auto& member) { return write(p, member); }, v);
}

namespace internal {
template <size_t I, typename V>
status_t read_union_member(const Parcel& p, V& v) {
  std::variant_alternative_t<I, V> member{};
  if (status_t st = read(p, member); st != OK) return st;
  v.template emplace<I>(std::move(member));
  return OK;
}
}  // namespace internal

template <typename... T>
status_t read_union(const Parcel& p, std::variant<T...>& v) {
  using V = std::variant<T...>;
  int32_t tag = 0;
  if (status_t st = read(p, tag); st != OK) return st;
  if (static_cast<uint32_t>(tag) >= sizeof...(T)) return BAD_VALUE;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    using Reader = status_t (*)(const Parcel&, V&);
    static constexpr Reader kReaders[] = {&internal::read_union_member<I, V>...};
    return kReaders[tag](p, v);
  }(std::index_sequence_for<T...>{});
}

template <EnumType E>
status_t write(Parcel& p, E v) {
  return write(p, static_cast<std::underlying_type_t<E>>(v));
}

template <EnumType E>
status_t read(const Parcel& p, E& v) {
  std::underlying_type_t<E> raw{};
  if (status_t st = read(p, raw); st != OK) return st;
  v = static_cast<E>(raw);
  return OK;
}

template <EnumType E>
status_t write(Parcel& p, const std::vector<E>& v) {
  std::vector<std::underlying_type_t<E>> raw(v.size());
  for (size_t i = 0; i < v.size(); ++i) raw[i] = static_cast<std::underlying_type_t<E>>(v[i]);
  return write(p, raw);
}

template <EnumType E>
status_t read(const Parcel& p, std::vector<E>& v) {
  std::vector<std::underlying_type_t<E>> raw;
  if (status_t st = read(p, raw); st != OK) return st;
  std::vector<E> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<E>(raw[i]);
  v = std::move(out);
  return OK;
}

// A nullable enum array is the backing type's nullable array: count -1
// when absent, and reading gives exactly what that array's read gives.
template <EnumType E>
status_t write(Parcel& p, const std::optional<std::vector<E>>& v) {
  if (!v) return write(p, std::optional<std::vector<std::underlying_type_t<E>>>());
  return write(p, *v);
}

template <EnumType E>
status_t read(const Parcel& p, std::optional<std::vector<E>>& v) {
  std::optional<std::vector<std::underlying_type_t<E>>> raw;
  if (status_t st = read(p, raw); st != OK) return st;
  if (!raw) {
    v.reset();
    return OK;
  }
  std::vector<E> out(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) out[i] = static_cast<E>((*raw)[i]);
  v = std::move(out);
  return OK;
}

template <ParcelableType T>
status_t write(Parcel& p, const T& v) {
  if (status_t st = write_marker(p, true); st != OK) return st;
  return v.write_to_parcel(p);
}

template <ParcelableType T>
status_t read(const Parcel& p, T& v) {
  bool present = false;
  if (status_t st = read_marker(p, &present); st != OK) return st;
  if (!present) return UNEXPECTED_NULL;
  T fresh{};
  if (status_t st = fresh.read_from_parcel(p); st != OK) return st;
  v = std::move(fresh);
  return OK;
}

template <ParcelableType T>
status_t write(Parcel& p, const std::optional<T>& v) {
  if (!v) return write_marker(p, false);
  return write(p, *v);
}

template <ParcelableType T>
status_t read(const Parcel& p, std::optional<T>& v) {
  bool present = false;
  if (status_t st = read_marker(p, &present); st != OK) return st;
  if (!present) {
    v.reset();
    return OK;
  }
  // A present value is read over the existing one, if any.
  if (v) return v->read_from_parcel(p);
  T fresh{};
  if (status_t st = fresh.read_from_parcel(p); st != OK) return st;
  v = std::move(fresh);
  return OK;
}

namespace internal {
template <typename T>
binder_status_t write_element(KParcel* parcel, const void* data, size_t index) {
  Parcel p(parcel);
  return write(p, (*static_cast<const std::vector<T>*>(data))[index]);
}

template <typename T>
bool allocate_elements(void* data, int32_t count) {
  auto* out = static_cast<std::optional<std::vector<T>>*>(data);
  if (count < 0) {
    out->reset();
  } else {
    // The platform has checked the count against the bytes that remain.
    out->emplace(static_cast<size_t>(count));
  }
  return true;
}

template <typename T>
binder_status_t read_element(const KParcel* parcel, void* data, size_t index) {
  auto* out = static_cast<std::optional<std::vector<T>>*>(data);
  return read(Parcel(parcel), (**out)[index]);
}

template <typename T>
status_t write_array(Parcel& p, const std::vector<T>& v) {
  return write_parcelable_array(p, &v, v.size(), &write_element<T>);
}

// Reads into a fresh array; a failure drops it (closing any descriptor it
// received) and leaves the caller's value alone.
template <typename T>
status_t read_array(const Parcel& p, std::optional<std::vector<T>>& out) {
  std::optional<std::vector<T>> fresh;
  if (status_t st = read_parcelable_array(p, &fresh, &allocate_elements<T>, &read_element<T>);
      st != OK) {
    return st;
  }
  out = std::move(fresh);
  return OK;
}
}  // namespace internal

template <ParcelableType T>
status_t write(Parcel& p, const std::vector<T>& v) {
  return internal::write_array(p, v);
}

template <ParcelableType T>
status_t read(const Parcel& p, std::vector<T>& v) {
  std::optional<std::vector<T>> fresh;
  if (status_t st = internal::read_array(p, fresh); st != OK) return st;
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(*fresh);
  return OK;
}

template <ParcelableType T>
status_t write(Parcel& p, const std::optional<std::vector<T>>& v) {
  if (!v) return write(p, int32_t{-1});
  return internal::write_array(p, *v);
}

template <ParcelableType T>
status_t read(const Parcel& p, std::optional<std::vector<T>>& v) {
  return internal::read_array(p, v);
}

template <InterfaceType I>
status_t write(Parcel& p, const std::shared_ptr<I>& v) {
  if (!v) return UNEXPECTED_NULL;
  SpIBinder binder = v->as_binder();
  if (!binder) return UNEXPECTED_NULL;
  return write(p, binder);
}

template <InterfaceType I>
status_t write(Parcel& p, Nullable<const std::shared_ptr<I>> v) {
  if (!v.value) return write(p, Nullable<const SpIBinder>{SpIBinder()});
  return write(p, v.value);
}

template <InterfaceType I>
status_t write(Parcel& p, Nullable<std::shared_ptr<I>> v) {
  const std::shared_ptr<I>& value = v.value;
  return write(p, Nullable<const std::shared_ptr<I>>{value});
}

template <InterfaceType I>
status_t read(const Parcel& p, Nullable<std::shared_ptr<I>> v) {
  SpIBinder binder;
  if (status_t st = read(p, Nullable<SpIBinder>{binder}); st != OK) return st;
  if (!binder) {
    v.value.reset();
    return OK;
  }
  Result<std::shared_ptr<I>> bound = I::try_from(std::move(binder));
  if (!bound.ok()) return bound.error();
  v.value = std::move(*bound);
  return OK;
}

template <InterfaceType I>
status_t read(const Parcel& p, std::shared_ptr<I>& v) {
  std::shared_ptr<I> value;
  if (status_t st = read(p, Nullable<std::shared_ptr<I>>{value}); st != OK) return st;
  if (!value) return UNEXPECTED_NULL;
  v = std::move(value);
  return OK;
}

// The per-type operations every parcelable offers besides its body.
template <ParcelableType T>
Result<T> deserialize(const Parcel& p) {
  T value{};
  if (status_t st = read(p, value); st != OK) return Error{st};
  return value;
}

template <ParcelableType T>
Result<std::optional<T>> deserialize_option(const Parcel& p) {
  std::optional<T> value;
  if (status_t st = read(p, value); st != OK) return Error{st};
  return value;
}

// Text of an enum value that the enum does not declare: its decimal number.
std::string undeclared_enum_text(int64_t value);

}  // namespace binder_safe
