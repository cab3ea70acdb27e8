/*
 * Runs the daemon as a real child process and looks at it from outside. Start brings up the
 * service manager, spawns the host program through the namespace script, optionally under strace,
 * and waits until the service is registered. Everything later depends on that: the daemon's pid is
 * read from its own dump, because the spawned child may be strace, and Stop and the destructor
 * signal the one and reap the other.
 */
#include "daemon_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <korvane-base/file.h>
#include <korvane-base/unique_fd.h>
#include <korvane/binder_manager.h>

extern char** environ;

namespace usbmtp_service::testing {
namespace {

using binder_safe::SpIBinder;
using korvane::base::unique_fd;
using korvane::binder::testing::WaitUntil;

}  // namespace

const char* MtpdHostProgram() { return MTPD_HOST_PROGRAM; }
const char* MtpdCallerProgram() { return MTPD_CALLER_PROGRAM; }
const char* SvccmdProgram() { return SVCCMD_PROGRAM; }

DaemonProcess::~DaemonProcess() {
  // This guard matters beyond saving work: kill with pid -1 would signal every process this root
  // process may signal.
  if (child_ <= 0) return;
  // Under strace the daemon is a separate process from the child, so both are killed, but only the
  // child can be reaped here.
  if (daemon_pid_ > 0) kill(daemon_pid_, SIGKILL);
  kill(child_, SIGKILL);
  while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool DaemonProcess::Start(const std::vector<std::string>& functions, const std::string& traced) {
  // The socket's directory is private to its maker; callers of other uids
  // must reach the socket in it.
  if (!world_.Start() || chmod(world_.dir().c_str(), 0755) != 0) return false;

  std::vector<std::string> argv = {MTPD_NS_SCRIPT};
  // The script is limited to one function only when exactly one is asked for; an empty list starts
  // it the same way as two names do.
  if (functions.size() == 1) argv.insert(argv.end(), {"--only", functions[0]});
  argv.push_back("--");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  if (!traced.empty()) {
    // The main thread only: its calls come out whole, one a line.
    argv.insert(argv.end(), {"strace", "-qq", "-o", trace_path(), "-e", "trace=" + traced});
    // The leak checker stops the world through ptrace, which strace holds.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":detect_leaks=0");
  }
  argv.push_back(MtpdHostProgram());

  // These arrays point into the strings of argv and env, so neither vector may change between here
  // and the spawn.
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  unique_fd log(open((world_.dir() + "/mtpd.log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log descriptor itself is close-on-exec, but the copies made by dup2 are not, so the
  // program inherits just its two output streams.
  posix_spawn_file_actions_adddup2(&actions, log.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.get(), STDERR_FILENO);
  const int spawned = posix_spawn(&child_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    child_ = -1;
    return false;
  }

  bool exited = false;
  // Ends early when the child dies, instead of waiting out the time limit for a service that can
  // no longer register.
  const bool registered = WaitUntil([&] {
    exited = waitpid(child_, nullptr, WNOHANG) == child_;
    return exited || Daemon() != nullptr;
  });
  // The child was already reaped inside the wait, so its pid is forgotten; otherwise the
  // destructor could signal an unrelated process that has been given the same number.
  if (exited) child_ = -1;
  if (!registered || exited) return false;
  daemon_pid_ = DaemonPid();
  return daemon_pid_ > 0;
}

int DaemonProcess::Stop(int signal) {
  if (child_ <= 0 || daemon_pid_ <= 0) return -1;
  // The signal goes to the daemon rather than to strace, which ends with its tracee and passes on
  // the exit status.
  kill(daemon_pid_, signal);
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  daemon_pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<IMtpDaemon> DaemonProcess::Daemon() const {
  auto daemon = IMtpDaemon::try_from(SpIBinder::adopt(KServiceManager_checkService(kInstance)));
  return daemon.ok() ? *daemon : nullptr;
}

std::string DaemonProcess::Dump() const {
  std::shared_ptr<IMtpDaemon> daemon = Daemon();
  if (daemon == nullptr) return "<no daemon>";
  unique_fd sink(memfd_create("dump", MFD_CLOEXEC));
  const binder_status_t status = KIBinder_dump(daemon->as_binder().get(), sink.get(), nullptr, 0);
  if (status != STATUS_OK) return "<dump failed: " + std::to_string(status) + ">";
  std::string text(4096, '\0');
  // Reads from offset 0 explicitly, because the daemon writes through a duplicate that shares this
  // file's position and leaves it at the end. Text beyond 4096 bytes is cut off.
  const ssize_t n = pread(sink.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Finds the line by its prefix and reads the number backwards from the line's end. For "    MTP:
// open (fd: 5)" it steps over the bracket and collects "5"; "    MTP: uninitialized" has no digits
// there and gives -1, as do the placeholder texts Dump returns when it fails.
int DaemonProcess::DumpNumber(const std::string& prefix) const {
  const std::string text = Dump();
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  const size_t end = text.find('\n', at);
  size_t digits = end;
  while (digits > at && text[digits - 1] == ')') --digits;
  size_t start = digits;
  while (start > at && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return start == digits ? -1 : atoi(text.substr(start, digits - start).c_str());
}

pid_t DaemonProcess::DaemonPid() const { return DumpNumber("  Daemon PID: "); }

int DaemonProcess::Run(uid_t uid, const std::vector<std::string>& argv, std::string* out,
                       std::string* err) {
  std::vector<std::string> command;
  // For another uid, setpriv changes user and group to the same number and drops the supplementary
  // groups, so the callee keeps none of root's group rights; uid 0 runs the command directly.
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    command = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return world_.Run(command, out, err);
}

std::string DaemonProcess::Log() const {
  std::string text;
  return korvane::base::ReadFileToString(world_.dir() + "/mtpd.log", &text) ? text : "";
}

}  // namespace usbmtp_service::testing
