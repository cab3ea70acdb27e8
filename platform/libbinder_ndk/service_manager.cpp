// The service manager. A process reaches the daemon of the socket transport
// when one answers at its socket path; otherwise the registry inside this
// process serves, shared by the loopback stand-in processes. The daemon
// serves the same registry to other processes through the class below.
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>

#include "binder_internal.h"
#include "parcel_internal.h"
#include "service_manager_internal.h"
#include "socket_transport.h"

namespace korvane::binder {
namespace {

// Lock discipline for the whole file: the mutex covers only reads and changes of these containers.
// References are dropped after it is released, because a last release can run onDestroy, and
// std::mutex must not be locked twice by one thread.
struct ServiceRegistry {
  std::mutex mutex;
  std::map<std::string, KIBinder*> services;  // one strong reference each
  // Kept apart from services: declaring a name does not make a lookup find it, and adding a
  // service does not make it declared.
  std::set<std::string> declared;
  // Goes from false to true and stays so, even when dead services have been dropped and the map is
  // empty again.
  bool in_use = false;  // something was registered or declared here
};

// Lives as long as the process: binder threads may look services up during
// exit.
ServiceRegistry& Registry() {
  static ServiceRegistry* registry = new ServiceRegistry();
  return *registry;
}

// The registry takes its own reference, so the caller keeps the one it came with. A second
// registration under the same name replaces the first.
binder_status_t LocalAdd(KIBinder* binder, const char* instance) {
  KIBinder_incStrong(binder);
  KIBinder* old = nullptr;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.in_use = true;
    // For a new name operator[] creates a null slot, so old stays null. When the same binder is
    // added again, the count goes up by one above and down by one below, which leaves the registry
    // with exactly one reference.
    KIBinder*& slot = r.services[instance];
    old = slot;
    slot = binder;
  }
  KIBinder_decStrong(old);  // outside the lock: it may run onDestroy
  return STATUS_OK;
}

// `binder` as the caller sees it: a proxy of another real process is the
// same for everyone here; a loopback object is viewed from the caller's
// stand-in process.
KIBinder* ViewForCaller(KIBinder* binder) {
  // A socket proxy has no local node, which is how it is told from a loopback object. Either way
  // the result carries a reference that the caller must release.
  if (binder->remote != nullptr && binder->remote->LocalNode() == nullptr) {
    KIBinder_incStrong(binder);
    return binder;
  }
  return ViewFromCurrent(binder);
}

// A registered binder whose process is gone is dropped from the registry.
void ForgetIfDead(const std::string& instance, KIBinder* binder) {
  KIBinder* dropped = nullptr;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.services.find(instance);
    // Another thread may have registered a replacement since the caller found the binder dead, so
    // only the very same pointer is erased. Callers still hold a reference, so the address cannot
    // have been reused by a new object.
    if (it != r.services.end() && it->second == binder) {
      dropped = binder;
      r.services.erase(it);
    }
  }
  KIBinder_decStrong(dropped);
}

// Returns a reference the caller must release, or null when the name is absent or its binder is
// dead. A dead entry is removed on the way.
KIBinder* LocalCheck(const char* instance) {
  KIBinder* binder = nullptr;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.services.find(instance);
    if (it == r.services.end()) return nullptr;
    binder = it->second;
    // Taken while the lock is held; otherwise a concurrent replacement could release the last
    // reference before this thread has its own.
    KIBinder_incStrong(binder);
  }
  KIBinder* view = ViewForCaller(binder);
  if (view != nullptr && !KIBinder_isAlive(view)) {
    // The registered pointer is passed, not the view, since the view may be a different object and
    // would not match the map entry.
    ForgetIfDead(instance, binder);
    KIBinder_decStrong(view);
    view = nullptr;
  }
  KIBinder_decStrong(binder);
  return view;
}

std::vector<std::string> LocalList() {
  // A snapshot with one reference per entry. The liveness checks run after the lock is released,
  // as ForgetIfDead locks the same mutex. Names come out in the map's sorted order.
  std::vector<std::pair<std::string, KIBinder*>> services;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, binder] : r.services) {
      KIBinder_incStrong(binder);
      services.emplace_back(name, binder);
    }
  }
  std::vector<std::string> names;
  for (auto& [name, binder] : services) {
    if (KIBinder_isAlive(binder)) {
      names.push_back(name);
    } else {
      ForgetIfDead(name, binder);
    }
    KIBinder_decStrong(binder);
  }
  return names;
}

