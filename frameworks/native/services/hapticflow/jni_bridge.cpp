// The native side of com.korvane.server.vibrator.HapticOutputStream: the
// load hook and the eleven natives, found by the runtime by their exported
// names.
#include <errno.h>
#include <jni.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "haptic_output_stream.h"
#include "korvane-logging/logging.h"
#include "listener.h"
#include "stream_registry.h"
#include "vibrator_chunking/foam_profile.h"

// Without extern "C" the compiler would mangle the names, and without default visibility a build
// that hides symbols would leave them out of the lookup.
#define HAPTIC_EXPORT extern "C" __attribute__((visibility("default")))
#define NATIVE(name) Java_com_korvane_server_vibrator_HapticOutputStream_##name

namespace korvane::hapticflow {
namespace {

using vibrator_chunking::FoamProfile;

// Filled by the first nativeInit that has a listener, through GetVm, and kept for later calls.
std::atomic<JavaVM*> g_vm{nullptr};

// The runtime's form of a string: NUL as C0 80, a character outside the
// basic multilingual plane as two three-byte surrogates.
std::string ToModifiedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0) {
      out += "\xC0\x80";
    } else if ((byte & 0xF8) == 0xF0 && i + 3 < text.size()) {
      // U+1F600 (F0 9F 98 80) gives v = 0xF600, hence the units D83D and DE00, written as ED A0 BD
      // ED B8 80. The size check keeps the reads in bounds; a lead byte cut off at the end is
      // copied as it is.
      const uint32_t cp = ((byte & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                          ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      const uint32_t v = cp - 0x10000;
      for (uint32_t unit : {0xD800u | (v >> 10), 0xDC00u | (v & 0x3FFu)}) {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
      }
      // The loop's own step skips the lead byte, and this skips the three that follow it.
      i += 3;
    } else {
      // Sequences of one to three bytes are the same in both forms and pass through byte by byte.
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// Only marks the exception as pending: the Java caller sees it when the native returns. If it
// cannot be raised, the log keeps the trace.
void throw_io_exception(JNIEnv* env, std::string_view message) {
  const std::string text = ToModifiedUtf8(message);
  // FindClass and ThrowNew may not be called while an exception is pending.
  if (env->ExceptionCheck()) return;  // the pending exception stays
  jclass cls = env->FindClass("java/io/IOException");
  if (cls == nullptr) {
    // A failed FindClass leaves an exception of its own, which would otherwise surface in the Java
    // caller in place of the IOException.
    env->ExceptionClear();
    KLOG_ERROR(kJniTarget, "Failed to throw IOException: {}", "class java/io/IOException not found");
    return;
  }
  const jint result = env->ThrowNew(cls, text.c_str());
  env->DeleteLocalRef(cls);
  if (result != 0) {
    KLOG_ERROR(kJniTarget, "Failed to throw IOException: {}", fmt::format("ThrowNew returned {}", result));
  }
}

// Tells absent from unreadable: a null array gives an empty vector, while a pending or new
// exception gives nullopt, on which nativeInit gives up.
std::optional<std::vector<float>> read_float_array(JNIEnv* env, jfloatArray array) {
  if (array == nullptr) return std::vector<float>();
  if (env->ExceptionCheck()) return std::nullopt;
  const jsize length = env->GetArrayLength(array);
  std::vector<float> values(static_cast<size_t>(length < 0 ? 0 : length), 0.0f);
  env->GetFloatArrayRegion(array, 0, length, values.data());
  if (env->ExceptionCheck()) return std::nullopt;
  return values;
}

// A negative, infinite or NaN scaling value means "no scaling".
float SanitizeScale(float value) { return std::isfinite(value) && !(value < 0.0f) ? value : 1.0f; }

// Threads that both find the cache empty store the same pointer, as the process has one VM, so no
// lock is needed.
JavaVM* GetVm(JNIEnv* env) {
  if (JavaVM* vm = g_vm.load()) return vm;
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr || env->ExceptionCheck()) return nullptr;
  g_vm.store(vm);
  return vm;
}

}  // namespace
}  // namespace korvane::hapticflow

using namespace korvane::hapticflow;  // NOLINT: the exports below are this library's surface

// The VM is not stored here, since GetVm asks for it on first need. The returned version tells the
// runtime which JNI features the library expects.
HAPTIC_EXPORT jint JNI_OnLoad(JavaVM* /*vm*/, void* /*reserved*/) {
  korvane::logging::InitPlatformLogger("hapticflow_jni", korvane::logging::Level::Info);
  return JNI_VERSION_1_6;
}

// Builds a stream in the order arrays, listener thread, shared memory, profile, and returns its
// handle. The failures handled here log a line and return 0 without throwing an exception of their
// own.
HAPTIC_EXPORT jlong NATIVE(nativeInit)(JNIEnv* env, jobject, jint fd, jint size, jint mode,
                                       jfloatArray frequencies, jfloatArray accelerations,
                                       jfloat resonant_hz, jobject listener) {
  KLOG_DEBUG(kJniTarget, "Safe HapticOutputStream.nativeInit called");
  std::optional<std::vector<float>> freqs = read_float_array(env, frequencies);
  std::optional<std::vector<float>> accels = read_float_array(env, accelerations);
  if (!freqs || !accels) {
    KLOG_ERROR(kJniTarget, "HapticOutputStream.nativeInit: failed to read frequency profile arrays");
    return 0;
  }
  ListenerSender complete, error, data;
  if (listener != nullptr) {
    JavaVM* vm = GetVm(env);
    if (vm == nullptr) {
      KLOG_ERROR(kJniTarget, "HapticOutputStream.nativeInit: failed to get JavaVM");
      return 0;
    }
    // The `listener` reference is good only for this call and on this thread; the listener thread
    // needs a global one that outlives both.
    jobject global = env->NewGlobalRef(listener);
    if (env->ExceptionCheck() || global == nullptr) {
      if (global != nullptr) env->DeleteGlobalRef(global);
      KLOG_ERROR(kJniTarget, "HapticOutputStream.nativeInit: failed to create GlobalRef");
      return 0;
    }
    auto [sender, receiver] = korvane::vibrator_writer::MakeChannel<ListenerEvent>();
    if (const int err = spawn_listener_thread(vm, global, std::move(receiver)); err != 0) {
      // The global reference is released here only when the thread did not start; once it runs,
      // this function leaves the reference to it.
      env->DeleteGlobalRef(global);
      KLOG_ERROR(kJniTarget, "Failed to start the stream listener thread: {}",
                 korvane::fmt::format("{} (os error {})", strerror(err), err));
      return 0;
    }
    // The three senders are ends of one channel, so completions, errors and data requests reach
    // the listener thread through a single queue.
    complete = sender;
    error = sender;
    data = std::move(sender);
  }
  std::unique_ptr<ChunkingEngine> engine = ChunkingEngine::from_shared_memory_fd(
      fd, static_cast<uint32_t>(size < 0 ? 0 : size), static_cast<uint32_t>(mode));
  if (!engine) {
    KLOG_ERROR(kJniTarget, "HapticOutputStream: shared memory could not be mapped or failed validation");
    return 0;  // the senders go, and with them a listener thread already started
  }
  auto stream = std::make_shared<HapticOutputStream>(std::shared_ptr<ChunkingEngine>(std::move(engine)),
                                                     std::move(complete), std::move(error), std::move(data));
  // The profile is left unset only if both arrays are empty and the resonance is NaN. Null arrays
  // with a resonance of 150 Hz, for instance, still go through FoamProfile::create.
  if (!(freqs->empty() && accels->empty() && std::isnan(resonant_hz))) {
    std::optional<FoamProfile> profile = FoamProfile::create(std::move(*freqs), std::move(*accels), resonant_hz);
    if (!profile) {
      KLOG_ERROR(kStreamTarget, "set_device_profile: no usable frequency profile, basic PWLE points cannot play");
    }
    // A refused profile is passed on as an empty optional, and the stream is still created.
    stream->engine()->set_profile(std::move(profile));
  }
  return RegisterStream(std::move(stream));
}

HAPTIC_EXPORT jboolean NATIVE(nativeOpenHalStream)(JNIEnv*, jobject, jlong handle, jint vibrator_id,
                                                   jboolean async_mode) {
  KLOG_DEBUG(kJniTarget, "Safe HapticOutputStream.nativeOpenHalStream called");
  // The shared pointer keeps the stream alive for the whole call, even if nativeClose removes its
  // entry from the registry on another thread. The other natives rely on the same.
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) {
    KLOG_ERROR(kJniTarget, "nativeOpenHalStream: unknown stream handle {}", static_cast<int64_t>(handle));
    return JNI_FALSE;
  }
  return stream->open_hal_stream(vibrator_id, async_mode == JNI_TRUE) ? JNI_TRUE : JNI_FALSE;
}

