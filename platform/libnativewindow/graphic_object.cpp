// One implementation behind graphics buffers and native windows: both are a
// reference-counted image in a sealed memfd with a description and an id,
// and both travel as a kind word, their description and the memfd.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <cutils/kshmem.h>
#include <korvane/hardware_buffer.h>
#include <korvane/native_window.h>

namespace {

// The kind word comes first in a parcel, and Read refuses any other kind, so a window cannot be
// unpacked as a buffer or the reverse.
constexpr int32_t kBufferKind = 0x48574246;  // 'HWBF'
constexpr int32_t kWindowKind = 0x4e57494e;  // 'NWIN'
// 268435456 bytes, which is exactly one 8192 by 8192 image at 4 bytes per pixel.
constexpr uint64_t kMaxBytes = 256ull << 20;

// Bytes per pixel of the formats this host knows; 0 for any other.
uint32_t PixelBytes(uint32_t format) {
  switch (format) {
    case KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM:
    case KHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM:
      return 4;
    case KHARDWAREBUFFER_FORMAT_R8G8B8_UNORM:
      return 3;
    case KHARDWAREBUFFER_FORMAT_R5G6B5_UNORM:
      return 2;
    case KHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case KHARDWAREBUFFER_FORMAT_BLOB:
      return 1;
    default:
      return 0;
  }
}

// The byte size a description needs, or 0 when it describes no valid image.
uint64_t ImageBytes(const KHardwareBuffer_Desc& d) {
  const uint32_t bpp = PixelBytes(d.format);
  // Zero is the "invalid" result, so empty extents are refused here. Stride counts pixels, not
  // bytes, and a row must hold at least width of them.
  if (bpp == 0 || d.width == 0 || d.height == 0 || d.layers == 0 || d.stride < d.width) return 0;
  // A blob is a flat run of bytes: its width is the length, and height and layers must be 1.
  if (d.format == KHARDWAREBUFFER_FORMAT_BLOB && (d.height != 1 || d.layers != 1)) return 0;
  if (d.width > kMaxBytes || d.height > kMaxBytes || d.layers > kMaxBytes || d.stride > kMaxBytes) {
    return 0;
  }
  const uint64_t bytes = uint64_t{d.stride} * d.height * d.layers * bpp;  // < 2^40 * 8: no overflow
  return bytes <= kMaxBytes ? bytes : 0;
}

uint64_t NewId() {
  static std::atomic<uint32_t> counter{0};
  // The process id fills the high half and the counter the low half. fetch_add returns the old
  // value, so the + 1 makes the first id in process 1234 equal to (1234 << 32) | 1.
  return (uint64_t{static_cast<uint32_t>(getpid())} << 32) | (counter.fetch_add(1) + 1);
}

}  // namespace

struct GraphicObject {
  // The creator owns the first reference; Allocate and Read hand it to their caller.
  std::atomic<int32_t> refs{1};
  KHardwareBuffer_Desc desc{};
  uint64_t id = 0;
  int fd = -1;
  // Guards mapping while KHardwareBuffer_lock creates it.
  std::mutex lock;
  // Made on the first lock and kept until the object is destroyed.
  void* mapping = nullptr;
  // Size of the region, used both to map it and to unmap it.
  size_t bytes = 0;

