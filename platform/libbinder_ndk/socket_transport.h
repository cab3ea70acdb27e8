// The socket transport: binder between real processes over Unix sockets.
//
// Each process that hands out a binder listens on an abstract socket named
// after its pid and a random nonce; the service-manager daemon listens on a
// path (KORVANE_SERVICE_MANAGER_SOCKET, default kDefaultServiceManagerSocket)
// and serves the manager as key 0. A proxy's calls take an idle connection to
// the owner (or open one), write the request and read the reply on it, so a
// two-way call costs one round trip; each accepted connection is served by a
// thread of its own with the connecting process's SO_PEERCRED identity.
// One-way calls from one process to another share one connection, so they
// are served in the order they were sent. A nested call back into a caller
// reaches it over a connection of its own, served by another thread there.
//
// References: every binder record carries a credit that the owner has
// counted (the owner counts its own objects as it sends them; a process that
// forwards someone else's object asks the owner to count one first). A proxy
// gathers the credits it arrived with and returns them when it dies; the
// owner keeps an object alive while credits are out.
#pragma once

#include <string>

#include <korvane/binder_ibinder.h>

namespace korvane::binder {

inline constexpr char kDefaultServiceManagerSocket[] = "/run/korvane/servicemanager";
inline constexpr char kServiceManagerSocketVariable[] = "KORVANE_SERVICE_MANAGER_SOCKET";

// The daemon's socket path: the setting, else the default.
std::string ServiceManagerSocketPath();

// A proxy of the daemon's service manager (one strong reference, class
// already set to `clazz`), or null when no daemon answers at the path.
KIBinder* ConnectServiceManager(const KIBinder_Class* clazz);

// Serves `root` as key 0 at the socket `path` (a stale socket file there is
// replaced; a live daemon is not). Returns once listening; false on failure
// with errno set.
bool ServeRootAt(const std::string& path, KIBinder* root);

}  // namespace korvane::binder
