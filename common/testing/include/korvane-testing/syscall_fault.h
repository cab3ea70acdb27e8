// Makes one system call fail for a test, without touching the host: a
// seccomp filter answers the call with an error before it reaches the kernel.
// Filters cannot be removed and belong to the thread that installs them, so
// the body runs on a thread of its own that dies with the filter.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace korvane::testing {

namespace internal {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Installs, on the calling thread, a filter under which system call `nr` of
// this architecture fails with `error`; every other call passes.
inline bool InstallSyscallError(long nr, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // Without privileges a filter needs no_new_privs; it too is per thread.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace internal

// Runs `body` on a fresh thread on which system call `nr` fails with
// `error`, and waits for it. Returns false, without running `body`, when the
// filter cannot be installed.
template <typename Fn>
bool RunWithFailingSyscall(long nr, int error, Fn&& body) {
  bool installed = false;
  std::thread thread([&] {
    installed = internal::InstallSyscallError(nr, error);
    if (installed) std::forward<Fn>(body)();
  });
  thread.join();
  return installed;
}

// Whether this process can install such filters (an emulator such as
// qemu-user refuses them); tests skip when it cannot.
inline bool CanFailSyscalls() {
  return RunWithFailingSyscall(SYS_getpid, EPERM, [] {});
}

// A directory read (getdents64, behind readdir) that fails with `error`.
template <typename Fn>
bool RunWithFailingDirectoryReads(int error, Fn&& body) {
  return RunWithFailingSyscall(SYS_getdents64, error, std::forward<Fn>(body));
}

}  // namespace korvane::testing
