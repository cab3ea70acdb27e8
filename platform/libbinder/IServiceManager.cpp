/*
 * Forwards service lookups and registration to the core's manager, converting names between UTF-16
 * and UTF-8. The wrapper object carries no state of its own.
 */
#include <binder/IServiceManager.h>

#include <string>

#include <korvane/binder_manager.h>
#include <utils/String8.h>

#include "service_manager_internal.h"

namespace korvane {

std::vector<String16> IServiceManager::listServices(int) const {
  std::vector<String16> names;
  // The lambda captures nothing so that it can serve as a plain function pointer; the vector
  // travels through the context argument.
  KServiceManager_forEachService(
      [](const char* name, void* context) {
        static_cast<std::vector<String16>*>(context)->emplace_back(name);
      },
      &names);
  return names;
}

sp<IBinder> IServiceManager::checkService(const String16& name) const {
  return IBinder::adopt(KServiceManager_checkService(String8(name).c_str()));
}

status_t IServiceManager::addService(const String16& name, const sp<IBinder>& service) {
  return KServiceManager_addService(service != nullptr ? service->kbinder() : nullptr,
                                    String8(name).c_str());
}

bool IServiceManager::isDeclared(const String16& name) const {
  return KServiceManager_isDeclared(String8(name).c_str());
}

sp<IServiceManager> defaultServiceManager() {
  // Tested on every call, ahead of the static, so a null answer is not remembered and a later call
  // can still succeed.
  if (!binder::ServiceManagerAvailable()) return nullptr;
  static sp<IServiceManager> manager(new IServiceManager());
  return manager;
}

}  // namespace korvane
