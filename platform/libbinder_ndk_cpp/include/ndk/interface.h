// The class family every native-class binding builds on: shared objects
// (SharedRefBase), the interface base (ICInterface), the proxy and stub
// bases (BpCInterface, BnCInterface), and the class definition, local
// binder and binder-to-interface steps that generated code calls.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <ndk/scoped.h>

namespace ndk {

// An object shared through std::shared_ptr whose shared ownership is made
// once, from the object itself (ref()), so that a raw `this` can always
// give a further shared reference. Objects are made with make<T>(...).
class SharedRefBase {
 public:
  SharedRefBase() = default;
  SharedRefBase(const SharedRefBase&) = delete;
  SharedRefBase& operator=(const SharedRefBase&) = delete;
  virtual ~SharedRefBase() {
    if (!created_) fatal("SharedRefBase: no ref created during lifetime");
    if (!this_.expired()) {
      fatal("SharedRefBase: destructed but still able to lock weak_ptr. Is this object double-owned?");
    }
  }

  // A shared reference to this object, creating its shared ownership the
  // first time.
  std::shared_ptr<SharedRefBase> ref() {
    std::shared_ptr<SharedRefBase> self = this_.lock();
    std::call_once(flag_, [&] {
      self = std::shared_ptr<SharedRefBase>(this, Delete);
      this_ = self;
      created_ = true;
    });
    if (self == nullptr) self = this_.lock();
    return self;
  }
  template <typename T>
  std::shared_ptr<T> ref() {
    return std::static_pointer_cast<T>(ref());
  }

  template <typename T, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    return t->template ref<T>();
  }

 private:
  static void Delete(SharedRefBase* object) { delete object; }

  std::once_flag flag_;
  bool created_ = false;
  std::weak_ptr<SharedRefBase> this_;
};

// The platform level this process runs at, read once: the binding shapes
// gate a few features on it. A pre-release platform (a codename other than
// "REL", or none) counts as every level.
inline bool platformAtLeast(int level) {
  struct Level {
    bool prerelease;
    int sdk;
  };
  static const Level current = [] {
    char value[PROP_VALUE_MAX] = {};
    Level l{true, 10000};
    if (__system_property_get("ro.build.version.sdk", value) > 0) l.sdk = atoi(value);
    value[0] = '\0';
    if (__system_property_get("ro.build.version.codename", value) > 0) {
      l.prerelease = strcmp(value, "REL") != 0;
    }
    return l;
  }();
  return current.prerelease || current.sdk >= level;
}

// The base of every interface class. Its virtual operations come first in
// every interface, in this order.
class ICInterface : public SharedRefBase {
 public:
  ~ICInterface() override = default;
  // The object's binder with a new strong reference (null for an object
  // that has none).
  virtual SpKIBinder asBinder() = 0;
  virtual bool isRemote() = 0;
  virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
  }
  virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                             const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
  }

  // The user data of a local binder: one shared reference to its stub, from
  // the binder's creation to its destruction.
  struct ICInterfaceData {
    std::shared_ptr<ICInterface> interface;
    static void* onCreate(void* args) {
      return new ICInterfaceData{static_cast<ICInterface*>(args)->ref<ICInterface>()};
    }
    static void onDestroy(void* userData) { delete static_cast<ICInterfaceData*>(userData); }
    static binder_status_t onDump(KIBinder* binder, int fd, const char** args, uint32_t numArgs) {
      std::shared_ptr<ICInterface> stub = stubOf(binder);
      return stub == nullptr ? STATUS_DEAD_OBJECT : stub->dump(fd, args, numArgs);
    }
    static binder_status_t handleShellCommand(KIBinder* binder, int in, int out, int err,
                                              const char** argv, uint32_t argc) {
      std::shared_ptr<ICInterface> stub = stubOf(binder);
      return stub == nullptr ? STATUS_DEAD_OBJECT : stub->handleShellCommand(in, out, err, argv, argc);
    }
  };

  // The stub behind a local binder made by createBinder, or null.
  static std::shared_ptr<ICInterface> stubOf(KIBinder* binder) {
    if (binder == nullptr) return nullptr;
    auto* data = static_cast<ICInterfaceData*>(KIBinder_getUserData(binder));
    return data == nullptr ? nullptr : data->interface;
  }

  // Per-library choices of the class definition: the levels from which the
  // shell-command hook and the code-to-name table are attached (0: always).
  struct ClassOptions {
    int shellCommandLevel = 0;
    int namesLevel = 0;
    bool descriptorFallback = false;
  };

  // Makes the binder class of one interface. Called once per interface and
  // process (the caller keeps the result); a null class gets no hooks.
  static KIBinder_Class* defineClass(const char* descriptor, KIBinder_Class_onTransact onTransact,
                                     const char** names, size_t count, const ClassOptions& options) {
    KIBinder_Class* clazz = KIBinder_Class_define(descriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz == nullptr) return nullptr;
    KIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
    // A hook attached always asks for no level, so a library without gates
    // reads no property.
    if (options.shellCommandLevel <= 0 || platformAtLeast(options.shellCommandLevel)) {
      KIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
    }
    if (options.namesLevel <= 0 || platformAtLeast(options.namesLevel)) {
      KIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, names, count);
    }
    return clazz;
  }
};