void LocalDeclare(const char* instance) {
  ServiceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.in_use = true;
  r.declared.insert(instance);
}

bool LocalIsDeclared(const char* instance) {
  ServiceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.declared.count(instance) != 0;
}

// The daemon's protocol: requests and replies in the core's parcel form.
enum ManagerCode : transaction_code_t {
  // The codes count up from here and both ends must agree on them, so inserting one in the middle
  // renumbers those after it.
  kAdd = FIRST_CALL_TRANSACTION,  // name, binder
  kCheck,                         // name -> binder (null when absent)
  kList,                          // -> string array
  kDeclare,                       // name
  kIsDeclared,                    // name -> bool
};

// An embedded NUL is refused because the name is passed on through c_str(): "a", NUL, "b" would
// otherwise be registered as plain "a".
binder_status_t ReadName(const KParcel* in, std::string* name) {
  bool is_null = false;
  binder_status_t status = ReadStdString(in, name, &is_null);
  if (status != STATUS_OK) return status;
  if (is_null) return STATUS_UNEXPECTED_NULL;
  // Names are C strings on every face.
  if (name->empty() || name->find('\0') != std::string::npos) return STATUS_BAD_VALUE;
  return STATUS_OK;
}

binder_status_t ServeManager(KIBinder*, transaction_code_t code, const KParcel* in,
                             KParcel* out) {
  std::string name;
  binder_status_t status = STATUS_OK;
  // The name comes first in each request but kList, so an unknown code with a bad name reports the
  // name's error.
  if (code != kList) {
    status = ReadName(in, &name);
    if (status != STATUS_OK) return status;
  }
  switch (code) {
    case kAdd: {
      KIBinder* binder = nullptr;
      status = KParcel_readStrongBinder(in, &binder);
      // A null must not reach the registry: a later lookup would dereference it in ViewForCaller.
      if (status == STATUS_OK && binder == nullptr) status = STATUS_UNEXPECTED_NULL;
      if (status == STATUS_OK) status = LocalAdd(binder, name.c_str());
      // Drops the reference that reading gave; LocalAdd has taken its own.
      KIBinder_decStrong(binder);
      return status;
    }
    case kCheck: {
      // An absent service is written as a null binder with STATUS_OK, so it is not a failed call.
      KIBinder* binder = LocalCheck(name.c_str());
      status = KParcel_writeStrongBinder(out, binder);
      KIBinder_decStrong(binder);
      return status;
    }
    case kList: {
      std::vector<std::string> names = LocalList();
      status = KParcel_writeInt32(out, static_cast<int32_t>(names.size()));
      for (size_t i = 0; status == STATUS_OK && i < names.size(); ++i) {
        status = KParcel_writeString(out, names[i].data(), static_cast<int32_t>(names[i].size()));
      }
      return status;
    }
    case kDeclare:
      LocalDeclare(name.c_str());
      return STATUS_OK;
    case kIsDeclared:
      return KParcel_writeBool(out, LocalIsDeclared(name.c_str()));
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

// Defined once, and used both for the daemon's root and for the proxies that clients hold. Objects
// carry no user data, as the state is in Registry().
const KIBinder_Class* ManagerClass() {
  static const KIBinder_Class* clazz = KIBinder_Class_define(
      "korvane.os.IServiceManager", [](void* args) { return args; }, [](void*) {}, ServeManager);
  return clazz;
}

// Owns one strong reference.
struct BinderRef {
  // Must not be copied, since each copy would release the same reference.
  KIBinder* binder;
  ~BinderRef() { KIBinder_decStrong(binder); }
};

// One request to the daemon; `write` adds the arguments after the name.
template <typename Write>
binder_status_t CallDaemon(KIBinder* manager, ManagerCode code, const char* instance, Write write,
                           KParcel** reply) {
  KParcel* in = nullptr;
  binder_status_t status = KIBinder_prepareTransaction(manager, &in);
  // A null instance means the request has no name, as for kList.
  if (status == STATUS_OK && instance != nullptr) {
    status = KParcel_writeString(in, instance, static_cast<int32_t>(strlen(instance)));
  }
  if (status == STATUS_OK) status = write(in);
  if (status != STATUS_OK) {
    // Until KIBinder_transact takes the parcel, this function must free it.
    KParcel_delete(in);
    return status;
  }
  return KIBinder_transact(manager, code, &in, reply, 0);
}

binder_status_t NoArguments(KParcel*) { return STATUS_OK; }

}  // namespace

KIBinder* NewServiceManagerObject() { return KIBinder_new(ManagerClass(), nullptr); }

bool ServiceManagerAvailable() {
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder != nullptr) return true;
  ServiceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.in_use;
}

}  // namespace korvane::binder