  ~GraphicObject() {
    if (mapping != nullptr) munmap(mapping, bytes);
    if (fd >= 0) close(fd);
  }
  // Relaxed is enough, since the caller must already hold a reference that keeps the object alive.
  void Acquire() { refs.fetch_add(1, std::memory_order_relaxed); }
  // The release half publishes this thread's writes, and the acquire half lets whichever thread
  // drops the last reference see them before destruction.
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// Two distinct types over the same state, so the compiler keeps buffer and window handles apart
// while Allocate, Write and Read serve both.
struct KHardwareBuffer : GraphicObject {};
struct KNativeWindow : GraphicObject {};

namespace {

template <typename T>
int Allocate(KHardwareBuffer_Desc desc, T** out) {
  if (out == nullptr) return -EINVAL;
  // A stride passed by the caller is ignored; rows are packed. A 100 by 50 image at 4 bytes per
  // pixel and one layer needs 20000 bytes.
  desc.stride = desc.width;
  const uint64_t bytes = ImageBytes(desc);
  if (bytes == 0) return -EINVAL;
  const int fd = kshmem_create_region("graphic-buffer", static_cast<size_t>(bytes));
  if (fd < 0) return -errno;
  T* obj = new T();
  obj->desc = desc;
  // Reserved fields are cleared, so whatever the caller left in them does not show up in a later
  // describe.
  obj->desc.rfu0 = 0;
  obj->desc.rfu1 = 0;
  obj->id = NewId();
  obj->fd = fd;
  obj->bytes = static_cast<size_t>(bytes);
  *out = obj;
  return 0;
}

// The field order here must match Read: kind, width, height, layers (buffers), format, usage and
// stride (buffers), id, descriptor. Once a write fails the remaining ones are skipped, and the
// first error is returned.
binder_status_t Write(const GraphicObject* obj, int32_t kind, KParcel* p) {
  if (obj == nullptr || p == nullptr) return STATUS_UNEXPECTED_NULL;
  const KHardwareBuffer_Desc& d = obj->desc;
  binder_status_t st = KParcel_writeInt32(p, kind);
  if (st == STATUS_OK) st = KParcel_writeInt32(p, static_cast<int32_t>(d.width));
  if (st == STATUS_OK) st = KParcel_writeInt32(p, static_cast<int32_t>(d.height));
  if (kind == kBufferKind && st == STATUS_OK) st = KParcel_writeInt32(p, static_cast<int32_t>(d.layers));
  if (st == STATUS_OK) st = KParcel_writeInt32(p, static_cast<int32_t>(d.format));
  if (kind == kBufferKind) {
    if (st == STATUS_OK) st = KParcel_writeInt64(p, static_cast<int64_t>(d.usage));
    if (st == STATUS_OK) st = KParcel_writeInt32(p, static_cast<int32_t>(d.stride));
  }
  // The id travels with the image, so the receiver's object reports the same id as the sender's.
  if (st == STATUS_OK) st = KParcel_writeInt64(p, static_cast<int64_t>(obj->id));
  if (st == STATUS_OK) st = KParcel_writeParcelFileDescriptor(p, obj->fd);
  return st;
}

// Keeps the bits and changes the sign: a width sent as -1 becomes 4294967295, which ImageBytes
// then refuses.
binder_status_t ReadU32(const KParcel* p, uint32_t* v) {
  int32_t raw = 0;
  binder_status_t st = KParcel_readInt32(p, &raw);
  *v = static_cast<uint32_t>(raw);
  return st;
}

template <typename T>
binder_status_t Read(const KParcel* p, int32_t kind, T** out) {
  if (p == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
  int32_t found = 0;
  binder_status_t st = KParcel_readInt32(p, &found);
  if (st != STATUS_OK) return st;
  // Checked before any other field, because the layout that follows depends on the kind.
  if (found != kind) return STATUS_BAD_VALUE;
  KHardwareBuffer_Desc d{};
  // Window parcels carry no layer count; a buffer parcel overwrites this value.
  d.layers = 1;
  int64_t usage = 0, id = 0;
  st = ReadU32(p, &d.width);
  if (st == STATUS_OK) st = ReadU32(p, &d.height);
  if (kind == kBufferKind && st == STATUS_OK) st = ReadU32(p, &d.layers);
  if (st == STATUS_OK) st = ReadU32(p, &d.format);
  if (kind == kBufferKind) {
    if (st == STATUS_OK) st = KParcel_readInt64(p, &usage);
    if (st == STATUS_OK) st = ReadU32(p, &d.stride);
  } else {
    // Window parcels carry no stride either, so it is rebuilt by the rule Allocate uses.
    d.stride = d.width;
  }
  if (st == STATUS_OK) st = KParcel_readInt64(p, &id);
  int fd = -1;
  // The descriptor is read last, so a failure in an earlier field leaves none to close.
  if (st == STATUS_OK) st = KParcel_readParcelFileDescriptor(p, &fd);
  if (st != STATUS_OK) return st;
  d.usage = static_cast<uint64_t>(usage);
  // The size is worked out afresh from the received fields, then compared with the real region
  // below.
  const uint64_t bytes = ImageBytes(d);
  // The memory must be a sealed region of exactly the described size, or a
  // reader that maps it could be handed fewer bytes than it will touch.
  if (fd < 0 || bytes == 0 || kshmem_get_size_region(fd) != bytes) {
    // No object owns the descriptor yet, so it has to be closed here.
    if (fd >= 0) close(fd);
    return STATUS_BAD_VALUE;
  }
  T* obj = new T();
  obj->desc = d;
  // Keeps the sender's id instead of drawing a new one from NewId.
  obj->id = static_cast<uint64_t>(id);
  obj->fd = fd;
  obj->bytes = static_cast<size_t>(bytes);
  *out = obj;
  return STATUS_OK;
}

}  // namespace

extern "C" {

int KHardwareBuffer_allocate(const KHardwareBuffer_Desc* desc, KHardwareBuffer** outBuffer) {
  if (desc == nullptr) return -EINVAL;
  // The description is passed by value, so the caller's copy keeps its own stride;
  // KHardwareBuffer_describe reports the one in use.
  return Allocate(*desc, outBuffer);
}

void KHardwareBuffer_acquire(KHardwareBuffer* buffer) {
  if (buffer != nullptr) buffer->Acquire();
}

void KHardwareBuffer_release(KHardwareBuffer* buffer) {
  if (buffer != nullptr) buffer->Release();
}

void KHardwareBuffer_describe(const KHardwareBuffer* buffer, KHardwareBuffer_Desc* outDesc) {
  // With a null buffer, outDesc is left as it was.
  if (buffer != nullptr && outDesc != nullptr) *outDesc = buffer->desc;
}

int KHardwareBuffer_getId(const KHardwareBuffer* buffer, uint64_t* outId) {
  if (buffer == nullptr || outId == nullptr) return -EINVAL;
  *outId = buffer->id;
  return 0;
}

int KHardwareBuffer_lock(KHardwareBuffer* buffer, uint64_t, int32_t fence, const void*,
                         void** outVirtualAddress) {
  // Waiting on a fence is not supported, so -1 is the one accepted value. The usage and rectangle
  // arguments are ignored: the whole image is mapped, readable and writable.
  if (buffer == nullptr || outVirtualAddress == nullptr || fence != -1) return -EINVAL;
  // Without this guard, two threads locking for the first time could both map the region, and one
  // mapping would be lost.
  std::lock_guard<std::mutex> guard(buffer->lock);
  if (buffer->mapping == nullptr) {
    void* m = mmap(nullptr, buffer->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd, 0);
    // mapping stays null on failure, so a later lock tries again.
    if (m == MAP_FAILED) return -errno;
    buffer->mapping = m;
  }
  *outVirtualAddress = buffer->mapping;
  return 0;
}

int KHardwareBuffer_unlock(KHardwareBuffer* buffer, int32_t* fence) {
  if (buffer == nullptr) return -EINVAL;
  if (fence != nullptr) *fence = -1;  // CPU access is coherent: nothing to wait for
  // The mapping stays in place, so a later lock returns the same address without mapping again.
  return 0;
}

binder_status_t KHardwareBuffer_writeToParcel(const KHardwareBuffer* buffer, KParcel* parcel) {
  return Write(buffer, kBufferKind, parcel);
}

binder_status_t KHardwareBuffer_readFromParcel(const KParcel* parcel, KHardwareBuffer** outBuffer) {
  return Read(parcel, kBufferKind, outBuffer);
}

int KNativeWindow_allocate(int32_t width, int32_t height, int32_t format, KNativeWindow** outWindow) {
  // Tested while still signed, because the casts below would turn a negative size into a huge
  // positive one.
  if (width <= 0 || height <= 0) return -EINVAL;
  KHardwareBuffer_Desc d{};
  d.width = static_cast<uint32_t>(width);
  d.height = static_cast<uint32_t>(height);
  // Windows have a single layer, and their usage stays 0 because parcels do not carry it.
  d.layers = 1;
  d.format = static_cast<uint32_t>(format);
  return Allocate(d, outWindow);
}

void KNativeWindow_acquire(KNativeWindow* window) {
  if (window != nullptr) window->Acquire();
}

void KNativeWindow_release(KNativeWindow* window) {
  if (window != nullptr) window->Release();
}

int32_t KNativeWindow_getWidth(KNativeWindow* window) {
  // Accepted widths are at most kMaxBytes, which fits in int32_t, so a negative result can only
  // mean an error.
  return window != nullptr ? static_cast<int32_t>(window->desc.width) : -EINVAL;
}

int32_t KNativeWindow_getHeight(KNativeWindow* window) {
  return window != nullptr ? static_cast<int32_t>(window->desc.height) : -EINVAL;
}

int32_t KNativeWindow_getFormat(KNativeWindow* window) {
  return window != nullptr ? static_cast<int32_t>(window->desc.format) : -EINVAL;
}

uint64_t KNativeWindow_getId(const KNativeWindow* window) {
  // Zero stands for "no window".
  return window != nullptr ? window->id : 0;
}

binder_status_t KNativeWindow_writeToParcel(KNativeWindow* window, KParcel* parcel) {
  return Write(window, kWindowKind, parcel);
}

binder_status_t KNativeWindow_readFromParcel(const KParcel* parcel, KNativeWindow** outWindow) {
  // On success the caller owns one reference, to be dropped with KNativeWindow_release; on failure
  // outWindow is not written.
  return Read(parcel, kWindowKind, outWindow);
}

}  // extern "C"
