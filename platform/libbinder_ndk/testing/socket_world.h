// Test helper: real processes over the socket transport. Starts a
// service-manager daemon at a fresh socket path (and points this process at
// it) and echo services in processes of their own. Everything it started
// is stopped when it goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace korvane::binder::testing {

class SocketWorld {
 public:
  SocketWorld() = default;
  ~SocketWorld();
  SocketWorld(const SocketWorld&) = delete;
  SocketWorld& operator=(const SocketWorld&) = delete;

  // Makes a private directory, starts the daemon there and sets
  // KORVANE_SERVICE_MANAGER_SOCKET for this process and its children. False
  // when the daemon does not come up.
  bool Start();
  // Starts binder_echo_service registered as `name` and waits until the
  // daemon hands it out; its standard output goes to `log` when given.
  // Returns its pid, or -1.
  pid_t StartEcho(const std::string& name, const std::string& log = "");
  // Runs `argv` (a program path first) to its end with standard output and
  // error captured; returns its exit status (-1 when it did not exit).
  int Run(const std::vector<std::string>& argv, std::string* out, std::string* err);
  // SIGKILL and reap.
  void Kill(pid_t pid);
  // Stops the daemon (SIGTERM, which removes its socket) and reaps it.
  void StopDaemon();

  const std::string& socket_path() const { return path_; }
  const std::string& dir() const { return dir_; }
  pid_t daemon_pid() const { return daemon_; }

 private:
  pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd);

  std::string dir_;
  std::string path_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
};

// Polls `done` until it holds; false when it never did within a bound
// that working code never reaches.
bool WaitUntil(const std::function<bool()>& done);

// Paths of the programs the helper starts.
const char* ServiceManagerProgram();
const char* EchoServiceProgram();

}  // namespace korvane::binder::testing
