/*
 * Keeps values as raw bytes in one heap buffer, with a single position shared by writes and reads.
 * The C functions forward to two templates: Write copies a value in at the position, calling Grow
 * when room runs out, and Read copies one out. Both advance the position, so a caller has to set
 * it back to 0 before reading what it wrote. Position <= size <= capacity holds throughout, which
 * keeps the unsigned subtractions from wrapping.
 */
#include "mini_parcel.h"

#include <stdlib.h>
#include <string.h>

struct MiniParcel {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  mutable size_t position = 0;
};

namespace {

constexpr size_t kMaxSize = size_t{1} << 30;

[[gnu::noinline]] bool Grow(MiniParcel* p, size_t end) {
  if (end > kMaxSize) return false;
  // Doubles, or takes end + 64 when doubling is not enough: a first 4-byte write gives 68, and the
  // next growth, at end 72, gives 136.
  size_t capacity = p->capacity * 2 > end ? p->capacity * 2 : end + 64;
  auto* data = static_cast<uint8_t*>(realloc(p->data, capacity));
  if (data == nullptr) return false;
  p->data = data;
  p->capacity = capacity;
  return true;
}

template <typename T>
int32_t Write(MiniParcel* p, T value) {
  if (p->capacity - p->position < sizeof(T) && !Grow(p, p->position + sizeof(T))) return -1;
  memcpy(p->data + p->position, &value, sizeof(T));
  p->position += sizeof(T);
  // Overwriting earlier bytes leaves size alone; it moves only when the position passes it.
  if (p->position > p->size) p->size = p->position;
  return 0;
}

template <typename T>
int32_t Read(const MiniParcel* p, T* value) {
  if (p->size - p->position < sizeof(T)) return -1;
  memcpy(value, p->data + p->position, sizeof(T));
  p->position += sizeof(T);
  return 0;
}

}  // namespace

extern "C" {

MiniParcel* MiniParcel_create(void) { return new MiniParcel(); }

void MiniParcel_delete(MiniParcel* parcel) {
  if (parcel != nullptr) free(parcel->data);
  delete parcel;
}

// Keeps the buffer and its capacity, so a reused parcel can write again without allocating.
void MiniParcel_reset(MiniParcel* parcel) { parcel->size = parcel->position = 0; }

int32_t MiniParcel_getDataSize(const MiniParcel* parcel) {
  return static_cast<int32_t>(parcel->size);
}

int32_t MiniParcel_getDataPosition(const MiniParcel* parcel) {
  return static_cast<int32_t>(parcel->position);
}

int32_t MiniParcel_setDataPosition(const MiniParcel* parcel, int32_t position) {
  if (position < 0 || static_cast<size_t>(position) > parcel->size) return -1;
  parcel->position = static_cast<size_t>(position);
  return 0;
}

int32_t MiniParcel_writeInt32(MiniParcel* parcel, int32_t value) { return Write(parcel, value); }
int32_t MiniParcel_writeInt64(MiniParcel* parcel, int64_t value) { return Write(parcel, value); }
int32_t MiniParcel_writeFloat(MiniParcel* parcel, float value) { return Write(parcel, value); }
int32_t MiniParcel_readInt32(const MiniParcel* parcel, int32_t* value) {
  return Read(parcel, value);
}
int32_t MiniParcel_readInt64(const MiniParcel* parcel, int64_t* value) {
  return Read(parcel, value);
}
int32_t MiniParcel_readFloat(const MiniParcel* parcel, float* value) {
  return Read(parcel, value);
}

}  // extern "C"
