// Native windows: reference-counted surfaces that travel through parcels.
//
// On this host a window is a single-image surface in a sealed memfd (the
// stand-in for a buffer queue) with a width, a height, a pixel format and a
// 64-bit id that stays with the window when it travels.
//
// Parcel form: int32 kind word 'NWIN', int32 width, int32 height, int32
// format, int64 id, then the memfd as a descriptor object; the reader checks
// them as the graphics buffer reader does (hardware_buffer.h), and a buffer's
// form is never read as a window.
#pragma once

#include <stdint.h>

#include <korvane/binder_parcel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KNativeWindow KNativeWindow;

// The stand-in's way to make a window (on a device they come from the
// compositor): 0 and a window with one reference, or a negative errno; the
// format is one of KHARDWAREBUFFER_FORMAT_*.
int KNativeWindow_allocate(int32_t width, int32_t height, int32_t format, KNativeWindow** outWindow);
void KNativeWindow_acquire(KNativeWindow* window);
void KNativeWindow_release(KNativeWindow* window);
int32_t KNativeWindow_getWidth(KNativeWindow* window);
int32_t KNativeWindow_getHeight(KNativeWindow* window);
int32_t KNativeWindow_getFormat(KNativeWindow* window);
uint64_t KNativeWindow_getId(const KNativeWindow* window);

binder_status_t KNativeWindow_writeToParcel(KNativeWindow* window, KParcel* parcel);
binder_status_t KNativeWindow_readFromParcel(const KParcel* parcel, KNativeWindow** outWindow);

#ifdef __cplusplus
}  // extern "C"
#endif
