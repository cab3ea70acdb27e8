// Persistable bundles and their parcel form (see persistable_bundle.h).
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <variant>

#include <korvane/persistable_bundle.h>

#include "parcel_internal.h"

// Holds string keys mapped to values of five types and converts the whole map to and from a
// length-prefixed run of parcel data. Callers fill and query a bundle through the C functions at
// the end, which funnel into the Put and Get templates, so the variant alternative held in the map
// decides what type an entry has. Writing walks the map in key order and emits key, tag and value
// for each entry; reading rebuilds a fresh bundle and hands it over only once everything has been
// checked. The order of the Value alternatives is part of the wire format, because tags are
// computed from it.
struct KPersistableBundle {
  using Value = std::variant<bool, int32_t, int64_t, double, std::string>;
  std::map<std::string, Value> entries;
};

namespace {

// Wire tags, in the order of the Value alternatives plus one.
enum Tag : int32_t { kBool = 1, kInt = 2, kLong = 3, kDouble = 4, kString = 5 };

// Smallest entry: a key, a tag and a 4-byte value.
constexpr int32_t kMinEntrySize = 12;

binder_status_t WriteStr(KParcel* p, const std::string& s) {
  return korvane::binder::WriteString(p, s.data(), static_cast<int32_t>(s.size()));
}

// Null keys and values are malformed here.
binder_status_t ReadStr(const KParcel* p, std::string* s) {
  bool is_null = false;
  binder_status_t status = korvane::binder::ReadStdString(p, s, &is_null);
  return status == STATUS_OK && is_null ? STATUS_BAD_VALUE : status;
}

binder_status_t WriteEntry(KParcel* p, const std::string& key, const KPersistableBundle::Value& v) {
  binder_status_t status = WriteStr(p, key);
  if (status != STATUS_OK) return status;
  // The tag is the variant index plus one, so an int32_t (index 1) goes out as 2, which is kInt.
  // Reordering the alternatives, or inserting one before the end, would change the tags and break
  // ReadValue.
  status = KParcel_writeInt32(p, static_cast<int32_t>(v.index()) + 1);
  if (status != STATUS_OK) return status;
  switch (v.index()) {
    case 0: return KParcel_writeBool(p, std::get<bool>(v));
    case 1: return KParcel_writeInt32(p, std::get<int32_t>(v));
    case 2: return KParcel_writeInt64(p, std::get<int64_t>(v));
    case 3: return KParcel_writeDouble(p, std::get<double>(v));
    default: return WriteStr(p, std::get<std::string>(v));
  }
}

binder_status_t ReadValue(const KParcel* p, int32_t tag, KPersistableBundle::Value* v) {
  binder_status_t status;
  switch (tag) {
    case kBool: {
      bool b;
      status = KParcel_readBool(p, &b);
      *v = b;
      return status;
    }
    case kInt: {
      int32_t i;
      status = KParcel_readInt32(p, &i);
      *v = i;
      return status;
    }
    case kLong: {
      int64_t l;
      status = KParcel_readInt64(p, &l);
      *v = l;
      return status;
    }
    case kDouble: {
      double d;
      status = KParcel_readDouble(p, &d);
      *v = d;
      return status;
    }
    case kString: {
      std::string s;
      status = ReadStr(p, &s);
      *v = std::move(s);
      return status;
    }
    // The entry stores no size for its value, so an unknown tag leaves no way to find the next
    // entry and the whole read fails.
    default:
      return STATUS_BAD_VALUE;
  }
}

// T comes from the type of `out` and must match the stored alternative exactly: a value put as an
// int is not found when asked for as a long. On failure `*out` is left untouched.
template <typename T>
bool Get(const KPersistableBundle* b, const char* key, T* out) {
  if (b == nullptr || key == nullptr || out == nullptr) return false;
  auto it = b->entries.find(key);
  if (it == b->entries.end() || !std::holds_alternative<T>(it->second)) return false;
  *out = std::get<T>(it->second);
  return true;
}

template <typename T>
void Put(KPersistableBundle* b, const char* key, T value) {
  if (b == nullptr || key == nullptr) return;
  // Assigning through the map replaces an earlier value under the same key, even one of another
  // type.
  b->entries[key] = std::move(value);
}

}  // namespace

