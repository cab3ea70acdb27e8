// The service manager: one registry beside every stand-in process. A
// lookup hands the caller its own view of the registered binder.
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>

#include "binder_internal.h"

namespace {

struct ServiceRegistry {
  std::mutex mutex;
  std::map<std::string, KIBinder*> services;  // one strong reference each
  std::set<std::string> declared;
};

// Lives as long as the process: binder threads may look services up during
// exit.
ServiceRegistry& Registry() {
  static ServiceRegistry* registry = new ServiceRegistry();
  return *registry;
}

}  // namespace

extern "C" {

binder_status_t KServiceManager_addService(KIBinder* binder, const char* instance) {
  if (binder == nullptr || instance == nullptr) return STATUS_UNEXPECTED_NULL;
  if (instance[0] == '\0') return STATUS_BAD_VALUE;
  KIBinder_incStrong(binder);
  KIBinder* old = nullptr;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    KIBinder*& slot = r.services[instance];
    old = slot;
    slot = binder;
  }
  KIBinder_decStrong(old);  // outside the lock: it may run onDestroy
  return STATUS_OK;
}

KIBinder* KServiceManager_checkService(const char* instance) {
  if (instance == nullptr) return nullptr;
  KIBinder* binder = nullptr;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.services.find(instance);
    if (it == r.services.end()) return nullptr;
    binder = it->second;
    KIBinder_incStrong(binder);
  }
  KIBinder* view = korvane::binder::ViewFromCurrent(binder);
  KIBinder_decStrong(binder);
  if (view != nullptr && !KIBinder_isAlive(view)) {
    // A service whose process died is gone from the manager's view.
    KIBinder_decStrong(view);
    return nullptr;
  }
  return view;
}

binder_status_t KServiceManager_declareService(const char* instance) {
  if (instance == nullptr) return STATUS_UNEXPECTED_NULL;
  if (instance[0] == '\0') return STATUS_BAD_VALUE;
  ServiceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.declared.insert(instance);
  return STATUS_OK;
}

bool KServiceManager_isDeclared(const char* instance) {
  if (instance == nullptr) return false;
  ServiceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.declared.count(instance) != 0;
}

void KServiceManager_forEachService(KServiceManager_onService callback, void* context) {
  if (callback == nullptr) return;
  std::set<std::string> names;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, binder] : r.services) names.insert(name);
  }
  for (const std::string& name : names) callback(name.c_str(), context);
}

void KServiceManagerTest_reset(void) {
  std::map<std::string, KIBinder*> services;
  {
    ServiceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    services.swap(r.services);
    r.declared.clear();
  }
  for (auto& [name, binder] : services) KIBinder_decStrong(binder);
}

}  // extern "C"