// The proxy base: one strong reference to the remote binder.
template <typename I>
class BpCInterface : public I {
 public:
  explicit BpCInterface(const SpKIBinder& binder) : binder_(binder) {}
  ~BpCInterface() override = default;

  SpKIBinder asBinder() override { return binder_; }
  bool isRemote() override { return KIBinder_isRemote(binder_.get()); }
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    return KIBinder_dump(binder_.get(), fd, args, numArgs);
  }

 protected:
  const SpKIBinder& binder() const { return binder_; }

 private:
  SpKIBinder binder_;
};

// The stub base: a weak reference to the local binder made for it, so the
// binder (which holds the stub) is made again when the last one died.
template <typename I>
class BnCInterface : public I {
 public:
  BnCInterface() = default;
  ~BnCInterface() override {
    if (weak_ != nullptr) KIBinder_Weak_delete(weak_);
  }

  SpKIBinder asBinder() final {
    std::lock_guard<std::mutex> guard(mutex_);
    if (weak_ != nullptr) {
      SpKIBinder live(KIBinder_Weak_promote(weak_));
      if (live) return live;
    }
    SpKIBinder binder = createBinder();
    KIBinder_Weak* old = weak_;
    weak_ = binder ? KIBinder_Weak_new(binder.get()) : nullptr;
    if (old != nullptr) KIBinder_Weak_delete(old);
    return binder;
  }
  bool isRemote() final { return false; }

 protected:
  virtual SpKIBinder createBinder() = 0;

  // A new local binder of `clazz` holding a shared reference to `stub`.
  static SpKIBinder newLocalBinder(const KIBinder_Class* clazz, ICInterface* stub, bool vintf) {
    if (clazz == nullptr) return SpKIBinder();
    SpKIBinder binder(KIBinder_new(clazz, stub));
    if (binder && vintf) KIBinder_markVintfStability(binder.get());
    return binder;
  }

 private:
  std::mutex mutex_;
  KIBinder_Weak* weak_ = nullptr;
};

// The interface object for `binder`: its own stub when the binder is a
// local binder of this interface, a new proxy for another process's binder
// of it (or, with the descriptor fallback, for a binder of another class
// with the same descriptor), null otherwise.
template <typename I, typename Bp>
std::shared_ptr<I> fromBinder(const SpKIBinder& binder, const KIBinder_Class* clazz,
                              bool descriptorFallback) {
  if (!binder || clazz == nullptr) return nullptr;
  if (!KIBinder_associateClass(binder.get(), clazz)) {
    if (!descriptorFallback) return nullptr;
    const KIBinder_Class* own = KIBinder_getClass(binder.get());
    if (own == nullptr || strcmp(KIBinder_Class_getDescriptor(own), I::descriptor) != 0) {
      return nullptr;
    }
    return SharedRefBase::make<Bp>(binder);
  }
  if (std::shared_ptr<ICInterface> stub = ICInterface::stubOf(binder.get())) {
    return std::static_pointer_cast<I>(stub);
  }
  return SharedRefBase::make<Bp>(binder);
}

}  // namespace ndk
