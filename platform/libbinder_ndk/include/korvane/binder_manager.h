// The service manager: a registry of binders by instance name.
//
// It stands beside every process of the binder stand-in: a binder added by
// one process is handed to another as that process's view of it (a proxy
// over the loopback transport when the two differ). Declaring a name is what
// the device manifest does on a real device.
#pragma once

#include <stdbool.h>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers `binder` under `instance` (replacing an earlier registration).
// STATUS_UNEXPECTED_NULL for a null binder or name, STATUS_BAD_VALUE for an
// empty name.
binder_status_t KServiceManager_addService(KIBinder* binder, const char* instance);
// A registered binder with a new strong reference, or NULL; never waits for a
// service to start.
KIBinder* KServiceManager_checkService(const char* instance);
// Marks `instance` as declared (expected on this device).
binder_status_t KServiceManager_declareService(const char* instance);
bool KServiceManager_isDeclared(const char* instance);
// Calls `callback` once per registered name, in name order.
typedef void (*KServiceManager_onService)(const char* instance, void* context);
void KServiceManager_forEachService(KServiceManager_onService callback, void* context);

#ifdef __cplusplus
}  // extern "C"
#endif
