// The service manager's seams for the other faces and the daemon.
#pragma once

#include <korvane/binder_ibinder.h>

namespace korvane::binder {

// A new local service-manager object (one strong reference) that serves
// this process's registry to callers of other processes: the daemon's root.
KIBinder* NewServiceManagerObject();

// True when a daemon answers at the socket path, or when this process's own
// registry is in use (something was registered or declared in it). A
// process with neither has no service manager.
bool ServiceManagerAvailable();

}  // namespace korvane::binder
