// A yardstick for parcel benchmarks: the least a parcel C API of the
// platform's shape can cost. One growable buffer and a position behind C
// functions in a shared library of their own (so every call goes through
// the PLT, as calls into the binder library do), writes that grow the
// buffer, reads checked against the bytes that remain. Returns 0 or -1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MiniParcel MiniParcel;

MiniParcel* MiniParcel_create(void);
void MiniParcel_delete(MiniParcel* parcel);
void MiniParcel_reset(MiniParcel* parcel);
int32_t MiniParcel_getDataSize(const MiniParcel* parcel);
int32_t MiniParcel_getDataPosition(const MiniParcel* parcel);
// 0..data size only.
int32_t MiniParcel_setDataPosition(const MiniParcel* parcel, int32_t position);
int32_t MiniParcel_writeInt32(MiniParcel* parcel, int32_t value);
int32_t MiniParcel_writeInt64(MiniParcel* parcel, int64_t value);
int32_t MiniParcel_writeFloat(MiniParcel* parcel, float value);
int32_t MiniParcel_readInt32(const MiniParcel* parcel, int32_t* value);
int32_t MiniParcel_readInt64(const MiniParcel* parcel, int64_t* value);
int32_t MiniParcel_readFloat(const MiniParcel* parcel, float* value);

#ifdef __cplusplus
}
#endif