// Ends the session but leaves the stream registered, so the same handle can open another one.
HAPTIC_EXPORT void NATIVE(nativeCloseHalStream)(JNIEnv*, jobject, jlong handle) {
  KLOG_DEBUG(kJniTarget, "Safe nativeCloseHalStream called");
  if (std::shared_ptr<HapticOutputStream> stream = get_stream(handle)) stream->close();
}

// An unknown handle is ignored without an exception, while a refused start throws: without a
// session the text is "Failed to start stream: HAL stream is not open".
HAPTIC_EXPORT void NATIVE(nativeStart)(JNIEnv* env, jobject, jlong handle) {
  KLOG_DEBUG(kJniTarget, "Safe nativeStart called");
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  const Outcome started = stream->start();
  if (!started.ok()) {
    KLOG_ERROR(kJniTarget, "nativeStart failed: {}", started.message());
    throw_io_exception(env, "Failed to start stream: " + started.message());
  }
}

// May block the calling Java thread for up to 100 ms while the ramp-down plays. Stopping without
// an open session succeeds and throws nothing.
HAPTIC_EXPORT void NATIVE(nativeStop)(JNIEnv* env, jobject, jlong handle) {
  KLOG_DEBUG(kJniTarget, "Safe nativeStop called");
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  const Outcome stopped = stream->stop();
  if (!stopped.ok()) {
    KLOG_ERROR(kJniTarget, "nativeStop failed: {}", stopped.message());
    throw_io_exception(env, "Failed to stop stream: " + stopped.message());
  }
}

