// A persistable bundle: a map from string keys to typed values that travels
// in parcels.
//
// Wire form (inside the parcel forms of binder_parcel.h): int32 byte length
// of what follows, then int32 entry count, then per entry the key (string),
// an int32 type tag (1 bool, 2 int32, 3 int64, 4 double, 5 string) and the
// value in its parcel form. Keys are unique; entries are written in key
// order, so equal bundles write equal bytes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <korvane/binder_parcel.h>
#include <korvane/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KPersistableBundle KPersistableBundle;

KPersistableBundle* KPersistableBundle_new(void);
KPersistableBundle* KPersistableBundle_dup(const KPersistableBundle* bundle);
void KPersistableBundle_delete(KPersistableBundle* bundle);
bool KPersistableBundle_isEqual(const KPersistableBundle* lhs, const KPersistableBundle* rhs);
int32_t KPersistableBundle_size(const KPersistableBundle* bundle);
// Removes `key`; false when it was not there.
bool KPersistableBundle_erase(KPersistableBundle* bundle, const char* key);

binder_status_t KPersistableBundle_writeToParcel(const KPersistableBundle* bundle, KParcel* parcel);
// A new bundle in `*outBundle` (the caller deletes it); on failure
// `*outBundle` is untouched.
binder_status_t KPersistableBundle_readFromParcel(const KParcel* parcel,
                                                  KPersistableBundle** outBundle);

// Put replaces any value of the key, whatever its type.
void KPersistableBundle_putBoolean(KPersistableBundle* bundle, const char* key, bool value);
void KPersistableBundle_putInt(KPersistableBundle* bundle, const char* key, int32_t value);
void KPersistableBundle_putLong(KPersistableBundle* bundle, const char* key, int64_t value);
void KPersistableBundle_putDouble(KPersistableBundle* bundle, const char* key, double value);
void KPersistableBundle_putString(KPersistableBundle* bundle, const char* key, const char* value);
// Get is false when the key is missing or holds another type. A string stays
// valid until the bundle changes.
bool KPersistableBundle_getBoolean(const KPersistableBundle* bundle, const char* key, bool* value);
bool KPersistableBundle_getInt(const KPersistableBundle* bundle, const char* key, int32_t* value);
bool KPersistableBundle_getLong(const KPersistableBundle* bundle, const char* key, int64_t* value);
bool KPersistableBundle_getDouble(const KPersistableBundle* bundle, const char* key, double* value);
bool KPersistableBundle_getString(const KPersistableBundle* bundle, const char* key,
                                  const char** value);

#ifdef __cplusplus
}  // extern "C"
#endif