using namespace korvane::binder;

extern "C" {

binder_status_t KServiceManager_addService(KIBinder* binder, const char* instance) {
  if (binder == nullptr || instance == nullptr) return STATUS_UNEXPECTED_NULL;
  if (instance[0] == '\0') return STATUS_BAD_VALUE;
  // The choice between daemon and local registry is made afresh in each call, and entries are not
  // carried from one to the other.
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder == nullptr) return LocalAdd(binder, instance);
  KParcel* reply = nullptr;
  binder_status_t status = CallDaemon(
      manager.binder, kAdd, instance,
      [binder](KParcel* in) { return KParcel_writeStrongBinder(in, binder); }, &reply);
  KParcel_delete(reply);
  return status;
}

// The result is a reference the caller must release. Null stands for a bad name, an absent or dead
// service and a failed call alike.
KIBinder* KServiceManager_checkService(const char* instance) {
  if (instance == nullptr || instance[0] == '\0') return nullptr;
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder == nullptr) return LocalCheck(instance);
  KParcel* reply = nullptr;
  KIBinder* binder = nullptr;
  if (CallDaemon(manager.binder, kCheck, instance, NoArguments, &reply) == STATUS_OK &&
      KParcel_readStrongBinder(reply, &binder) != STATUS_OK) {
    binder = nullptr;
  }
  KParcel_delete(reply);
  return binder;
}

// Declared names form a set, so declaring one twice changes nothing.
binder_status_t KServiceManager_declareService(const char* instance) {
  if (instance == nullptr) return STATUS_UNEXPECTED_NULL;
  if (instance[0] == '\0') return STATUS_BAD_VALUE;
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder == nullptr) {
    LocalDeclare(instance);
    return STATUS_OK;
  }
  KParcel* reply = nullptr;
  binder_status_t status = CallDaemon(manager.binder, kDeclare, instance, NoArguments, &reply);
  KParcel_delete(reply);
  return status;
}

// False also covers a failed call to the daemon.
bool KServiceManager_isDeclared(const char* instance) {
  if (instance == nullptr || instance[0] == '\0') return false;
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder == nullptr) return LocalIsDeclared(instance);
  KParcel* reply = nullptr;
  bool declared = false;
  if (CallDaemon(manager.binder, kIsDeclared, instance, NoArguments, &reply) == STATUS_OK &&
      KParcel_readBool(reply, &declared) != STATUS_OK) {
    declared = false;
  }
  KParcel_delete(reply);
  return declared;
}

// Names are gathered first and the callback runs with no registry lock held, so it may call the
// service manager itself. Each name pointer is good only during its callback.
void KServiceManager_forEachService(KServiceManager_onService callback, void* context) {
  if (callback == nullptr) return;
  std::vector<std::string> names;
  BinderRef manager{ConnectServiceManager(ManagerClass())};
  if (manager.binder == nullptr) {
    names = LocalList();
  } else {
    KParcel* reply = nullptr;
    int32_t count = 0;
    // A string takes at least four bytes, so a count the reply cannot hold is refused before the
    // loop: 1000 names need 4000 bytes and do not fit in a 100-byte reply. The 64-bit product
    // cannot overflow.
    if (CallDaemon(manager.binder, kList, nullptr, NoArguments, &reply) == STATUS_OK &&
        KParcel_readInt32(reply, &count) == STATUS_OK && count > 0 &&
        static_cast<uint64_t>(count) * 4 <= static_cast<uint64_t>(KParcel_getDataSize(reply))) {
      for (int32_t i = 0; i < count; ++i) {
        std::string name;
        // Names read before a failure are still reported.
        if (ReadStdString(reply, &name) != STATUS_OK) break;
        names.push_back(std::move(name));
      }
    }
    KParcel_delete(reply);
  }
  for (const std::string& name : names) callback(name.c_str(), context);
}

// Empties this process's registry only; a daemon keeps its entries. Afterwards
// ServiceManagerAvailable returns true even with nothing registered.
void KServiceManagerTest_reset(void) {
  std::map<std::string, KIBinder*> services;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Swapping the entries out lets their references be dropped after the lock is released.
    services.swap(r.services);
    r.declared.clear();
    r.in_use = true;
  }
  for (auto& [name, binder] : services) KIBinder_decStrong(binder);
}

}  // extern "C"
