// The service-manager daemon of the socket transport: serves the registry
// of services at a socket path that every process of the stand-in finds
// (KORVANE_SERVICE_MANAGER_SOCKET, or the default).
//
//   servicemanager [SOCKET_PATH]
//
// It replaces a socket file left by a daemon that is gone, refuses to start
// beside a live one, lets processes of every uid connect, and removes its
// socket when told to stop (SIGTERM, SIGINT).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../service_manager_internal.h"
#include "../socket_transport.h"

namespace {

char g_path[4096];

void Stop(int) {
  unlink(g_path);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : korvane::binder::ServiceManagerSocketPath();
  if (argc > 2 || path.empty() || path[0] == '-' || path.size() >= sizeof(g_path)) {
    fprintf(stderr, "usage: servicemanager [SOCKET_PATH]\n");
    return 2;
  }
  // The default lives in a directory of its own that may not exist yet.
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "servicemanager: cannot make %s: %s\n", dir.c_str(), strerror(errno));
      return 1;
    }
  }
  memcpy(g_path, path.c_str(), path.size() + 1);
  struct sigaction stop{};
  stop.sa_handler = Stop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  KIBinder* root = korvane::binder::NewServiceManagerObject();
  if (!korvane::binder::ServeRootAt(path, root)) {
    fprintf(stderr, "servicemanager: cannot serve at %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  // Every process of the device reaches its service manager, whatever its
  // uid: connecting needs write permission on the socket file.
  if (chmod(path.c_str(), 0666) != 0) {
    fprintf(stderr, "servicemanager: cannot open %s to every uid: %s\n", path.c_str(),
            strerror(errno));
    return 1;
  }
  fprintf(stderr, "servicemanager: serving at %s\n", path.c_str());
  for (;;) pause();
}
