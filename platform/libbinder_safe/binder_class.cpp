/*
 * Holds the interface-independent half of the binder class layer, so the templates in the header
 * stay thin and pass in only hooks, a descriptor and a stub. An interface's class is defined
 * first, with its code names and its dump and shell hooks; local binders are then created from
 * that class around a stub. When a binder comes back in, bind decides whether it leads to such a
 * stub or needs a proxy. A failed class definition, binder creation or clone aborts the process
 * instead of returning an error.
 */
#include "binder_safe/binder_class.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>

#include <mutex>
#include <string>

#include <binder_safe_ndk_compat/code_names.h>

namespace binder_safe {

Status default_dump(int, const std::vector<std::string>&) { return Status::ok(); }

Status default_shell_command(int, int, int, const std::vector<std::string>&) {
  return Status::ok();
}

uid_t get_calling_uid() { return KIBinder_getCallingUid(); }
pid_t get_calling_pid() { return KIBinder_getCallingPid(); }

bool level_allows_code_names() {
  static const bool allowed = [] {
    char value[PROP_VALUE_MAX] = {};
    int sdk = 10000;  // an unset level counts as the newest
    if (__system_property_get("ro.build.version.sdk", value) > 0 && value[0] != '\0') {
      sdk = atoi(value);
    }
    char codename[PROP_VALUE_MAX] = {};
    // A release build with sdk 34 and codename "REL" gives false; the same sdk with any other
    // codename, or none, gives true.
    const bool release = __system_property_get("ro.build.version.codename", codename) > 0 &&
                         strcmp(codename, "REL") == 0;
    return !release || sdk >= 36;
  }();
  return allowed;
}

void set_transaction_code_to_function_name_map(BinderClass* cls, const char* const* names,
                                               size_t count) {
  // Below the level this returns silently, and the class is simply left without names.
  if (!level_allows_code_names()) return;
  binder_safe_ndk_compat::set_transaction_code_to_function_name_map(cls, names, count);
}

namespace internal {

void fatal(const char* message) {
  fprintf(stderr, "binder_safe: %s\n", message);
  abort();
}

void fatal_cloning(const char* interface_name, status_t status) {
  // The temporary string from description() lives until the fprintf call ends, so its c_str()
  // stays valid while printing.
  fprintf(stderr, "binder_safe: Error cloning interface %s: %s\n", interface_name,
          Status::from_status(status).description().c_str());
  abort();
}

namespace {

// A null list with a non-zero count, or a negative descriptor, is refused
// before the object is asked.
bool to_strings(const char** args, uint32_t count, std::vector<std::string>* out) {
  if (args == nullptr && count != 0) return false;
  out->reserve(count);
  // A null entry becomes an empty string, so later arguments keep their index: {"-a", null, "b"}
  // still yields three strings.
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(args[i] ? args[i] : "");
  return true;
}

}  // namespace

binder_status_t run_dump(void* impl, DumpFn fn, int fd, const char** args, uint32_t count) {
  std::vector<std::string> list;
  if (fd < 0 || !to_strings(args, count, &list)) return UNEXPECTED_NULL;
  return fn(impl, fd, list).to_status_t();
}

binder_status_t run_shell_command(void* impl, ShellFn fn, int in, int out, int err,
                                  const char** args, uint32_t count) {
  std::vector<std::string> list;
  if (in < 0 || out < 0 || err < 0 || !to_strings(args, count, &list)) return UNEXPECTED_NULL;
  return fn(impl, in, out, err, list).to_status_t();
}

BinderClass* define_class(const char* descriptor, KIBinder_Class_onCreate on_create,
                          KIBinder_Class_onDestroy on_destroy,
                          KIBinder_Class_onTransact on_transact, KIBinder_onDump on_dump,
                          KIBinder_handleShellCommand on_shell_command, const char* const* names,
                          size_t count, RegisterCodeNames register_names) {
  const std::string copy(descriptor);  // the platform keeps its own
  BinderClass* cls = KIBinder_Class_define(copy.c_str(), on_create, on_destroy, on_transact);
  if (cls == nullptr) fatal("Expected non-null class pointer from KIBinder_Class_define!");
  register_names(cls, names, count);
  KIBinder_Class_setOnDump(cls, on_dump);
  KIBinder_Class_setHandleShellCommand(cls, on_shell_command);
  return cls;
}

SpIBinder new_local_binder(const BinderClass* cls, void* stub, BinderFeatures features,
                           bool vintf) {
  // The stub reaches the class's on_create hook, which returns it unchanged as the user data that
  // on_destroy later deletes.
  KIBinder* raw = KIBinder_new(cls, stub);
  if (raw == nullptr) fatal("KIBinder_new failed");
  if (vintf) KIBinder_markVintfStability(raw);
  KIBinder_setRequestingSid(raw, features.set_requesting_sid);
  KIBinder_setInheritRt(raw, features.set_inherit_rt);
  // Adopting takes over the reference from KIBinder_new without adding one; an extra one would
  // keep the stub alive forever.
  return SpIBinder::adopt(raw);
}

Binding bind(const SpIBinder& binder, const BinderClass* cls, const char* descriptor,
             void** stub) {
  const BinderClass* current = KIBinder_getClass(binder.get());
  if (current != nullptr && current != cls) {
    const char* theirs = KIBinder_Class_getDescriptor(current);
    const size_t length = strlen(descriptor);
    // Equal descriptors under a different class pointer mean the user data is not a stub of this
    // class, so the binder is used through a proxy and *stub stays untouched.
    if (theirs != nullptr && strlen(theirs) == length && memcmp(theirs, descriptor, length) == 0) {
      return Binding::kProxy;
    }
  }
  if (!KIBinder_associateClass(binder.get(), cls)) return Binding::kRefused;
  // Only user data found under this very class may be cast to its stub type by try_from; without
  // any, the binder gets a proxy.
  if (KIBinder_getClass(binder.get()) == cls) {
    if (void* data = KIBinder_getUserData(binder.get())) {
      *stub = data;
      return Binding::kLocal;
    }
  }
  return Binding::kProxy;
}

}  // namespace internal
}  // namespace binder_safe
