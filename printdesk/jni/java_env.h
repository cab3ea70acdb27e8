// Per-call JNI context of the PDF bridge: at most one managed exception per
// call, process-wide caches of managed classes and method identifiers, and
// the process-wide PDFium lock.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::printdesk {

// PDFium keeps global state (its last error, font and page caches) and is
// not safe to enter from two threads, even for different documents. Every
// PDFium call of the bridge runs under this one lock.
std::mutex& pdfiumMutex();

class JavaEnv;

// A managed class resolved on first use and held as a global reference for
// the rest of the process. While the slot is empty (a failed resolution),
// every call that needs it tries again, so no caller ever sees a null class
// without a pending exception.
class ClassSlot {
 public:
  explicit constexpr ClassSlot(const char* name) : name_(name) {}
  ClassSlot(const ClassSlot&) = delete;
  ClassSlot& operator=(const ClassSlot&) = delete;

  // The class, or null with the call failed.
  jclass get(JavaEnv& env);

 private:
  const char* name_;
  std::mutex mutex_;
  std::atomic<jclass> class_{nullptr};
};

// A method identifier of a cached class, resolved like `ClassSlot`.
class MethodSlot {
 public:
  constexpr MethodSlot(ClassSlot& owner, const char* name, const char* signature)
      : owner_(owner), name_(name), signature_(signature) {}
  MethodSlot(const MethodSlot&) = delete;
  MethodSlot& operator=(const MethodSlot&) = delete;

  // The identifier, or null with the call failed.
  jmethodID get(JavaEnv& env);

 private:
  ClassSlot& owner_;
  const char* name_;
  const char* signature_;
  std::mutex mutex_;
  std::atomic<jmethodID> method_{nullptr};
};

class JavaEnv {
 public:
  // Takes the PDFium lock for the call. A call without an environment
  // starts failed.
  JavaEnv(const char* functionName, JNIEnv* env);
  JavaEnv(const JavaEnv&) = delete;
  JavaEnv& operator=(const JavaEnv&) = delete;

  JNIEnv* env() const { return env_; }
  bool failed() const { return failed_; }
  const char* functionName() const { return functionName_; }

  // A global reference to the class, or null (the call has then failed).
  jclass findClass(const char* name);

  void throwIllegalArgumentException(std::string_view message);
  void throwIOException(std::string_view message);
  // Appends "; pdfError=" and PDFium's last error to the message.
  void throwPdfException(std::string_view message);
  void throwIllegalStateException(std::string_view message);
  void throwNullPointerException(std::string_view message);

  // Calls into the managed side. Once the call has failed they are not made
  // and yield 0, 0.0 or null; a pending exception afterwards fails the call.
  jint callIntMethod(jobject object, MethodSlot& method);
  jobject callObjectMethod(jobject object, MethodSlot& method);
  jobject callObjectMethod(jobject object, MethodSlot& method, jint argument);
  jdouble callDoubleMethod(jobject object, MethodSlot& method);
  jfloat callFloatMethod(jobject object, MethodSlot& method);
  void callVoidMethod(jobject object, MethodSlot& method, jdouble argument);

  // Records an exception the runtime left pending (after a JNI call that
  // reports failures that way); returns true when there is one.
  bool checkPendingException();

  // Managed code can run for an unbounded time and may call back into the
  // bridge, so the PDFium lock is dropped while it runs. Nesting is fine.
  class ManagedSection {
   public:
    explicit ManagedSection(JavaEnv& env);
    ~ManagedSection();
    ManagedSection(const ManagedSection&) = delete;
    ManagedSection& operator=(const ManagedSection&) = delete;

   private:
    JavaEnv& env_;
    bool relock_;
  };

 private:
  void throwException(jclass exceptionClass, std::string_view message);
  template <typename Result, typename Call>
  Result callMethod(jobject object, MethodSlot& method, Call call);

  const char* functionName_;
  JNIEnv* env_;
  bool failed_;
  std::unique_lock<std::mutex> pdfiumLock_;
};

// Owns one managed local reference for a scope. Wrapping a null reference
// raises NullPointerException "JavaObjectRef(null)" through the call.
class JavaObjectRef {
 public:
  JavaObjectRef(JavaEnv& env, jobject object);
  ~JavaObjectRef();
  JavaObjectRef(const JavaObjectRef&) = delete;
  JavaObjectRef& operator=(const JavaObjectRef&) = delete;

  jobject get() const { return object_; }

 private:
  JavaEnv& env_;
  jobject object_;
};

// Managed references print as their value in hexadecimal ("0x0" for null).
std::string formatReference(const void* reference);

// Numbers in messages print in the shortest form that reads back to the
// same value, in plain or exponent notation, whichever is shorter (0, -2.5,
// 1e+20); "NaN", "inf" and "-inf" otherwise.
std::string formatNumber(double value);
std::string formatNumber(float value);

}  // namespace korvane::printdesk
