// Graphics buffers: reference-counted images in shared memory that travel
// through parcels.
//
// A buffer is a sealed memfd of width x height x layers pixels of one
// format, with a 64-bit id unique to the buffer (kept when it travels, so a
// receiver can tell two references to one buffer from two buffers).
//
// Parcel form: int32 kind word 'HWBF', int32 width, int32 height, int32
// layers, int32 format, int64 usage, int32 stride, int64 id, then the memfd
// as a descriptor object. A reader checks every word and the descriptor's
// size against the description before it makes a buffer, so a peer cannot
// hand out a buffer smaller than it claims.
#pragma once

#include <stdint.h>

#include <korvane/binder_parcel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KHardwareBuffer KHardwareBuffer;

enum {
  KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM = 1,
  KHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM = 2,
  KHARDWAREBUFFER_FORMAT_R8G8B8_UNORM = 3,
  KHARDWAREBUFFER_FORMAT_R5G6B5_UNORM = 4,
  KHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT = 0x16,
  KHARDWAREBUFFER_FORMAT_BLOB = 0x21,
};

enum {
  KHARDWAREBUFFER_USAGE_CPU_READ_OFTEN = 3ULL,
  KHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN = 3ULL << 4,
};

typedef struct KHardwareBuffer_Desc {
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  uint32_t format;
  uint64_t usage;
  uint32_t stride;  // in pixels; set by allocate and describe
  uint32_t rfu0;
  uint64_t rfu1;
} KHardwareBuffer_Desc;

// Allocates a zero-filled buffer with one reference. 0, or -EINVAL for a
// description without pixels, with an unknown format or larger than 256 MiB
// (a BLOB buffer has height 1 and layers 1), or another negative errno.
int KHardwareBuffer_allocate(const KHardwareBuffer_Desc* desc, KHardwareBuffer** outBuffer);
void KHardwareBuffer_acquire(KHardwareBuffer* buffer);
// Drops one reference; the last one unmaps and closes the memory.
void KHardwareBuffer_release(KHardwareBuffer* buffer);
void KHardwareBuffer_describe(const KHardwareBuffer* buffer, KHardwareBuffer_Desc* outDesc);
int KHardwareBuffer_getId(const KHardwareBuffer* buffer, uint64_t* outId);
// Maps the pixels for the CPU (fence must be -1, rect is ignored: the whole
// buffer is mapped). 0 or a negative errno.
int KHardwareBuffer_lock(KHardwareBuffer* buffer, uint64_t usage, int32_t fence, const void* rect,
                         void** outVirtualAddress);
int KHardwareBuffer_unlock(KHardwareBuffer* buffer, int32_t* fence);

binder_status_t KHardwareBuffer_writeToParcel(const KHardwareBuffer* buffer, KParcel* parcel);
// A new buffer with one reference that the caller owns.
binder_status_t KHardwareBuffer_readFromParcel(const KParcel* parcel, KHardwareBuffer** outBuffer);

#ifdef __cplusplus
}  // extern "C"
#endif
