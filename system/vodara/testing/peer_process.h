// The other process of a test of a queue shared between two processes: a
// forked child that runs a body, with a watchdog alarm in both processes so
// that an exchange that hangs ends them instead of hanging the test run.
//
//   PeerProcess writer(60, [&] { return WriteAll(queue) == kTotal; });
//   ... read in this process ...
//   EXPECT_TRUE(writer.Join(/*kill=*/readFailed));
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::vodara::testing {

class PeerProcess {
 public:
  // Forks; the child runs `body` and exits with 0 when it returns true, 2
  // otherwise.
  template <typename Body>
  PeerProcess(unsigned watchdogSeconds, Body body) : pid_(fork()) {
    if (pid_ == 0) {
      alarm(watchdogSeconds);
      _exit(body() ? 0 : 2);
    }
    alarm(watchdogSeconds);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) Join(/*kill=*/true);
  }

  bool started() const { return pid_ > 0; }

  // Reaps the child, killing it first when `kill` (a side that gave up must
  // not wait for its peer's time-outs), and stops the watchdog; whether the
  // child exited with 0.
  bool Join(bool kill = false) {
    if (pid_ <= 0) return false;
    if (kill) ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    alarm(0);
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_;
};

}  // namespace korvane::vodara::testing
