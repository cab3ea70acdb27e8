/*
 * Runs a service-manager daemon, echo services and other programs as child processes for tests.
 * Start must come before StartEcho, because it creates the socket directory and sets the
 * environment variable that Spawn passes on to the children. Readiness is found by polling: the
 * daemon's socket must accept a connection, and an echo service must be found by name. Each
 * child's pid is kept until it is killed and reaped, at the latest in the destructor.
 */
#include "socket_world.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>

extern char** environ;

namespace korvane::binder::testing {
namespace {

using base::unique_fd;
using namespace std::chrono_literals;

// Bounds of the waits for a process to come up; never reached when the
// code works.
constexpr int kPollRounds = 1000;
// With 1000 rounds this gives about 10 seconds of sleeping, plus the time the checks themselves
// take.
constexpr auto kPollPause = 10ms;

bool Answers(const std::string& path) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return false;
  // The length check above leaves at least one byte of the zeroed array, so the path ends in a
  // NUL.
  path.copy(sa.sun_path, path.size());
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

// Checks before the first sleep, so a condition that already holds costs no pause.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < kPollRounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

const char* ServiceManagerProgram() { return KORVANE_SERVICEMANAGER_PROGRAM; }
const char* EchoServiceProgram() { return KORVANE_ECHO_SERVICE_PROGRAM; }

SocketWorld::~SocketWorld() {
  // Iterates over a copy because Kill removes the pid from children_.
  for (pid_t pid : std::vector<pid_t>(children_)) Kill(pid);
  StopDaemon();
  // The directory name is empty when Start never made one, and then there is nothing to remove.
  if (!dir_.empty()) {
    unlink(path_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
      // Leftovers in a temporary directory harm nobody.
    }
  }
}

// The first element of argv must be a program path, since posix_spawn does not search PATH. A
// negative descriptor leaves that stream as inherited.
pid_t SocketWorld::Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate at 1 or 2 stays open across exec, while the close-on-exec original does not.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool SocketWorld::Start() {
  char templ[] = "/tmp/korvane-binder-XXXXXX";
  if (mkdtemp(templ) == nullptr) return false;
  dir_ = templ;
  path_ = dir_ + "/servicemanager";
  // Must precede the spawns, which hand the current environment to the child.
  setenv("KORVANE_SERVICE_MANAGER_SOCKET", path_.c_str(), 1);
  unique_fd quiet(open("/dev/null", O_WRONLY | O_CLOEXEC));
  daemon_ = Spawn({ServiceManagerProgram(), path_}, -1, quiet.get());
  return daemon_ >= 0 && WaitUntil([&] { return Answers(path_); });
}

pid_t SocketWorld::StartEcho(const std::string& name, const std::string& log) {
  unique_fd out(open(log.empty() ? "/dev/null" : log.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  pid_t pid = Spawn({EchoServiceProgram(), name}, out.get(), -1);
  if (pid < 0) return -1;
  children_.push_back(pid);
  // The lookup goes through the daemon, so success means that the service is running and
  // registered.
  bool registered = WaitUntil([&] {
    KIBinder* b = KServiceManager_checkService(name.c_str());
    KIBinder_decStrong(b);
    return b != nullptr;
  });
  if (registered) return pid;
  // Reaps a service that never registered, so a failed start leaves no process behind.
  Kill(pid);
  return -1;
}

int SocketWorld::Run(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return -1;
  }
  unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  unique_fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  pid_t pid = Spawn(argv, out_write.get(), err_write.get());
  // The parent's write ends must be closed before reading, or ReadAll would never see the end of
  // the stream.
  out_write.reset();
  err_write.reset();
  if (pid < 0) return -1;
  // Small outputs: read one stream, then the other.
  std::string o = ReadAll(out_read.get());
  std::string e = ReadAll(err_read.get());
  if (out != nullptr) *out = o;
  if (err != nullptr) *err = e;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SocketWorld::Kill(pid_t pid) {
  // For kill, 0 and negative values mean process groups or every process, so they must not get
  // through.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
}

void SocketWorld::StopDaemon() {
  if (daemon_ <= 0) return;
  kill(daemon_, SIGTERM);
  while (waitpid(daemon_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call return at once, so a test may stop the daemon before the destructor does.
  daemon_ = -1;
}

}  // namespace korvane::binder::testing
