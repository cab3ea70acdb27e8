/*
 * Carries one native call between the managed side and PDFium: a JavaEnv takes the PDFium lock
 * when built, gives it back when destroyed, and records in failed_ that the call has gone wrong.
 * Once that flag is set, the throw helpers and managed calls do nothing, so an earlier exception
 * is not replaced by a later one. Managed calls run through callMethod, which takes the identifier
 * from a MethodSlot and opens a ManagedSection so the lock is free meanwhile. Slots are shared
 * between threads: an atomic pointer serves the filled case and a mutex guards the filling.
 */
#include "java_env.h"

#include <math.h>

#include <charconv>
#include <type_traits>

#include "korvane-format/format.h"
#include "pdfium_api.h"

namespace korvane::printdesk {

std::mutex& pdfiumMutex() {
  static std::mutex mutex;
  return mutex;
}

jclass ClassSlot::get(JavaEnv& env) {
  // This acquire load pairs with the release store below, so a filled slot is read without
  // touching the mutex or the PDFium lock.
  if (jclass cached = class_.load(std::memory_order_acquire)) return cached;
  // Resolution may run class initialisers: leave the PDFium lock first, so
  // the slot's lock is never held while waiting for the PDFium lock.
  JavaEnv::ManagedSection managed(env);
  // Destructors run in reverse order, so this lock is released before the section takes the PDFium
  // lock back.
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have filled the slot while this one waited. Without this second look its
  // global reference would be overwritten and leak.
  jclass resolved = class_.load(std::memory_order_relaxed);
  if (resolved == nullptr) {
    resolved = env.findClass(name_);
    class_.store(resolved, std::memory_order_release);
  }
  return resolved;
}

jmethodID MethodSlot::get(JavaEnv& env) {
  if (jmethodID cached = method_.load(std::memory_order_acquire)) return cached;
  // The owner is resolved before this slot's mutex is taken. A cached class comes back even on a
  // failed call, so failed() is tested as well, which also keeps a call without an environment
  // away from GetMethodID.
  jclass owner = owner_.get(env);
  if (owner == nullptr || env.failed()) return nullptr;
  JavaEnv::ManagedSection managed(env);
  std::lock_guard<std::mutex> lock(mutex_);
  jmethodID resolved = method_.load(std::memory_order_relaxed);
  if (resolved == nullptr && !env.failed()) {
    resolved = env.env()->GetMethodID(owner, name_, signature_);
    if (env.checkPendingException()) {
      resolved = nullptr;
    } else if (resolved == nullptr) {
      // GetMethodID leaves NoSuchMethodError pending; be safe if not.
      env.throwIllegalStateException(
          korvane::fmt::format("No method {} {}", name_, signature_));
    }
    method_.store(resolved, std::memory_order_release);
  }
  return resolved;
}

// The lock is not recursive, so a thread must not build a second JavaEnv while the first still
// holds it. Managed code that calls back into the bridge can do so because a ManagedSection has
// released it.
JavaEnv::JavaEnv(const char* functionName, JNIEnv* env)
    : functionName_(functionName), env_(env), failed_(env == nullptr),
      pdfiumLock_(pdfiumMutex()) {}

// In a nested section relock_ is false, so the inner one leaves the lock alone and the outermost
// takes it back. ClassSlot::get nests this way when it calls findClass.
JavaEnv::ManagedSection::ManagedSection(JavaEnv& env)
    : env_(env), relock_(env.pdfiumLock_.owns_lock()) {
  if (relock_) env_.pdfiumLock_.unlock();
}

JavaEnv::ManagedSection::~ManagedSection() {
  if (relock_) env_.pdfiumLock_.lock();
}

// Also returns true for a failure recorded earlier, even when nothing is pending now.
bool JavaEnv::checkPendingException() {
  if (env_ != nullptr && env_->ExceptionCheck()) failed_ = true;
  return failed_;
}

jclass JavaEnv::findClass(const char* name) {
  if (failed_) return nullptr;
  ManagedSection managed(*this);
  jclass local = env_->FindClass(name);
  if (local == nullptr || env_->ExceptionCheck()) {
    failed_ = true;
    if (local != nullptr) env_->DeleteLocalRef(local);
    return nullptr;
  }
  // A local reference ends with the native call, so the slot needs a global one that later calls
  // and other threads can use.
  auto global = static_cast<jclass>(env_->NewGlobalRef(local));
  env_->DeleteLocalRef(local);
  if (global == nullptr) {
    failed_ = true;
    return nullptr;
  }
  failed_ = env_->ExceptionCheck();
  return global;
}

void JavaEnv::throwException(jclass exceptionClass, std::string_view message) {
  if (failed_) return;
  failed_ = true;
  if (exceptionClass == nullptr) return;  // resolution failed: its error stands
  std::string text = korvane::fmt::format("In {}: {}", functionName_, message);
  ManagedSection managed(*this);
  env_->ThrowNew(exceptionClass, text.c_str());
}

namespace {
ClassSlot illegalArgumentClass("java/lang/IllegalArgumentException");
ClassSlot ioExceptionClass("java/io/IOException");
ClassSlot pdfExceptionClass("com/korvane/printdesk/pdf/PdfException");
ClassSlot illegalStateClass("java/lang/IllegalStateException");
ClassSlot nullPointerClass("java/lang/NullPointerException");
}  // namespace

void JavaEnv::throwIllegalArgumentException(std::string_view message) {
  if (!failed_) throwException(illegalArgumentClass.get(*this), message);
}

void JavaEnv::throwIOException(std::string_view message) {
  if (!failed_) throwException(ioExceptionClass.get(*this), message);
}

void JavaEnv::throwPdfException(std::string_view message) {
  if (failed_) return;
  // Read the error before anything else can enter PDFium: resolving the
  // class below drops the lock.
  std::string text = korvane::fmt::format("{}; pdfError={}", message, FPDF_GetLastError());
  throwException(pdfExceptionClass.get(*this), text);
}

void JavaEnv::throwIllegalStateException(std::string_view message) {
  if (!failed_) throwException(illegalStateClass.get(*this), message);
}

void JavaEnv::throwNullPointerException(std::string_view message) {
  if (!failed_) throwException(nullPointerClass.get(*this), message);
}

// Result() is what a caller gets on failure, and it can look like a real answer: a getter that
// throws yields 0 with failed_ set. Callers must therefore test failed() before using the value.
template <typename Result, typename Call>
Result JavaEnv::callMethod(jobject object, MethodSlot& method, Call call) {
  if (failed_) return Result();
  jmethodID id = method.get(*this);
  // When resolution fails, its own exception stands instead of the NullPointerException below.
  if (failed_) return Result();
  if (object == nullptr || id == nullptr) {
    throwNullPointerException("JavaObjectRef(null)");
    return Result();
  }
  ManagedSection managed(*this);
  if constexpr (std::is_void_v<Result>) {
    call(id);
    if (env_->ExceptionCheck()) failed_ = true;
  } else {
    Result result = call(id);
    if (env_->ExceptionCheck()) {
      failed_ = true;
      return Result();
    }
    return result;
  }
}

jint JavaEnv::callIntMethod(jobject object, MethodSlot& method) {
  return callMethod<jint>(object, method,
                          [&](jmethodID id) { return env_->CallIntMethod(object, id); });
}

jobject JavaEnv::callObjectMethod(jobject object, MethodSlot& method) {
  return callMethod<jobject>(object, method,
                             [&](jmethodID id) { return env_->CallObjectMethod(object, id); });
}

jobject JavaEnv::callObjectMethod(jobject object, MethodSlot& method, jint argument) {
  return callMethod<jobject>(object, method, [&](jmethodID id) {
    return env_->CallObjectMethod(object, id, argument);
  });
}

jdouble JavaEnv::callDoubleMethod(jobject object, MethodSlot& method) {
  return callMethod<jdouble>(object, method,
                             [&](jmethodID id) { return env_->CallDoubleMethod(object, id); });
}

jfloat JavaEnv::callFloatMethod(jobject object, MethodSlot& method) {
  return callMethod<jfloat>(object, method,
                            [&](jmethodID id) { return env_->CallFloatMethod(object, id); });
}

void JavaEnv::callVoidMethod(jobject object, MethodSlot& method, jdouble argument) {
  callMethod<void>(object, method,
                   [&](jmethodID id) { env_->CallVoidMethod(object, id, argument); });
}

JavaObjectRef::JavaObjectRef(JavaEnv& env, jobject object) : env_(env), object_(object) {
  if (object_ == nullptr) env_.throwNullPointerException("JavaObjectRef(null)");
}

JavaObjectRef::~JavaObjectRef() {
  // JNI permits DeleteLocalRef while an exception is pending, so the reference is freed on failed
  // calls too.
  if (env_.env() != nullptr && object_ != nullptr) env_.env()->DeleteLocalRef(object_);
}

namespace {
template <typename F>
std::string formatShortest(F value) {
  // Handled before to_chars so that NaN prints the same whatever its sign or payload.
  if (isnan(value)) return "NaN";
  if (isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // The shortest text depends on the type F: 0.1f prints as 0.1, but widened to double it would
  // print as 0.10000000149011612. to_chars writes no terminator, hence the end pointer below.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}
}  // namespace

std::string formatNumber(double value) { return formatShortest(value); }
std::string formatNumber(float value) { return formatShortest(value); }

std::string formatReference(const void* reference) {
  return korvane::fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(reference));
}

}  // namespace korvane::printdesk
