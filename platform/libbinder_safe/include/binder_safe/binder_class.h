// Binder classes, local binder objects and the conversion from a binder.
//
// One class per interface and process, defined on first use and never
// freed. A local binder's user data is its stub, which owns the
// implementation; the platform destroys the stub when the last strong
// reference to the binder goes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binder_safe/objects.h"
#include "binder_safe/status.h"

namespace binder_safe {

using BinderClass = KIBinder_Class;

struct BinderFeatures {
  bool set_requesting_sid = false;
  bool set_inherit_rt = false;
};

// What an implementation that does not override them answers.
Status default_dump(int fd, const std::vector<std::string>& args);
Status default_shell_command(int in, int out, int err, const std::vector<std::string>& args);

// The uid and pid of the caller of the transaction this thread serves.
uid_t get_calling_uid();
pid_t get_calling_pid();

// Whether this platform level takes code-to-name tables: sdk 36 or more,
// or a pre-release build (codename unset, empty or not "REL"). The
// properties are read once per process.
bool level_allows_code_names();
// Registers the code-to-name table when the level allows it.
void set_transaction_code_to_function_name_map(BinderClass* cls, const char* const* names,
                                               size_t count);
// How a class registers its code-to-name table: the function above, or
// libbinder_safe_ndk_compat's, which always registers.
using RegisterCodeNames = void (*)(BinderClass* cls, const char* const* names, size_t count);

namespace internal {

template <typename I>
struct NativeStub {
  std::shared_ptr<I> impl;
};

using DumpFn = Status (*)(void* impl, int fd, const std::vector<std::string>& args);
using ShellFn = Status (*)(void* impl, int in, int out, int err,
                           const std::vector<std::string>& args);

// The parts of the class hooks that do not depend on the interface.
binder_status_t run_dump(void* impl, DumpFn fn, int fd, const char** args, uint32_t count);
binder_status_t run_shell_command(void* impl, ShellFn fn, int in, int out, int err,
                                  const char** args, uint32_t count);
[[noreturn]] void fatal(const char* message);
[[noreturn]] void fatal_cloning(const char* interface_name, status_t status);

BinderClass* define_class(const char* descriptor, KIBinder_Class_onCreate on_create,
                          KIBinder_Class_onDestroy on_destroy,
                          KIBinder_Class_onTransact on_transact, KIBinder_onDump on_dump,
                          KIBinder_handleShellCommand on_shell_command, const char* const* names,
                          size_t count, RegisterCodeNames register_names);

SpIBinder new_local_binder(const BinderClass* cls, void* stub, BinderFeatures features, bool vintf);

// Steps of try_from that do not depend on the interface. Returns the
// outcome and, for a local object, its stub.
enum class Binding { kProxy, kLocal, kRefused };
Binding bind(const SpIBinder& binder, const BinderClass* cls, const char* descriptor, void** stub);

template <typename I, typename Bn>
struct ClassHooks {
  using Stub = NativeStub<I>;
  static Stub* stub_of(KIBinder* binder) { return static_cast<Stub*>(KIBinder_getUserData(binder)); }

  static void* on_create(void* args) { return args; }
  static void on_destroy(void* user_data) { delete static_cast<Stub*>(user_data); }
  static binder_status_t on_transact(KIBinder* binder, transaction_code_t code, const KParcel* in,
                                     KParcel* out) {
    if (in == nullptr || out == nullptr) fatal("transaction without its parcels");
    Parcel request(in);
    Parcel reply(out);
    return Bn::on_transact(stub_of(binder)->impl.get(), code, request, reply);
  }
  static Status dump(void* impl, int fd, const std::vector<std::string>& args) {
    return static_cast<I*>(impl)->dump(fd, args);
  }
  static Status shell(void* impl, int in, int out, int err, const std::vector<std::string>& args) {
    return static_cast<I*>(impl)->shell_command(in, out, err, args);
  }
  static binder_status_t on_dump(KIBinder* binder, int fd, const char** args, uint32_t count) {
    return run_dump(stub_of(binder)->impl.get(), &dump, fd, args, count);
  }
  static binder_status_t on_shell_command(KIBinder* binder, int in, int out, int err,
                                          const char** args, uint32_t count) {
    return run_shell_command(stub_of(binder)->impl.get(), &shell, in, out, err, args, count);
  }
};

}  // namespace internal

// Defines the class of interface I whose stub dispatches with Bn.
template <typename I, typename Bn>
const BinderClass* define_class(
    const char* descriptor, const char* const* names, size_t count,
    RegisterCodeNames register_names = &set_transaction_code_to_function_name_map) {
  using Hooks = internal::ClassHooks<I, Bn>;
  return internal::define_class(descriptor, &Hooks::on_create, &Hooks::on_destroy,
                                &Hooks::on_transact, &Hooks::on_dump, &Hooks::on_shell_command,
                                names, count, register_names);
}

// Makes a local binder whose stub owns `impl`, and returns the local binder
// object (Bn) over it.
template <typename I, typename Bn>
std::shared_ptr<I> make_local(std::shared_ptr<I> impl, BinderFeatures features, bool vintf) {
  I* raw = impl.get();
  auto* stub = new internal::NativeStub<I>{std::move(impl)};
  SpIBinder binder = internal::new_local_binder(I::get_class(), stub, features, vintf);
  return std::make_shared<Bn>(std::move(binder), raw);
}

// The conversion from a binder: a proxy for a binder of another class with
// the same descriptor, BAD_TYPE for a binder of another interface, the local
// object for a binder of this process, else a proxy.
template <typename I, typename Bp, typename Bn>
Result<std::shared_ptr<I>> try_from(SpIBinder binder) {
  if (!binder) return Error{UNEXPECTED_NULL};  // readers refuse nulls before this
  void* stub = nullptr;
  switch (internal::bind(binder, I::get_class(), I::descriptor, &stub)) {
    case internal::Binding::kRefused:
      return Error{BAD_TYPE};
    case internal::Binding::kLocal: {
      I* impl = static_cast<internal::NativeStub<I>*>(stub)->impl.get();
      return std::shared_ptr<I>(std::make_shared<Bn>(std::move(binder), impl));
    }
    case internal::Binding::kProxy:
      break;
  }
  return std::shared_ptr<I>(std::make_shared<Bp>(std::move(binder)));
}

// A new interface object over the same binder as `object`, through
// try_from. An object that cannot be bound again is a broken invariant.
template <typename I>
std::shared_ptr<I> to_owned(const I& object) {
  Result<std::shared_ptr<I>> copy = I::try_from(object.as_binder());
  if (!copy.ok()) internal::fatal_cloning(I::name, copy.error());
  return *copy;
}

}  // namespace binder_safe
