/*
 * Encodes and decodes strings, arrays, descriptors, binders and bundles through the platform's C
 * parcel calls. Array and string reads hand the platform a callback that sizes a local container;
 * the result is checked and then moved into the caller's variable, so a failed read leaves that
 * variable as it was. Overloads on optional or Nullable accept null, while the plain ones report
 * UNEXPECTED_NULL and mostly build on the nullable form. Platform results pass through normalize
 * before they are returned, and sizes are checked before being narrowed to int32.
 */
#include "binder_safe/wire.h"

#include <limits>

#include <utils/Unicode.h>

namespace binder_safe {
namespace {

constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Array counts are int32 on the wire.
bool count_fits(size_t count) { return count <= static_cast<size_t>(kMaxInt32); }

// Callback that makes room for the elements. `data` must point to an optional vector of exactly
// this T, because the cast cannot check it. A negative length means a null array and leaves the
// optional empty, while 0 gives an empty vector that is present.
template <typename T>
bool allocate_vector(void* data, int32_t length, T** buffer) {
  auto* out = static_cast<std::optional<std::vector<T>>*>(data);
  if (length < 0) {
    out->reset();
    return true;
  }
  // The platform has checked the count against the bytes that remain.
  out->emplace(static_cast<size_t>(length));
  *buffer = (*out)->data();
  return true;
}

// Null travels as length -1, which keeps it distinct from an empty vector with length 0. The count
// is checked before the cast, since a larger size_t would not fit in int32.
template <typename T, typename W>
status_t write_vector(Parcel& p, const std::optional<std::vector<T>>& v, W writer) {
  if (!v) return normalize(writer(p.get(), nullptr, -1));
  if (!count_fits(v->size())) return BAD_VALUE;
  return normalize(writer(p.get(), v->data(), static_cast<int32_t>(v->size())));
}

// Reads into a local first, so an error partway through the elements leaves `v` untouched.
template <typename T, typename R>
status_t read_vector(const Parcel& p, std::optional<std::vector<T>>& v, R reader) {
  std::optional<std::vector<T>> fresh;
  if (status_t st = normalize(reader(p.get(), &fresh, &allocate_vector<T>)); st != OK) return st;
  v = std::move(fresh);
  return OK;
}

// Reads through the nullable overload, so a null array can be told from an empty one and refused.
template <typename T>
status_t read_nonnull(const Parcel& p, std::vector<T>& v) {
  std::optional<std::vector<T>> fresh;
  if (status_t st = read(p, fresh); st != OK) return st;
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(*fresh);
  return OK;
}

// Callback for one string. A negative length is null; otherwise the string is sized to hold the
// NUL as well, and finish_string must drop it later. "ab" arrives with length 3 and an empty
// string with length 1.
bool allocate_string(void* data, int32_t length, char** buffer) {
  auto* out = static_cast<std::optional<std::string>*>(data);
  if (length < 0) {
    out->reset();
    return true;
  }
  // `length` leaves room for the NUL the platform writes.
  out->emplace(static_cast<size_t>(length), '\0');
  *buffer = (*out)->data();
  return true;
}

// Elements are optional so that a null string inside the array stays visible until the read that
// owns this can refuse it.
struct StringArray {
  std::optional<std::vector<std::optional<std::string>>> items;
};

// Runs before allocate_string_element, which indexes into the vector created here.
bool allocate_string_array(void* data, int32_t length) {
  auto* out = static_cast<StringArray*>(data);
  if (length < 0) {
    out->items.reset();
  } else {
    out->items.emplace(static_cast<size_t>(length));
  }
  return true;
}

// Passes the slot at `index` to allocate_string, so a null element becomes an empty optional and
// the NUL rule is the same as for a single string.
bool allocate_string_element(void* data, size_t index, int32_t length, char** buffer) {
  return allocate_string(&(*static_cast<StringArray*>(data)->items)[index], length, buffer);
}

// Lends the platform a pointer into the caller's vector, so that vector must stay unchanged until
// the array write returns. The length leaves out the NUL.
const char* string_element(const void* data, size_t index, int32_t* length) {
  const std::string& s = (*static_cast<const std::vector<std::string>*>(data))[index];
  *length = static_cast<int32_t>(s.size());
  return s.data();
}

// Drops the NUL the platform stored and checks the text.
status_t finish_string(std::string& s) {
  // "ab" comes in as three bytes and leaves as two. The check for empty matters because pop_back
  // on an empty string is undefined. The text is validated afterwards, without the NUL.
  if (!s.empty()) s.pop_back();
  return korvane::unicode::IsValidUtf8(s) ? OK : BAD_VALUE;
}

// The element type selects the non-null overload, so one missing descriptor fails the write with
// UNEXPECTED_NULL.
binder_status_t write_fd_element(KParcel* parcel, const void* data, size_t index) {
  Parcel p(parcel);
  return write(p, (*static_cast<const std::vector<ParcelFileDescriptor>*>(data))[index]);
}

bool allocate_fds(void* data, int32_t count) {
  auto* out = static_cast<std::optional<std::vector<ParcelFileDescriptor>>*>(data);
  if (count < 0) {
    out->reset();
  } else {
    out->emplace(static_cast<size_t>(count));  // every slot holds -1
  }
  return true;
}

// Fills a slot made by allocate_fds. This also selects the non-null overload, so a null element
// fails the read.
binder_status_t read_fd_element(const KParcel* parcel, void* data, size_t index) {
  auto* out = static_cast<std::optional<std::vector<ParcelFileDescriptor>>*>(data);
  return read(Parcel(parcel), (**out)[index]);
}

}  // namespace

// ---- Strings.

status_t write(Parcel& p, const std::string& v) {
  if (!count_fits(v.size())) return BAD_VALUE;
  return normalize(KParcel_writeString(p.get(), v.data(), static_cast<int32_t>(v.size())));
}

status_t write(Parcel& p, const std::optional<std::string>& v) {
  // Null is sent as length -1, unlike an empty string, which is sent with length 0.
  if (!v) return normalize(KParcel_writeString(p.get(), nullptr, -1));
  return write(p, *v);
}

// A null string is a valid result and skips finish_string. Malformed UTF-8 gives BAD_VALUE and
// leaves `v` unchanged.
status_t read(const Parcel& p, std::optional<std::string>& v) {
  std::optional<std::string> fresh;
  if (status_t st = normalize(KParcel_readString(p.get(), &fresh, &allocate_string)); st != OK) {
    return st;
  }
  if (fresh) {
    if (status_t st = finish_string(*fresh); st != OK) return st;
  }
  v = std::move(fresh);
  return OK;
}

status_t read(const Parcel& p, std::string& v) {
  std::optional<std::string> fresh;
  if (status_t st = read(p, fresh); st != OK) return st;
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(*fresh);
  return OK;
}

// ---- Primitive and string arrays.

#define BINDER_SAFE_ARRAY(T, Name)                                                     \
  status_t write(Parcel& p, const std::optional<std::vector<T>>& v) {                  \
    return write_vector(p, v, &KParcel_write##Name##Array);                            \
  }                                                                                    \
  status_t read(const Parcel& p, std::optional<std::vector<T>>& v) {                   \
    return read_vector(p, v, &KParcel_read##Name##Array);                              \
  }                                                                                    \
  status_t write(Parcel& p, const std::vector<T>& v) {                                 \
    if (!count_fits(v.size())) return BAD_VALUE;                                       \
    return normalize(KParcel_write##Name##Array(p.get(), v.data(),                     \
                                                static_cast<int32_t>(v.size())));      \
  }                                                                                    \
  status_t read(const Parcel& p, std::vector<T>& v) { return read_nonnull(p, v); }

// Each line defines four overloads: write and read for an optional vector, and the same for a
// plain one. BINDER_SAFE_ARRAY(int32_t, Int32), for example, calls KParcel_writeInt32Array and
// KParcel_readInt32Array, so a new element type needs a platform pair with matching names. The
// plain write repeats the count check because it does not go through write_vector.
BINDER_SAFE_ARRAY(int32_t, Int32)
BINDER_SAFE_ARRAY(int64_t, Int64)
BINDER_SAFE_ARRAY(float, Float)
BINDER_SAFE_ARRAY(double, Double)
BINDER_SAFE_ARRAY(int8_t, Byte)
BINDER_SAFE_ARRAY(char16_t, Char)
#undef BINDER_SAFE_ARRAY

status_t write(Parcel& p, const std::vector<std::string>& v) {
  if (!count_fits(v.size())) return BAD_VALUE;
  // The vector itself is passed as `data`, and string_element casts it back to this exact type for
  // each index.
  return normalize(KParcel_writeStringArray(p.get(), &v, static_cast<int32_t>(v.size()),
                                            &string_element));
}

status_t read(const Parcel& p, std::vector<std::string>& v) {
  StringArray fresh;
  if (status_t st = normalize(KParcel_readStringArray(p.get(), &fresh, &allocate_string_array,
                                                      &allocate_string_element));
      st != OK) {
    return st;
  }
  if (!fresh.items) return UNEXPECTED_NULL;
  // Elements are checked and collected in a second vector, so a null or malformed one found late
  // does not leave `v` half replaced.
  std::vector<std::string> out;
  out.reserve(fresh.items->size());
  for (std::optional<std::string>& item : *fresh.items) {
    if (!item) return UNEXPECTED_NULL;
    if (status_t st = finish_string(*item); st != OK) return st;
    out.push_back(std::move(*item));
  }
  v = std::move(out);
  return OK;
}

// ---- Descriptors.

status_t write(Parcel& p, const ParcelFileDescriptor& v) {
  // A missing non-null descriptor is refused before anything is written.
  if (!v.ok()) return UNEXPECTED_NULL;
  return normalize(KParcel_writeParcelFileDescriptor(p.get(), v.get()));
}

status_t write(Parcel& p, const std::optional<ParcelFileDescriptor>& v) {
  // An absent optional and a present one that holds no open descriptor are both written as null,
  // with -1.
  if (!v || !v->ok()) return normalize(KParcel_writeParcelFileDescriptor(p.get(), -1));
  return write(p, *v);
}

status_t read(const Parcel& p, std::optional<ParcelFileDescriptor>& v) {
  int fd = -1;
  if (status_t st = normalize(KParcel_readParcelFileDescriptor(p.get(), &fd)); st != OK) return st;
  if (fd < 0) {
    v.reset();
  } else {
    // From here unique_fd owns the descriptor, so it is closed even if the caller drops the
    // result.
    v.emplace(korvane::base::unique_fd(fd));
  }
  return OK;
}

status_t read(const Parcel& p, ParcelFileDescriptor& v) {
  std::optional<ParcelFileDescriptor> fresh;
  if (status_t st = read(p, fresh); st != OK) return st;
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(*fresh);
  return OK;
}

status_t write(Parcel& p, const std::vector<ParcelFileDescriptor>& v) {
  // Elements go out one at a time through write_fd_element. A missing one is found only when its
  // turn comes, after earlier elements may have been written.
  return write_parcelable_array(p, &v, v.size(), &write_fd_element);
}

status_t read(const Parcel& p, std::vector<ParcelFileDescriptor>& v) {
  std::optional<std::vector<ParcelFileDescriptor>> fresh;
  if (status_t st = read_parcelable_array(p, &fresh, &allocate_fds, &read_fd_element); st != OK) {
    return st;  // `fresh` closes what it received
  }
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(*fresh);  // closes the old descriptors
  return OK;
}

// ---- Binders.

status_t write(Parcel& p, Nullable<const SpIBinder> v) {
  return normalize(KParcel_writeStrongBinder(p.get(), v.value.get()));
}

status_t write(Parcel& p, Nullable<SpIBinder> v) {
  return normalize(KParcel_writeStrongBinder(p.get(), v.value.get()));
}

status_t write(Parcel& p, const SpIBinder& v) {
  if (!v) return UNEXPECTED_NULL;
  return write(p, Nullable<const SpIBinder>{v});
}

// `v` is passed by value but its `value` refers to the caller's variable, so the assignment
// reaches the caller. adopt takes over the reference that the platform handed out, and a null
// binder is a valid result.
status_t read(const Parcel& p, Nullable<SpIBinder> v) {
  KIBinder* binder = nullptr;
  if (status_t st = normalize(KParcel_readStrongBinder(p.get(), &binder)); st != OK) return st;
  v.value = SpIBinder::adopt(binder);
  return OK;
}

status_t read(const Parcel& p, SpIBinder& v) {
  SpIBinder fresh;
  // The wrapper refers to `fresh`, so the old `v` survives both a failed read and a null.
  if (status_t st = read(p, Nullable<SpIBinder>{fresh}); st != OK) return st;
  if (!fresh) return UNEXPECTED_NULL;
  v = std::move(fresh);
  return OK;
}

// ---- Persistable bundles.

status_t write(Parcel& p, const PersistableBundle& v) {
  // The marker goes first because the matching read expects a 1 before the bundle's own data.
  if (status_t st = write_marker(p, true); st != OK) return st;
  return normalize(KPersistableBundle_writeToParcel(v.get(), p.get()));
}

status_t read(const Parcel& p, PersistableBundle& v) {
  // Read as a plain int32 so that three cases stay apart: 0 is a null bundle, 1 means that data
  // follows, and anything else is malformed.
  int32_t marker = 0;
  if (status_t st = read(p, marker); st != OK) return st;
  if (marker == 0) return UNEXPECTED_NULL;
  if (marker != 1) return BAD_VALUE;
  KPersistableBundle* bundle = nullptr;
  if (status_t st = normalize(KPersistableBundle_readFromParcel(p.get(), &bundle)); st != OK) {
    return st;
  }
  v = PersistableBundle::adopt(bundle);  // deletes the old bundle
  return OK;
}

// ---- Extension holders carry their own marker.

status_t write(Parcel& p, const ParcelableHolder& v) { return v.write_to_parcel(p); }
status_t read(const Parcel& p, ParcelableHolder& v) { return v.read_from_parcel(p); }

// ---- Markers, structured forms, arrays.

status_t write_parcelable_array(Parcel& p, const void* data, size_t count,
                                KParcel_writeParcelableElement writer) {
  if (!count_fits(count)) return BAD_VALUE;
  return normalize(
      KParcel_writeParcelableArray(p.get(), data, static_cast<int32_t>(count), writer));
}

// `data` is untyped, so the allocator and the reader must both cast it to the type the caller
// really passed. As with descriptors, the allocator creates the slots that the reader then fills
// by index.
status_t read_parcelable_array(const Parcel& p, void* data,
                               KParcel_parcelableArrayAllocator allocator,
                               KParcel_readParcelableElement reader) {
  return normalize(KParcel_readParcelableArray(p.get(), data, allocator, reader));
}

// Gives a value without a declared name its decimal text, so 7 becomes "7" and -1 becomes "-1".
std::string undeclared_enum_text(int64_t value) { return std::to_string(value); }

}  // namespace binder_safe
