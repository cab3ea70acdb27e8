// The wire rules of the native-class bindings, once. Generated code names
// its fields, arguments and results and hands them to readData/writeData,
// readStructured/writeStructured, readUnion/writeUnion and the proxy and
// dispatcher helpers below; the form of each C++ type is decided here:
//
//   bool, int8_t, char16_t, int32_t, int64_t, float, double, enums
//                        the parcel's own calls (an enum as its backing type;
//                        any value is accepted on reading)
//   std::string          the parcel's string; a null string is refused
//   std::optional<std::string>  null string when absent
//   parcelable or union  int32 1, then its writeToParcel; marker 0 on reading
//                        is UNEXPECTED_NULL, any other marker is present
//   std::optional<T>     int32 0 when absent, else as the non-null form
//   std::vector<T>       the parcel's array call for primitives and strings,
//                        else a parcelable array whose elements take their
//                        own form (parcelables with their markers);
//                        a null array is refused
//   std::optional<std::vector<T>>  count -1 when absent
//   std::array<T, N>     as std::vector<T> with the count N; a reader
//                        accepts no other count
//   std::shared_ptr<I>   interface: I::writeToParcel / I::readFromParcel;
//                        null travels without error
//   SpKIBinder           strong binder; null refused unless nullable()
//   ScopedFileDescriptor descriptor; -1 refused unless nullable() (writing
//                        it logs the line peers' logs show)
//   types with kDirectForm  their own readFromParcel/writeToParcel, no marker
//                        (extension holders); graphics buffers and native
//                        windows take the parcelable form above
#pragma once

#include <stdint.h>
#include <syslog.h>

#include <array>
#include <atomic>
#include <mutex>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <ndk/interface.h>
#include <ndk/scoped.h>

namespace ndk {

// Marks a descriptor or binder whose null (-1, null binder) is allowed.
template <typename T>
struct Nullable {
  T* value;
};
template <typename T>
Nullable<T> nullable(T& value) {
  return {&value};
}
template <typename T>
Nullable<const T> nullable(const T& value) {
  return {&value};
}

namespace internal {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsArray : std::false_type {};
template <typename T, size_t N> struct IsArray<std::array<T, N>> : std::true_type {
  static constexpr size_t size = N;
};
template <typename T> struct IsSharedPtr : std::false_type {};
template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T> struct IsOptionalSeq : std::false_type {};
template <typename T> struct IsOptionalSeq<std::optional<std::vector<T>>> : std::true_type {};
template <typename T, size_t N> struct IsOptionalSeq<std::optional<std::array<T, N>>> : std::true_type {};
template <typename T> struct IsNullable : std::false_type {};
template <typename T> struct IsNullable<Nullable<T>> : std::true_type {};

template <typename T>
concept DirectForm = T::kDirectForm;

// Primitive element types that travel through the parcel's array calls.
template <typename T>
concept ArrayPrimitive =
    std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || (std::is_enum_v<T> && sizeof(T) != 2);

template <typename T>
using Underlying = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;

// How a container reader was refused, so the parcel's generic "no memory"
// becomes the status the wire rules name.
enum class Refusal { kNone, kNull, kCount };

inline binder_status_t refusalStatus(binder_status_t status, Refusal refusal) {
  if (status == STATUS_OK) return status;
  if (refusal == Refusal::kNull) return STATUS_UNEXPECTED_NULL;
  if (refusal == Refusal::kCount) return STATUS_BAD_VALUE;
  return status;
}

// Adapts a std::vector, std::array or optional vector to the parcel's
// allocator protocol.
template <typename Container>
struct Sink {
  Container* target;
  Refusal refusal = Refusal::kNone;

