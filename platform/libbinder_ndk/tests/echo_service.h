// The echo service of the binder tests: served in a loopback process, by a
// program of its own (binder_echo_service) for the socket transport, and by
// the test process itself for calls back.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <korvane/binder_ibinder.h>

namespace korvane::binder::testing {

inline constexpr char kEchoDescriptor[] = "korvane.test.IEcho";

enum EchoCode : transaction_code_t {
  kEchoInt = FIRST_CALL_TRANSACTION,  // int32 -> int32 + 1
  kEchoBinder,                        // binder -> the same binder
  kEchoFd,                            // descriptor -> the same descriptor
  kBlockOneway,                       // one-way: waits for kRelease, records its int32
  kFail,                              // PERMISSION_DENIED (after writing a reply word)
  kWhoCalls,                          // -> calling uid, calling pid
  kCallBack,                          // binder -> kEchoInt(10) called on it
  kRelease,                           // lets the blocked one-way calls go
  kOnewayOrder,                       // -> int32 array of the recorded one-way values
  kReadFds,                           // -> for each descriptor: what reading it gives
  kTransactCount,                     // -> calls served so far, this one included
  // This code and every one above it echo the request after the interface
  // token: its bytes and its objects. Other codes are unknown.
  kEchoBytes = 100,
};

struct EchoState {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<int32_t> oneway_order;
  int destroyed = 0;
  int transact_calls = 0;
};

// The class (with dump and shell-command hooks); a binder's user data is
// its EchoState.
KIBinder_Class* EchoClass();
// The class's hooks, for tests that define classes of their own.
void* EchoOnCreate(void* args);
void EchoOnDestroy(void* user_data);
binder_status_t EchoOnTransact(KIBinder* binder, transaction_code_t code, const KParcel* in,
                               KParcel* out);

// kEchoInt on `binder`.
binder_status_t CallEchoInt(KIBinder* binder, int32_t value, int32_t* result);

}  // namespace korvane::binder::testing
