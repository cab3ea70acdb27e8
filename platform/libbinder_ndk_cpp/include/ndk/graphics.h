// Graphics buffer and native window members of generated types: one owned
// reference each (released when replaced or destroyed), with their parcel
// forms gated on the platform level that carries them (34).
#pragma once

#include <utility>

#include <korvane/hardware_buffer.h>
#include <korvane/native_window.h>
#include <ndk/interface.h>

namespace ifgen::korvane::hardware {

namespace internal {

// The level from which graphics objects travel in parcels.
inline constexpr int kGraphicsLevel = 34;

// In a parcel a graphics value travels like a parcelable: int32 1, then the
// platform's form (the generic marker rules of parcel_utils.h add and check
// the 1); a nullable member uses 0 for none.
template <typename T, void (*Release)(T*)>
class GraphicRef {
 public:
  GraphicRef() = default;
  // Adopts one reference.
  explicit GraphicRef(T* object) : object_(object) {}
  GraphicRef(GraphicRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GraphicRef& operator=(GraphicRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GraphicRef(const GraphicRef&) = delete;
  GraphicRef& operator=(const GraphicRef&) = delete;
  ~GraphicRef() { reset(); }

  T* get() const { return object_; }
  T* release() { return std::exchange(object_, nullptr); }
  void reset(T* object = nullptr) {
    if (object_ != nullptr) Release(object_);
    object_ = object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 protected:
  T* object_ = nullptr;
};

}  // namespace internal

class HardwareBuffer
    : public internal::GraphicRef<KHardwareBuffer, KHardwareBuffer_release> {
 public:
  using GraphicRef::GraphicRef;
  binder_status_t writeToParcel(KParcel* parcel) const {
    if (object_ == nullptr) return STATUS_BAD_VALUE;
    if (!ndk::platformAtLeast(internal::kGraphicsLevel)) return STATUS_FAILED_TRANSACTION;
    return KHardwareBuffer_writeToParcel(object_, parcel);
  }
  // The held reference goes first, whatever the read then finds.
  binder_status_t readFromParcel(const KParcel* parcel) {
    reset();
    if (!ndk::platformAtLeast(internal::kGraphicsLevel)) return STATUS_FAILED_TRANSACTION;
    KHardwareBuffer* buffer = nullptr;
    binder_status_t st = KHardwareBuffer_readFromParcel(parcel, &buffer);
    if (st == STATUS_OK) {
      reset(buffer);
    } else if (buffer != nullptr) {
      KHardwareBuffer_release(buffer);
    }
    return st;
  }
};

class NativeWindow
    : public internal::GraphicRef<KNativeWindow, KNativeWindow_release> {
 public:
  using GraphicRef::GraphicRef;
  binder_status_t writeToParcel(KParcel* parcel) const {
    if (object_ == nullptr) return STATUS_BAD_VALUE;
    if (!ndk::platformAtLeast(internal::kGraphicsLevel)) return STATUS_INVALID_OPERATION;
    return KNativeWindow_writeToParcel(object_, parcel);
  }
  // The held reference goes first, whatever the read then finds.
  binder_status_t readFromParcel(const KParcel* parcel) {
    reset();
    if (!ndk::platformAtLeast(internal::kGraphicsLevel)) return STATUS_INVALID_OPERATION;
    KNativeWindow* window = nullptr;
    binder_status_t st = KNativeWindow_readFromParcel(parcel, &window);
    if (st == STATUS_OK) {
      reset(window);
    } else if (window != nullptr) {
      KNativeWindow_release(window);
    }
    return st;
  }
};

// The dispatcher's gate for a method whose values can carry graphics
// buffers or native windows: below the level that carries them the call is
// refused before the implementation runs, so it never makes a buffer that
// the reply could not carry.
inline binder_status_t graphicsGate(bool buffers, bool windows) {
  if (ndk::platformAtLeast(internal::kGraphicsLevel)) return STATUS_OK;
  if (buffers) return STATUS_FAILED_TRANSACTION;
  return windows ? STATUS_INVALID_OPERATION : STATUS_OK;
}

}  // namespace ifgen::korvane::hardware
