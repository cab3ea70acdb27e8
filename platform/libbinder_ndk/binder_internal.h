// Binder objects and the transport seam.
//
// A local binder serves its transactions through its class's hooks. A proxy
// holds a RemoteRef: the transport's handle on an object of another process.
// The loopback transport (loopback.cpp) is one implementation; a transport
// between real processes plugs in the same way.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <korvane/binder_ibinder.h>

namespace korvane::binder {

// Codes the platform serves itself, outside the interface's code range.
inline constexpr transaction_code_t kPingTransaction = 0x5f504e47;       // '_PNG'
inline constexpr transaction_code_t kDumpTransaction = 0x5f444d50;       // '_DMP'
inline constexpr transaction_code_t kInterfaceTransaction = 0x5f4e5446;  // '_NTF'
inline constexpr transaction_code_t kShellCommandTransaction = 0x5f434d44;  // '_CMD'

// The transport's side of a proxy.
class RemoteRef {
 public:
  virtual ~RemoteRef() = default;
  // Sends `in` and, for two-way calls, fills `out`. `in` is positioned at 0.
  virtual binder_status_t Transact(transaction_code_t code, const KParcel* in, KParcel* out,
                                   binder_flags_t flags) = 0;
  virtual bool IsAlive() const = 0;
  // The object itself when it lives in this address space (loopback), else
  // null.
  virtual KIBinder* LocalNode() const = 0;
};

// Which (stand-in) process the calling thread acts as; 0 is the real one.
using ProcessId = int32_t;
ProcessId CurrentProcess();

// Serves one transaction on a local binder: platform codes, the interface
// token check, then the class's transact hook. `in` is positioned at 0.
binder_status_t ServeLocal(KIBinder* binder, transaction_code_t code, const KParcel* in,
                           KParcel* out);

// Sends one transaction of any code (the platform's own included) without
// taking `in`; on success `*out` is a new reply positioned at 0.
binder_status_t Transact(KIBinder* binder, transaction_code_t code, KParcel* in, KParcel** out,
                         binder_flags_t flags);
// The interface descriptor of the object behind `binder` (asked once for a
// proxy, then remembered). False when it cannot be had.
bool InterfaceDescriptor(KIBinder* binder, std::string* out);

// Serves one transaction on a local binder for a caller of another real
// process: calls made while it runs see `uid` and `pid` as the caller.
binder_status_t ServeFor(uid_t uid, pid_t pid, KIBinder* binder, transaction_code_t code,
                         const KParcel* in, KParcel* out);

// Takes a strong reference unless the last one is already gone (an object
// whose life has ended is never revived).
bool TryIncStrong(KIBinder* binder);

// A new proxy (one strong reference) acting in `process` over `remote`.
KIBinder* NewProxy(ProcessId process, std::unique_ptr<RemoteRef> remote);
// Called when a proxy's last strong reference goes, before its RemoteRef is
// dropped (the loopback transport forgets its proxy table entry here).
void ForgetProxy(KIBinder* proxy);

}  // namespace korvane::binder

struct KIBinder_Class {
  std::string descriptor;
  KIBinder_Class_onCreate on_create = nullptr;
  KIBinder_Class_onDestroy on_destroy = nullptr;
  KIBinder_Class_onTransact on_transact = nullptr;
  std::atomic<KIBinder_onDump> on_dump{nullptr};
  std::atomic<KIBinder_handleShellCommand> on_shell_command{nullptr};
  std::vector<std::string> function_names;  // set once, before use
};

struct KIBinder {
  // `weak` counts the weak references plus one for all strong ones; the
  // memory goes with the last weak, the object's life with the last strong.
  std::atomic<int32_t> strong{1};
  std::atomic<int32_t> weak{1};
  korvane::binder::ProcessId process = 0;
  std::atomic<const KIBinder_Class*> clazz{nullptr};
  void* user_data = nullptr;                          // local binders
  std::unique_ptr<korvane::binder::RemoteRef> remote;  // proxies
  std::string remote_descriptor;                      // proxies, once fetched
  std::atomic<bool> remote_descriptor_known{false};
  std::atomic<bool> vintf{false};
  std::atomic<bool> requesting_sid{false};
  std::atomic<bool> inherit_rt{false};
};

namespace korvane::binder {
// `binder` as the calling thread's process sees it (a new strong
// reference), or null when it cannot reach that process.
KIBinder* ViewFromCurrent(KIBinder* binder);
}  // namespace korvane::binder