  // Sizes the container for `length` elements; false refuses the read.
  bool size(int32_t length) {
    if constexpr (IsOptional<Container>::value) {
      if (length < 0) {
        target->reset();
        return true;
      }
      if (!target->has_value()) target->emplace();
      Sink<typename Container::value_type> inner{&**target};
      bool ok = inner.size(length);
      refusal = inner.refusal;
      return ok;
    } else if constexpr (IsArray<Container>::value) {
      if (length < 0) refusal = Refusal::kNull;
      else if (static_cast<size_t>(length) != IsArray<Container>::size) refusal = Refusal::kCount;
      if (refusal != Refusal::kNone) return false;
      // Elements start from their defaults, as a resized vector's do, so
      // no member of the earlier value survives the read.
      for (auto& e : *target) e = typename Container::value_type();
      return true;
    } else {
      if (length < 0) {
        refusal = Refusal::kNull;
        return false;
      }
      if (static_cast<size_t>(length) > target->max_size()) return false;
      target->clear();
      target->resize(static_cast<size_t>(length));
      return true;
    }
  }
  auto& elements() {
    if constexpr (IsOptional<Container>::value) return **target;
    else return *target;
  }
};

template <typename T>
const T* dataOf(const std::vector<T>& v) { return v.data(); }
template <typename T, size_t N>
const T* dataOf(const std::array<T, N>& a) { return a.data(); }

}  // namespace internal

template <typename T>
binder_status_t writeData(KParcel* parcel, const T& value);
template <typename T>
binder_status_t readData(const KParcel* parcel, T* value);
template <typename T>
binder_status_t readData(const KParcel* parcel, Nullable<T> value);

namespace internal {

// Array forms, shared by std::vector, std::array and their optionals.
// `values` is null for an absent array.
template <typename Seq>
binder_status_t writeArray(KParcel* parcel, const Seq* values) {
  using T = typename Seq::value_type;
  const int32_t count = values == nullptr ? -1 : static_cast<int32_t>(values->size());
  if (values != nullptr && values->size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return STATUS_BAD_VALUE;
  }
  if constexpr (ArrayPrimitive<T>) {
    using U = Underlying<T>;
    const U* data = values == nullptr ? nullptr : reinterpret_cast<const U*>(dataOf(*values));
    if constexpr (sizeof(U) == 1) {
      return KParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(data), count);
    } else if constexpr (std::is_same_v<U, char16_t>) {
      return KParcel_writeCharArray(parcel, data, count);
    } else if constexpr (std::is_same_v<U, int32_t>) {
      return KParcel_writeInt32Array(parcel, data, count);
    } else if constexpr (std::is_same_v<U, int64_t>) {
      return KParcel_writeInt64Array(parcel, data, count);
    } else if constexpr (std::is_same_v<U, float>) {
      return KParcel_writeFloatArray(parcel, data, count);
    } else {
      return KParcel_writeDoubleArray(parcel, data, count);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return KParcel_writeBoolArray(parcel, values, count, [](const void* data, size_t i) {
      return static_cast<bool>((*static_cast<const Seq*>(data))[i]);
    });
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    return KParcel_writeStringArray(parcel, values, count,
                                    [](const void* data, size_t i, int32_t* length) -> const char* {
      const T& s = (*static_cast<const Seq*>(data))[i];
      if constexpr (std::is_same_v<T, std::string>) {
        *length = static_cast<int32_t>(s.size());
        return s.data();
      } else {
        *length = s ? static_cast<int32_t>(s->size()) : -1;
        return s ? s->data() : nullptr;
      }
    });
  } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
    return KParcel_writeParcelableArray(parcel, values, count,
                                        [](KParcel* p, const void* data, size_t i) {
      return writeData(p, (*static_cast<const Seq*>(data))[i]);
    });
  } else {
    return KParcel_writeParcelableArray(parcel, values, count,
                                        [](KParcel* p, const void* data, size_t i) {
      return writeData(p, (*static_cast<const Seq*>(data))[i]);
    });
  }
}

template <typename Container>
binder_status_t readArray(const KParcel* parcel, Container* target) {
  using Seq = std::remove_reference_t<decltype(Sink<Container>{target}.elements())>;
  using T = typename Seq::value_type;
  Sink<Container> sink{target};
  binder_status_t st;
  if constexpr (ArrayPrimitive<T>) {
    using U = Underlying<T>;
    using W = std::conditional_t<sizeof(U) == 1, int8_t, U>;
    using Alloc = bool (*)(void*, int32_t, W**);
    Alloc alloc = [](void* data, int32_t length, W** out) {
      auto* s = static_cast<Sink<Container>*>(data);
      if (!s->size(length)) return false;
      if (length > 0) *out = reinterpret_cast<W*>(s->elements().data());
      return true;
    };
    if constexpr (sizeof(U) == 1) st = KParcel_readByteArray(parcel, &sink, alloc);
    else if constexpr (std::is_same_v<U, char16_t>) st = KParcel_readCharArray(parcel, &sink, alloc);
    else if constexpr (std::is_same_v<U, int32_t>) st = KParcel_readInt32Array(parcel, &sink, alloc);
    else if constexpr (std::is_same_v<U, int64_t>) st = KParcel_readInt64Array(parcel, &sink, alloc);
    else if constexpr (std::is_same_v<U, float>) st = KParcel_readFloatArray(parcel, &sink, alloc);
    else st = KParcel_readDoubleArray(parcel, &sink, alloc);
  } else if constexpr (std::is_same_v<T, bool>) {
    st = KParcel_readBoolArray(
        parcel, &sink,
        [](void* data, int32_t length) { return static_cast<Sink<Container>*>(data)->size(length); },
        [](void* data, size_t i, bool v) { static_cast<Sink<Container>*>(data)->elements()[i] = v; });
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    st = KParcel_readStringArray(
        parcel, &sink,
        [](void* data, int32_t length) { return static_cast<Sink<Container>*>(data)->size(length); },
        [](void* data, size_t i, int32_t length, char** buffer) {
          auto* s = static_cast<Sink<Container>*>(data);
          T& e = s->elements()[i];
          if (length < 0) {
            if constexpr (std::is_same_v<T, std::string>) {
              s->refusal = Refusal::kNull;
              return false;
            } else {
              e.reset();
              return true;
            }
          }
          std::string* text;
          if constexpr (std::is_same_v<T, std::string>) text = &e;
          else text = &e.emplace();
          text->resize(static_cast<size_t>(length));
          *buffer = text->data();
          return true;
        });
    // The parcel wrote the terminating NUL into the last byte: drop it.
    if (st == STATUS_OK) {
      if constexpr (IsOptional<Container>::value) {
        if (!target->has_value()) return st;
      }
      for (T& e : sink.elements()) {
        if constexpr (std::is_same_v<T, std::string>) e.pop_back();
        else if (e) e->pop_back();
      }
    }
  } else {
    st = KParcel_readParcelableArray(
        parcel, &sink,
        [](void* data, int32_t length) { return static_cast<Sink<Container>*>(data)->size(length); },
        [](const KParcel* p, void* data, size_t i) {
          auto& e = static_cast<Sink<Container>*>(data)->elements()[i];
          return readData(p, &e);
        });
  }
  return refusalStatus(st, sink.refusal);
}

inline bool stringAllocator(void* data, int32_t length, char** buffer) {
  auto* target = static_cast<std::optional<std::string>*>(data);
  if (length < 0) {
    target->reset();
    return true;
  }
  target->emplace(static_cast<size_t>(length), '\0');
  *buffer = (*target)->data();
  return true;
}

}  // namespace internal