extern "C" {

KPersistableBundle* KPersistableBundle_new(void) { return new KPersistableBundle(); }

KPersistableBundle* KPersistableBundle_dup(const KPersistableBundle* bundle) {
  return bundle != nullptr ? new KPersistableBundle(*bundle) : nullptr;
}

void KPersistableBundle_delete(KPersistableBundle* bundle) { delete bundle; }

bool KPersistableBundle_isEqual(const KPersistableBundle* lhs, const KPersistableBundle* rhs) {
  if (lhs == nullptr || rhs == nullptr) return lhs == rhs;
  // Doubles compare by ==, so a bundle holding a NaN is not equal even to its own copy.
  return lhs->entries == rhs->entries;
}

int32_t KPersistableBundle_size(const KPersistableBundle* bundle) {
  return static_cast<int32_t>(bundle->entries.size());
}

bool KPersistableBundle_erase(KPersistableBundle* bundle, const char* key) {
  return bundle != nullptr && key != nullptr && bundle->entries.erase(key) != 0;
}

binder_status_t KPersistableBundle_writeToParcel(const KPersistableBundle* bundle,
                                                 KParcel* parcel) {
  if (bundle == nullptr || parcel == nullptr) return STATUS_UNEXPECTED_NULL;
  // The length isn't known until the entries are written, so a zero holds its place here and is
  // patched afterwards.
  int32_t length_at = KParcel_getDataPosition(parcel);
  binder_status_t status = KParcel_writeInt32(parcel, 0);
  if (status == STATUS_OK) {
    status = KParcel_writeInt32(parcel, static_cast<int32_t>(bundle->entries.size()));
  }
  for (auto it = bundle->entries.begin(); status == STATUS_OK && it != bundle->entries.end(); ++it) {
    status = WriteEntry(parcel, it->first, it->second);
  }
  if (status != STATUS_OK) return status;
  int32_t end = KParcel_getDataPosition(parcel);
  KParcel_setDataPosition(parcel, length_at);
  // The length counts everything after its own word, including the entry count. An empty bundle
  // starting at 0 ends at 8 and stores 8 - 0 - 4 = 4, the smallest length the reader accepts.
  KParcel_writeInt32(parcel, end - length_at - 4);
  // Moves back past the entries; otherwise the caller's next write would land on the entry count.
  KParcel_setDataPosition(parcel, end);
  return STATUS_OK;
}

binder_status_t KPersistableBundle_readFromParcel(const KParcel* parcel,
                                                  KPersistableBundle** out_bundle) {
  if (parcel == nullptr || out_bundle == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t length;
  binder_status_t status = KParcel_readInt32(parcel, &length);
  if (status != STATUS_OK) return status;
  if (length < 4) return STATUS_BAD_VALUE;
  int32_t start = KParcel_getDataPosition(parcel);
  // Comparing against the remaining bytes, before adding, keeps start + length from overflowing on
  // a huge length.
  if (length > KParcel_getDataSize(parcel) - start) return STATUS_NOT_ENOUGH_DATA;
  int32_t end = start + length;
  int32_t count;
  status = KParcel_readInt32(parcel, &count);
  if (status != STATUS_OK) return status;
  // Bounds the count by what the length could hold: a length of 28 leaves 24 bytes after the
  // count, so at most 2 entries.
  if (count < 0 || count > (length - 4) / kMinEntrySize) return STATUS_BAD_VALUE;
  auto bundle = std::make_unique<KPersistableBundle>();
  for (int32_t i = 0; i < count; ++i) {
    std::string key;
    int32_t tag;
    KPersistableBundle::Value value;
    status = ReadStr(parcel, &key);
    if (status == STATUS_OK) status = KParcel_readInt32(parcel, &tag);
    if (status == STATUS_OK) status = ReadValue(parcel, tag, &value);
    if (status != STATUS_OK) return status;
    // The parcel may hold more data after this bundle, so an entry can read successfully and still
    // run past the bundle's own end.
    if (KParcel_getDataPosition(parcel) > end) return STATUS_BAD_VALUE;
    // A repeated key is rejected here, unlike in Put, where the later value wins.
    if (!bundle->entries.emplace(std::move(key), std::move(value)).second) return STATUS_BAD_VALUE;
  }
  // The entries must fill the stated length exactly, so leftover bytes are an error too.
  if (KParcel_getDataPosition(parcel) != end) return STATUS_BAD_VALUE;
  *out_bundle = bundle.release();
  return STATUS_OK;
}

void KPersistableBundle_putBoolean(KPersistableBundle* b, const char* k, bool v) { Put(b, k, v); }
void KPersistableBundle_putInt(KPersistableBundle* b, const char* k, int32_t v) { Put(b, k, v); }
void KPersistableBundle_putLong(KPersistableBundle* b, const char* k, int64_t v) { Put(b, k, v); }
void KPersistableBundle_putDouble(KPersistableBundle* b, const char* k, double v) { Put(b, k, v); }

void KPersistableBundle_putString(KPersistableBundle* b, const char* k, const char* v) {
  if (v != nullptr) Put(b, k, std::string(v));
}

bool KPersistableBundle_getBoolean(const KPersistableBundle* b, const char* k, bool* v) {
  return Get(b, k, v);
}
bool KPersistableBundle_getInt(const KPersistableBundle* b, const char* k, int32_t* v) {
  return Get(b, k, v);
}
bool KPersistableBundle_getLong(const KPersistableBundle* b, const char* k, int64_t* v) {
  return Get(b, k, v);
}
bool KPersistableBundle_getDouble(const KPersistableBundle* b, const char* k, double* v) {
  return Get(b, k, v);
}

// The returned pointer refers to the bundle's own string and isn't a copy. It must not be used
// after that entry is replaced or erased, or the bundle is deleted.
bool KPersistableBundle_getString(const KPersistableBundle* b, const char* k, const char** v) {
  if (b == nullptr || k == nullptr || v == nullptr) return false;
  auto it = b->entries.find(k);
  if (it == b->entries.end() || !std::holds_alternative<std::string>(it->second)) return false;
  *v = std::get<std::string>(it->second).c_str();
  return true;
}

}  // extern "C"
