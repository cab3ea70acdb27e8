#include "listener.h"

#include <memory>

#include "korvane-logging/logging.h"
#include "vibrator_writer/thread.h"

namespace korvane::hapticflow {

namespace {

constexpr char kJniTarget[] = "hapticflow_jni::jni";
constexpr char kThreadName[] = "HapticStreamListener";

struct Method {
  const char* name;
  const char* signature;
};

constexpr Method kMethods[] = {
    {"onStreamComplete", "()V"},
    {"onStreamError", "(I)V"},
    {"onDataRequest", "(JJ)V"},
};

// What went wrong in a managed call, for the log: the pending exception's
// own text when there is one.
std::string Describe(JNIEnv* env, const char* fallback) {
  if (!env->ExceptionCheck()) return fallback;
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  std::string text = fallback;
  jclass throwable = env->FindClass("java/lang/Throwable");
  if (throwable != nullptr) {
    jmethodID to_string = env->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
    if (to_string != nullptr) {
      auto str = static_cast<jstring>(env->CallObjectMethod(thrown, to_string));
      if (!env->ExceptionCheck() && str != nullptr) {
        if (const char* chars = env->GetStringUTFChars(str, nullptr)) {
          text = chars;
          env->ReleaseStringUTFChars(str, chars);
        }
      }
      if (str != nullptr) env->DeleteLocalRef(str);
    }
    env->DeleteLocalRef(throwable);
  }
  env->ExceptionClear();
  env->DeleteLocalRef(thrown);
  return text;
}

// Calls the event's method on `listener`; logs a failure.
void Deliver(JNIEnv* env, jobject listener, const ListenerEvent& event) {
  const Method& method = kMethods[event.kind];
  // Nothing is called, and nothing popped, without a frame of our own.
  if (env->PushLocalFrame(4) != JNI_OK) {
    const std::string why = Describe(env, "cannot push a local reference frame");
    KLOG_ERROR(kJniTarget, "Java callback {} failed: {}", method.name, why);
    env->ExceptionClear();
    return;
  }
  std::string failure;
  jclass cls = env->GetObjectClass(listener);
  jmethodID id = cls != nullptr ? env->GetMethodID(cls, method.name, method.signature) : nullptr;
  if (id == nullptr) {
    failure = Describe(env, "method not found");
  } else {
    switch (event.kind) {
      case ListenerEvent::kComplete:
        env->CallVoidMethod(listener, id);
        break;
      case ListenerEvent::kError:
        env->CallVoidMethod(listener, id, static_cast<jint>(event.code));
        break;
      case ListenerEvent::kDataRequest:
        env->CallVoidMethod(listener, id, static_cast<jlong>(event.newest_written_ms),
                            static_cast<jlong>(event.position_ms));
        break;
    }
    if (env->ExceptionCheck()) failure = Describe(env, "the call threw");
  }
  env->PopLocalFrame(nullptr);
  if (!failure.empty()) {
    KLOG_ERROR(kJniTarget, "Java callback {} failed: {}", method.name, failure);
    env->ExceptionClear();
  }
}

void RunListener(JavaVM* vm, jobject listener, ListenerReceiver events) {
  JNIEnv* env = nullptr;
  bool attached = false;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    JavaVMAttachArgs args{JNI_VERSION_1_4, const_cast<char*>(kThreadName), nullptr};
    const jint result = vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args);
    if (result != JNI_OK || env == nullptr) {
      KLOG_ERROR(kJniTarget, "Failed to attach the stream listener thread to the JVM: {}",
                 fmt::format("JNI error {}", result));
      events.Reset();
      // Without an environment the reference cannot be deleted; it stays
      // with the runtime, which is unusable for this thread anyway.
      return;
    }
    attached = true;
  }
  while (std::optional<ListenerEvent> event = events.Receive()) Deliver(env, listener, *event);
  events.Reset();
  env->DeleteGlobalRef(listener);
  if (attached) vm->DetachCurrentThread();
}

}  // namespace

int spawn_listener_thread(JavaVM* vm, jobject listener, ListenerReceiver events) {
  auto shared_events = std::make_shared<ListenerReceiver>(std::move(events));
  const int error = vibrator_writer::Thread::StartDetached(kThreadName, [vm, listener, shared_events] {
    RunListener(vm, listener, std::move(*shared_events));
  });
  if (error != 0) {
    // The receiver goes with the failed thread's state; give it back empty
    // so senders fail from now on.
    shared_events->Reset();
  }
  return error;
}

}  // namespace korvane::hapticflow