HAPTIC_EXPORT void NATIVE(nativeFlush)(JNIEnv*, jobject, jlong handle) {
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  // Goes straight to the engine, so it needs no open session and leaves the run state alone; the
  // seek, playhead, scaling and preset natives work the same way.
  stream->engine()->flush();
  KLOG_DEBUG(kJniTarget, "nativeFlush: dropped the pending control points");
}

HAPTIC_EXPORT void NATIVE(nativeSeekTo)(JNIEnv*, jobject, jlong handle, jlong position_ms) {
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  stream->engine()->seek_to(position_ms);
  KLOG_DEBUG(kJniTarget, "nativeSeekTo: moved the playhead to {} ms", static_cast<int64_t>(position_ms));
}

HAPTIC_EXPORT void NATIVE(nativeAdvancePlayhead)(JNIEnv*, jobject, jlong handle, jlong delta_ms) {
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  stream->engine()->advance_playhead(delta_ms);
  KLOG_DEBUG(kJniTarget, "nativeAdvancePlayhead: advanced the playhead by {} ms",
             static_cast<int64_t>(delta_ms));
}

HAPTIC_EXPORT void NATIVE(nativeSetScaling)(JNIEnv*, jobject, jlong handle, jfloat scale_factor,
                                            jfloat adaptive_scale) {
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  // Each value is replaced separately: NaN and 0.5 reach the engine as 1.0 and 0.5, while the log
  // line below shows them as the caller passed them.
  stream->engine()->set_scaling(SanitizeScale(scale_factor), SanitizeScale(adaptive_scale));
  KLOG_DEBUG(kJniTarget, "nativeSetScaling: scale_factor={}, adaptive_scale={}", scale_factor,
             adaptive_scale);
}

HAPTIC_EXPORT void NATIVE(nativeInjectPreset)(JNIEnv*, jobject, jlong handle, jint primitive_id,
                                              jfloat scale) {
  std::shared_ptr<HapticOutputStream> stream = get_stream(handle);
  if (!stream) return;
  stream->engine()->inject_preset(primitive_id, scale);
}

// A second call with the same handle finds no entry and does nothing. A native that already holds
// the stream keeps it alive until it returns.
HAPTIC_EXPORT void NATIVE(nativeClose)(JNIEnv*, jobject, jlong handle) {
  KLOG_DEBUG(kJniTarget, "Safe nativeClose called");
  // The entry is removed under the registry lock; the close, which may wait
  // for the writer, runs after it is released so other streams go on.
  if (std::shared_ptr<HapticOutputStream> stream = TakeStream(handle)) stream->close();
}