template <typename T>
binder_status_t writeData(KParcel* parcel, const T& value) {
  using namespace internal;
  if constexpr (std::is_same_v<T, bool>) {
    return KParcel_writeBool(parcel, value);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return KParcel_writeByte(parcel, value);
  } else if constexpr (std::is_same_v<T, char16_t>) {
    return KParcel_writeChar(parcel, value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return KParcel_writeInt32(parcel, value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return KParcel_writeInt64(parcel, value);
  } else if constexpr (std::is_same_v<T, float>) {
    return KParcel_writeFloat(parcel, value);
  } else if constexpr (std::is_same_v<T, double>) {
    return KParcel_writeDouble(parcel, value);
  } else if constexpr (std::is_enum_v<T>) {
    return writeData(parcel, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return STATUS_BAD_VALUE;
    return KParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (!value) return KParcel_writeString(parcel, nullptr, -1);
    return writeData(parcel, *value);
  } else if constexpr (IsOptionalSeq<T>::value) {
    return writeArray(parcel, value ? &*value : nullptr);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return KParcel_writeInt32(parcel, 0);
    if (binder_status_t st = KParcel_writeInt32(parcel, 1); st != STATUS_OK) return st;
    return value->writeToParcel(parcel);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    return writeArray(parcel, &value);
  } else if constexpr (IsSharedPtr<T>::value) {
    return T::element_type::writeToParcel(parcel, value);
  } else if constexpr (IsNullable<T>::value) {
    using V = std::remove_const_t<std::remove_pointer_t<decltype(value.value)>>;
    if constexpr (std::is_same_v<V, ScopedFileDescriptor>) {
      return KParcel_writeParcelFileDescriptor(parcel, value.value->get());
    } else {
      static_assert(std::is_same_v<V, SpKIBinder>, "nullable() marks descriptors and binders");
      return KParcel_writeStrongBinder(parcel, value.value->get());
    }
  } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
    if (value.get() < 0) {
      syslog(LOG_ERR, "Passing -1 file descriptor as non-@nullable IFGEN ParcelFileDescriptor");
      return STATUS_UNEXPECTED_NULL;
    }
    return KParcel_writeParcelFileDescriptor(parcel, value.get());
  } else if constexpr (std::is_same_v<T, SpKIBinder>) {
    if (!value) return STATUS_UNEXPECTED_NULL;
    return KParcel_writeStrongBinder(parcel, value.get());
  } else if constexpr (DirectForm<T>) {
    return value.writeToParcel(parcel);
  } else {
    if (binder_status_t st = KParcel_writeInt32(parcel, 1); st != STATUS_OK) return st;
    return value.writeToParcel(parcel);
  }
}

template <typename T>
binder_status_t readData(const KParcel* parcel, T* value) {
  using namespace internal;
  if constexpr (std::is_same_v<T, bool>) {
    return KParcel_readBool(parcel, value);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return KParcel_readByte(parcel, value);
  } else if constexpr (std::is_same_v<T, char16_t>) {
    return KParcel_readChar(parcel, value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return KParcel_readInt32(parcel, value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return KParcel_readInt64(parcel, value);
  } else if constexpr (std::is_same_v<T, float>) {
    return KParcel_readFloat(parcel, value);
  } else if constexpr (std::is_same_v<T, double>) {
    return KParcel_readDouble(parcel, value);
  } else if constexpr (std::is_enum_v<T>) {
    return readData(parcel, reinterpret_cast<std::underlying_type_t<T>*>(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    std::optional<std::string> text;
    binder_status_t st = KParcel_readString(parcel, &text, stringAllocator);
    if (st != STATUS_OK) return st;
    if (text) text->pop_back();  // the NUL the parcel copied
    *value = std::move(text);
    return STATUS_OK;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::optional<std::string> text;
    binder_status_t st = readData(parcel, &text);
    if (st != STATUS_OK) return st;
    if (!text) return STATUS_UNEXPECTED_NULL;
    *value = std::move(*text);
    return STATUS_OK;
  } else if constexpr (IsOptionalSeq<T>::value) {
    return readArray(parcel, value);
  } else if constexpr (IsOptional<T>::value) {
    int32_t marker = 0;
    if (binder_status_t st = KParcel_readInt32(parcel, &marker); st != STATUS_OK) return st;
    if (marker == 0) {
      value->reset();
      return STATUS_OK;
    }
    // Assigned rather than emplaced: clang's trait cache can hold "not
    // default-constructible" for a type nested in a class that was still
    // incomplete where the optional was declared.
    *value = typename T::value_type();
    return (*value)->readFromParcel(parcel);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    return readArray(parcel, value);
  } else if constexpr (IsSharedPtr<T>::value) {
    return T::element_type::readFromParcel(parcel, value);
  } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
    int fd = -1;
    if (binder_status_t st = KParcel_readParcelFileDescriptor(parcel, &fd); st != STATUS_OK) return st;
    if (fd < 0) return STATUS_UNEXPECTED_NULL;
    value->set(fd);
    return STATUS_OK;
  } else if constexpr (std::is_same_v<T, SpKIBinder>) {
    SpKIBinder binder;
    if (binder_status_t st = KParcel_readStrongBinder(parcel, binder.getR()); st != STATUS_OK) return st;
    if (!binder) return STATUS_UNEXPECTED_NULL;
    *value = std::move(binder);
    return STATUS_OK;
  } else if constexpr (DirectForm<T>) {
    return value->readFromParcel(parcel);
  } else {
    int32_t marker = 0;
    if (binder_status_t st = KParcel_readInt32(parcel, &marker); st != STATUS_OK) return st;
    if (marker == 0) return STATUS_UNEXPECTED_NULL;
    return value->readFromParcel(parcel);
  }
}

template <typename T>
binder_status_t readData(const KParcel* parcel, Nullable<T> value) {
  if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
    int fd = -1;
    if (binder_status_t st = KParcel_readParcelFileDescriptor(parcel, &fd); st != STATUS_OK) return st;
    value.value->set(fd);
    return STATUS_OK;
  } else {
    static_assert(std::is_same_v<T, SpKIBinder>, "nullable() marks descriptors and binders");
    return KParcel_readStrongBinder(parcel, value.value->getR());
  }
}

// Structured parcelables: an int32 size (counting itself), the fields in
// order, the size patched in afterwards. Fields are passed as values.
template <typename... Fields>
binder_status_t writeStructured(KParcel* parcel, const Fields&... fields) {
  const int32_t start = KParcel_getDataPosition(parcel);
  if (binder_status_t st = KParcel_writeInt32(parcel, 0); st != STATUS_OK) return st;
  binder_status_t st = STATUS_OK;
  ((st == STATUS_OK ? (st = writeData(parcel, fields)) : st), ...);
  if (st != STATUS_OK) return st;
  const int32_t end = KParcel_getDataPosition(parcel);
  KParcel_setDataPosition(parcel, start);
  KParcel_writeInt32(parcel, end - start);
  KParcel_setDataPosition(parcel, end);
  return STATUS_OK;
}

// Reads a structured parcelable forward-compatibly: each field only while
// the frame has room (fields beyond it keep their values), then the
// position moves to the frame's end, skipping what a newer writer appended.
// Fields are passed as pointers (or nullable() wrappers).
template <typename... Fields>
binder_status_t readStructured(const KParcel* parcel, Fields... fields) {
  const int32_t start = KParcel_getDataPosition(parcel);
  int32_t size = 0;
  if (binder_status_t st = KParcel_readInt32(parcel, &size); st != STATUS_OK) return st;
  if (size < 4 || start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;
  binder_status_t st = STATUS_OK;
  bool more = true;
  auto one = [&](auto field) {
    if (st != STATUS_OK || !more) return;
    if (KParcel_getDataPosition(parcel) - start >= size) {
      more = false;
      return;
    }
    st = readData(parcel, field);
  };
  (one(fields), ...);
  (void)one;  // a parcelable without fields
  if (st != STATUS_OK) return st;
  KParcel_setDataPosition(parcel, start + size);
  return STATUS_OK;
}

// Unions: the int32 tag, then the alternative in its own form, no size.
// With a byte tag the tag widens with its sign on writing, and only its low
// eight bits count on reading.
template <typename Tag, typename Variant>
binder_status_t writeUnion(KParcel* parcel, const Variant& value) {
  if (value.valueless_by_exception()) fatal("can't reach here");
  const auto tag = static_cast<Tag>(value.index());
  if (binder_status_t st = KParcel_writeInt32(parcel, static_cast<int32_t>(tag)); st != STATUS_OK) {
    return st;
  }
  return std::visit([parcel](const auto& alternative) { return writeData(parcel, alternative); }, value);
}

namespace internal {
template <size_t I, typename Variant>
binder_status_t readAlternative(const KParcel* parcel, size_t tag, Variant* value) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return STATUS_BAD_VALUE;
  } else {
    if (tag != I) return readAlternative<I + 1>(parcel, tag, value);
    std::variant_alternative_t<I, Variant> fresh{};
    if (binder_status_t st = readData(parcel, &fresh); st != STATUS_OK) return st;
    value->template emplace<I>(std::move(fresh));
    return STATUS_OK;
  }
}
}  // namespace internal

namespace internal {
// The alternative's index a union's wire tag names (a byte tag by its low
// eight bits); a negative tag names none.
template <typename Tag>
binder_status_t readTag(const KParcel* parcel, size_t* index) {
  int32_t raw = 0;
  if (binder_status_t st = KParcel_readInt32(parcel, &raw); st != STATUS_OK) return st;
  int64_t tag = raw;
  if constexpr (sizeof(Tag) == 1) tag = static_cast<uint8_t>(raw);
  if (tag < 0) return STATUS_BAD_VALUE;
  *index = static_cast<size_t>(tag);
  return STATUS_OK;
}
}  // namespace internal

template <typename Tag, typename Variant>
binder_status_t readUnion(const KParcel* parcel, Variant* value) {
  size_t tag = 0;
  if (binder_status_t st = internal::readTag<Tag>(parcel, &tag); st != STATUS_OK) return st;
  return internal::readAlternative<0>(parcel, tag, value);
}

// Unions held in a fixed layout (a tag and a C union) offer Tag,
// kAlternatives, getTag(), get<t>() and set<t>(); same wire form as above.
namespace internal {
template <size_t I, typename U>
binder_status_t readFixedAlternative(const KParcel* parcel, size_t tag, U* value) {
  if constexpr (I == U::kAlternatives) {
    return STATUS_BAD_VALUE;
  } else {
    if (tag != I) return readFixedAlternative<I + 1>(parcel, tag, value);
    constexpr auto t = static_cast<typename U::Tag>(I);
    std::remove_cvref_t<decltype(value->template get<t>())> fresh{};
    if (binder_status_t st = readData(parcel, &fresh); st != STATUS_OK) return st;
    value->template set<t>(fresh);
    return STATUS_OK;
  }
}
template <size_t I, typename U>
binder_status_t writeFixedAlternative(KParcel* parcel, const U& value) {
  if constexpr (I == U::kAlternatives) {
    fatal("can't reach here");
  } else {
    constexpr auto t = static_cast<typename U::Tag>(I);
    if (value.getTag() != t) return writeFixedAlternative<I + 1>(parcel, value);
    return writeData(parcel, value.template get<t>());
  }
}
}  // namespace internal

template <typename U>
binder_status_t writeFixedUnion(KParcel* parcel, const U& value) {
  if (binder_status_t st = KParcel_writeInt32(parcel, static_cast<int32_t>(value.getTag())); st != STATUS_OK) {
    return st;
  }
  return internal::writeFixedAlternative<0>(parcel, value);
}

template <typename U>
binder_status_t readFixedUnion(const KParcel* parcel, U* value) {
  size_t tag = 0;
  if (binder_status_t st = internal::readTag<typename U::Tag>(parcel, &tag); st != STATUS_OK) return st;
  return internal::readFixedAlternative<0>(parcel, tag, value);
}

// ---- interfaces

// Writes the object's binder (a null binder for a null object).
template <typename I>
binder_status_t writeInterface(KParcel* parcel, const std::shared_ptr<I>& instance) {
  if (instance == nullptr) return KParcel_writeStrongBinder(parcel, nullptr);
  SpKIBinder binder = instance->asBinder();
  return KParcel_writeStrongBinder(parcel, binder.get());
}

// Reads a binder and makes it an interface object (null for a null binder
// or a binder of another interface); a failed read leaves `instance` as it
// was.
template <typename I>
binder_status_t readInterface(const KParcel* parcel, std::shared_ptr<I>* instance) {
  SpKIBinder binder;
  if (binder_status_t st = KParcel_readStrongBinder(parcel, binder.getR()); st != STATUS_OK) return st;
  *instance = I::fromBinder(binder);
  return STATUS_OK;
}

// ---- proxies

// The `ret` of a method without a result.
inline constexpr std::nullptr_t* kNoResult = nullptr;

// Sends one call: the request gets the arguments in order; a two-way reply
// gives its status header and, when OK, the result (`ret` may be null for a
// method without one). A transport failure comes back as a status made from
// its code; a failing reply header as the peer sent it.
template <typename R, typename... Args>
ScopedKStatus transact(const SpKIBinder& binder, uint32_t code, binder_flags_t flags, R* ret,
                       const Args&... args) {
  KParcel* request = nullptr;
  binder_status_t st = KIBinder_prepareTransaction(binder.get(), &request);
  if (st != STATUS_OK) return ScopedKStatus::fromStatus(st);
  ScopedKParcel in(request);
  if (request == nullptr) return ScopedKStatus::fromStatus(STATUS_UNEXPECTED_NULL);
  ((st == STATUS_OK ? (st = writeData(request, args)) : st), ...);
  if (st != STATUS_OK) return ScopedKStatus::fromStatus(st);
  KParcel* reply = nullptr;
  in.release();  // the transaction takes the request, whatever its outcome
  st = KIBinder_transact(binder.get(), code, &request, &reply, flags);
  if (request != nullptr) KParcel_delete(request);
  ScopedKParcel out(reply);
  if (st != STATUS_OK || (flags & FLAG_ONEWAY) != 0) return ScopedKStatus::fromStatus(st);
  if (reply == nullptr) return ScopedKStatus::fromStatus(STATUS_UNEXPECTED_NULL);
  KStatus* header = nullptr;
  st = KParcel_readStatusHeader(out.get(), &header);
  if (st != STATUS_OK) return ScopedKStatus::fromStatus(st);
  ScopedKStatus status(header);
  if (!status.isOk()) return status;
  if constexpr (!std::is_same_v<R, std::nullptr_t>) {
    // Into a fresh value: nothing of what the caller's variable held
    // before survives, and a result that fails to read leaves it untouched.
    R fresh = R();
    st = readData(out.get(), &fresh);
    if (st != STATUS_OK) return ScopedKStatus::fromStatus(st);
    *ret = std::move(fresh);
  }
  return ScopedKStatus::ok();
}

// The cached interface version: asked once, stored after an answer; a
// failed query leaves the cache as it was, so the next call asks again.
// Two first callers may both ask: they store the same answer.
inline ScopedKStatus proxyVersion(const SpKIBinder& binder, std::atomic<int32_t>* cache, int32_t* ret) {
  const int32_t cached = cache->load(std::memory_order_relaxed);
  if (cached != -1) {
    *ret = cached;
    return ScopedKStatus::ok();
  }
  ScopedKStatus status = transact(binder, 0xFFFFFF, 0, ret);
  if (status.isOk()) cache->store(*ret, std::memory_order_relaxed);
  return status;
}

// The cached interface hash ("-1" until known); the mutex is held across
// the whole query, so only one transaction asks at a time.
inline ScopedKStatus proxyHash(const SpKIBinder& binder, std::mutex* mutex, std::string* cache,
                               std::string* ret) {
  std::lock_guard<std::mutex> guard(*mutex);
  if (*cache != "-1") {
    *ret = *cache;
    return ScopedKStatus::ok();
  }
  ScopedKStatus status = transact(binder, 0xFFFFFE, 0, ret);
  if (status.isOk()) *cache = *ret;
  return status;
}

// ---- dispatchers

template <typename... Args>
binder_status_t readArgs(const KParcel* in, Args... args) {
  binder_status_t st = STATUS_OK;
  ((st == STATUS_OK ? (st = readData(in, args)) : st), ...);
  return st;
}

// The reply of a two-way method: its status header, then the results when
// the status is OK. A failure part-way is the transaction's status, and
// the transport then delivers no reply at all.
template <typename... Results>
binder_status_t writeReply(KParcel* out, ScopedKStatus& status, const Results&... results) {
  binder_status_t st = KParcel_writeStatusHeader(out, status.get());
  if (st != STATUS_OK || !status.isOk()) return st;
  ((st == STATUS_OK ? (st = writeData(out, results)) : st), ...);
  return st;
}

}  // namespace ndk
