// Binder classes, objects, references, and the transaction entry points.
#include <fcntl.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ibinder.h>
#include <korvane/binder_test.h>

#include "binder_internal.h"
#include "parcel_internal.h"

using korvane::base::unique_fd;

// Owns one count in `binder->weak`. The pointer therefore stays readable after the object's life
// has ended, but it may be used as an object only after TryIncStrong succeeds.
struct KIBinder_Weak {
  KIBinder* binder;
};

namespace korvane::binder {
namespace {

// Frees the memory with the last count. The acq_rel order makes writes by other threads that
// dropped their counts earlier visible to the one that deletes.
void DecWeak(KIBinder* binder) {
  if (binder->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete binder;
}

bool IsUserCode(transaction_code_t code) {
  return code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
}

// The request of the dump and shell-command codes: `fd_count` descriptors
// (each may be null, -1; the hook decides), then the argument strings.
struct HookRequest {
  // `fds` closes its descriptors when the request goes out of scope, so a hook merely borrows
  // them. `argv` points into the strings of `args`, which must not change once it is filled.
  unique_fd fds[3];
  std::vector<std::string> args;
  std::vector<const char*> argv;
};

binder_status_t ReadHookRequest(const KParcel* in, size_t fd_count, HookRequest* request) {
  for (size_t i = 0; i < fd_count; ++i) {
    int raw_fd = -1;
    binder_status_t status = KParcel_readParcelFileDescriptor(in, &raw_fd);
    // Takes ownership before the status is looked at, so whatever descriptor came back is closed
    // on the error path too.
    request->fds[i].reset(raw_fd);
    if (status != STATUS_OK) return status;
  }
  int32_t count;
  binder_status_t status = KParcel_readInt32(in, &count);
  if (status != STATUS_OK) return status;
  if (count < 0) return STATUS_BAD_VALUE;
  // Bounds the count before resize allocates for it, taking at least 4 bytes per string: a count
  // of 1000 in a 100-byte parcel needs 4000 and is refused. The 64-bit product cannot overflow.
  if (static_cast<uint64_t>(count) * 4 > static_cast<uint64_t>(KParcel_getDataSize(in))) {
    return STATUS_NOT_ENOUGH_DATA;
  }
  request->args.resize(static_cast<size_t>(count));
  for (std::string& arg : request->args) {
    status = ReadStdString(in, &arg);
    if (status != STATUS_OK) return status;
  }
  // Runs only after every string is read, because filling a string can move its buffer and leave
  // an earlier c_str() dangling.
  for (const std::string& arg : request->args) request->argv.push_back(arg.c_str());
  return STATUS_OK;
}

// Mirror of ReadHookRequest: descriptors, count, strings, in that order. The loops stop at the
// first failure and that status is returned.
binder_status_t WriteHookRequest(KParcel* in, const int* fds, size_t fd_count, const char** args,
                                 uint32_t num_args) {
  if (num_args > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
  binder_status_t status = STATUS_OK;
  for (size_t i = 0; status == STATUS_OK && i < fd_count; ++i) {
    // Any negative descriptor is sent as -1, the one form used for a null descriptor.
    status = KParcel_writeParcelFileDescriptor(in, fds[i] < 0 ? -1 : fds[i]);
  }
  if (status == STATUS_OK) status = KParcel_writeInt32(in, static_cast<int32_t>(num_args));
  for (uint32_t i = 0; status == STATUS_OK && i < num_args; ++i) {
    // A null entry travels as an empty string, so the argument count and the positions of later
    // arguments stay the same.
    const char* arg = args[i] != nullptr ? args[i] : "";
    status = WriteString(in, arg, static_cast<int32_t>(strlen(arg)));
  }
  return status;
}

// Sends a dump or shell-command request, which has no reply content.
binder_status_t TransactHook(KIBinder* binder, transaction_code_t code, const int* fds,
                             size_t fd_count, const char** args, uint32_t num_args) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  KParcel* in = KParcel_create();
  KParcel* out = nullptr;
  binder_status_t status = WriteHookRequest(in, fds, fd_count, args, num_args);
  // Goes through Transact because KIBinder_transact refuses codes outside the user range. Transact
  // leaves the request with its caller, hence the delete below.
  if (status == STATUS_OK) status = Transact(binder, code, in, &out, 0);
  KParcel_delete(in);
  KParcel_delete(out);
  return status;
}

binder_status_t ServeDump(KIBinder* binder, const KParcel* in) {
  KIBinder_onDump on_dump = binder->clazz.load()->on_dump.load();
  // Checked before the request is read: a class without the hook refuses the call whatever the
  // parcel holds.
  if (on_dump == nullptr) return STATUS_INVALID_OPERATION;
  HookRequest request;
  binder_status_t status = ReadHookRequest(in, 1, &request);
  if (status != STATUS_OK) return status;
  return on_dump(binder, request.fds[0].get(), request.argv.data(),
                 static_cast<uint32_t>(request.argv.size()));
}

binder_status_t ServeShellCommand(KIBinder* binder, const KParcel* in) {
  KIBinder_handleShellCommand hook = binder->clazz.load()->on_shell_command.load();
  if (hook == nullptr) return STATUS_INVALID_OPERATION;
  HookRequest request;
  binder_status_t status = ReadHookRequest(in, 3, &request);
  if (status != STATUS_OK) return status;
  // The order in, out, err has to match the array that KBinderTest_shellCommand builds.
  return hook(binder, request.fds[0].get(), request.fds[1].get(), request.fds[2].get(),
              request.argv.data(), static_cast<uint32_t>(request.argv.size()));
}

}  // namespace

bool TryIncStrong(KIBinder* binder) {
  // A plain fetch_add would lift a count of 0 back to 1 after teardown had begun. The loop adds
  // one only to a count it has seen above 0; a failed exchange reloads `count`, and the test is
  // made again.
  int32_t count = binder->strong.load(std::memory_order_relaxed);
  while (count > 0) {
    if (binder->strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

binder_status_t ServeLocal(KIBinder* binder, transaction_code_t code, const KParcel* in,
                           KParcel* out) {
  const KIBinder_Class* clazz = binder->clazz.load();
  // Platform codes are answered before the token check, since their requests carry no interface
  // token.
  switch (code) {
    case kPingTransaction:
      return STATUS_OK;
    case kInterfaceTransaction:
      return WriteString(out, clazz->descriptor.data(),
                         static_cast<int32_t>(clazz->descriptor.size()));
    case kDumpTransaction:
      return ServeDump(binder, in);
    case kShellCommandTransaction:
      return ServeShellCommand(binder, in);
    default:
      break;
  }
  if (!IsUserCode(code)) return STATUS_UNKNOWN_TRANSACTION;
  // The interface token must name this object's interface before the stub
  // sees any byte of the request.
  std::string_view token;
  binder_status_t status = ReadStringView(in, &token);
  if (status != STATUS_OK || token != clazz->descriptor) return STATUS_BAD_TYPE;
  // The read position now stands just behind the token, so the hook starts at the first argument.
  return clazz->on_transact(binder, code, in, out);
}

// The proxy starts without a class; KIBinder_associateClass sets it, and until then
// KIBinder_prepareTransaction refuses the proxy.
KIBinder* NewProxy(ProcessId process, std::unique_ptr<RemoteRef> remote) {
  auto* proxy = new KIBinder();
  proxy->process = process;
  proxy->remote = std::move(remote);
  return proxy;
}

// Sends one transaction of any code (platform codes included).
binder_status_t Transact(KIBinder* binder, transaction_code_t code, KParcel* in, KParcel** out,
                         binder_flags_t flags) {
  *out = nullptr;
  KParcel* reply = KParcel_create();
  // Writing left the position at the end of the request, while both receivers expect it at 0.
  KParcel_setDataPosition(in, 0);
  binder_status_t status = binder->remote != nullptr
                               ? binder->remote->Transact(code, in, reply, flags)
                               : ServeLocal(binder, code, in, reply);
  // A reply is handed out only on success. After a failure `*out` stays null, and anything the
  // hook had already written is dropped.
  if (status != STATUS_OK) {
    KParcel_delete(reply);
    return status;
  }
  if (flags & FLAG_ONEWAY) KParcel_reset(reply);  // one-way calls carry no reply
  // The hook's writes moved the position to the end; the caller reads from the start.
  KParcel_setDataPosition(reply, 0);
  *out = reply;
  return STATUS_OK;
}

bool InterfaceDescriptor(KIBinder* binder, std::string* out) {
  if (binder->remote == nullptr) {
    const KIBinder_Class* clazz = binder->clazz.load();
    *out = clazz != nullptr ? clazz->descriptor : std::string();
    return clazz != nullptr;
  }
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished string, which is not changed again, and can copy it without the lock.
  if (!binder->remote_descriptor_known.load(std::memory_order_acquire)) {
    KParcel* in = KParcel_create();
    KParcel* reply = nullptr;
    // The remote call is made outside the mutex, so a slow peer does not block lookups on other
    // proxies. Two threads may both ask; the second check under the lock lets only the first one
    // store.
    binder_status_t status = Transact(binder, kInterfaceTransaction, in, &reply, 0);
    KParcel_delete(in);
    if (status != STATUS_OK) return false;
    std::string descriptor;
    status = ReadStdString(reply, &descriptor);
    KParcel_delete(reply);
    if (status != STATUS_OK) return false;
    static std::mutex mutex;  // guards the one-time store of the descriptor
    std::lock_guard<std::mutex> lock(mutex);
    if (!binder->remote_descriptor_known.load()) {
      binder->remote_descriptor = std::move(descriptor);
      binder->remote_descriptor_known.store(true, std::memory_order_release);
    }
  }
  *out = binder->remote_descriptor;
  return true;
}

}  // namespace korvane::binder

using namespace korvane::binder;

extern "C" {

// The descriptor and all three hooks are required; the dump and shell-command hooks start out null
// and are set separately.
KIBinder_Class* KIBinder_Class_define(const char* descriptor, KIBinder_Class_onCreate on_create,
                                      KIBinder_Class_onDestroy on_destroy,
                                      KIBinder_Class_onTransact on_transact) {
  if (descriptor == nullptr || on_create == nullptr || on_destroy == nullptr ||
      on_transact == nullptr) {
    return nullptr;
  }
  auto* clazz = new KIBinder_Class();
  {
    // Classes live for the whole process; the list keeps them reachable.
    static std::mutex mutex;
    static auto* classes = new std::vector<KIBinder_Class*>();
    std::lock_guard<std::mutex> lock(mutex);
    classes->push_back(clazz);
  }
  clazz->descriptor = descriptor;
  clazz->on_create = on_create;
  clazz->on_destroy = on_destroy;
  clazz->on_transact = on_transact;
  return clazz;
}

void KIBinder_Class_setOnDump(KIBinder_Class* clazz, KIBinder_onDump on_dump) {
  clazz->on_dump.store(on_dump);
}

void KIBinder_Class_setHandleShellCommand(KIBinder_Class* clazz,
                                          KIBinder_handleShellCommand handle_shell_command) {
  clazz->on_shell_command.store(handle_shell_command);
}

// Entry i names the code FIRST_CALL_TRANSACTION + i. A null name is kept as an empty string so
// that later entries do not shift. The vector has no lock, so it must be filled before other
// threads use the class.
void KIBinder_Class_setTransactionCodeToFunctionNameMap(KIBinder_Class* clazz, const char** names,
                                                        size_t length) {
  clazz->function_names.clear();
  for (size_t i = 0; i < length; ++i) {
    clazz->function_names.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "");
  }
}

// The pointer refers to the class's own string and stays good because classes are not freed.
const char* KIBinder_Class_getDescriptor(const KIBinder_Class* clazz) {
  return clazz->descriptor.c_str();
}

KIBinder* KIBinder_new(const KIBinder_Class* clazz, void* args) {
  if (clazz == nullptr) return nullptr;
  auto* binder = new KIBinder();
  // The object belongs to the process the thread acts as now, not to the one that later uses it.
  binder->process = CurrentProcess();
  binder->clazz.store(clazz);
  // The result of on_create is kept as the user data and handed to on_destroy when the last strong
  // reference goes.
  binder->user_data = clazz->on_create(args);
  return binder;
}

void KIBinder_incStrong(KIBinder* binder) {
  // Relaxed is enough because the caller must already hold a strong reference, which keeps the
  // object alive during the add.
  if (binder != nullptr) binder->strong.fetch_add(1, std::memory_order_relaxed);
}

// Ends the object's life at the last strong reference, which may come before its memory goes. With
// one KIBinder_Weak outstanding the counts are strong 1, weak 2; this call makes them 0 and 1
// after on_destroy, and KIBinder_Weak_delete then frees the memory.
void KIBinder_decStrong(KIBinder* binder) {
  if (binder == nullptr) return;
  if (binder->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (binder->remote != nullptr) {
    // Comes before the reset, while the proxy still has the RemoteRef that ForgetProxy may need.
    ForgetProxy(binder);
    binder->remote.reset();
  } else {
    binder->clazz.load()->on_destroy(binder->user_data);
    binder->user_data = nullptr;
  }
  // Gives back the single weak count that all strong references hold together.
  DecWeak(binder);
}

KIBinder_Weak* KIBinder_Weak_new(KIBinder* binder) {
  if (binder == nullptr) return nullptr;
  binder->weak.fetch_add(1, std::memory_order_relaxed);
  return new KIBinder_Weak{binder};
}

void KIBinder_Weak_delete(KIBinder_Weak* weak) {
  if (weak == nullptr) return;
  DecWeak(weak->binder);
  delete weak;
}

// On success the caller gets a strong reference of its own to drop; `weak` stays valid and still
// has to be deleted.
KIBinder* KIBinder_Weak_promote(KIBinder_Weak* weak) {
  if (weak == nullptr) return nullptr;
  return TryIncStrong(weak->binder) ? weak->binder : nullptr;
}

bool KIBinder_associateClass(KIBinder* binder, const KIBinder_Class* clazz) {
  if (binder == nullptr || clazz == nullptr) return false;
  const KIBinder_Class* current = binder->clazz.load();
  // A local binder, or a proxy that already has a class, is never changed: the answer is just
  // whether the pointers match. Two classes defined with the same descriptor are therefore
  // different here.
  if (current != nullptr || binder->remote == nullptr) return current == clazz;
  std::string descriptor;
  if (!InterfaceDescriptor(binder, &descriptor) || descriptor != clazz->descriptor) return false;
  const KIBinder_Class* expected = nullptr;
  // Another thread may have set a class since the load above. The failed exchange puts that class
  // in `expected`, and the call still succeeds if it is the same one.
  return binder->clazz.compare_exchange_strong(expected, clazz) || expected == clazz;
}

const KIBinder_Class* KIBinder_getClass(KIBinder* binder) { return binder->clazz.load(); }

void* KIBinder_getUserData(KIBinder* binder) {
  return binder->remote != nullptr ? nullptr : binder->user_data;
}

bool KIBinder_isRemote(const KIBinder* binder) { return binder->remote != nullptr; }

// A local object counts as alive as long as the caller can hold it; for a proxy the transport
// decides.
bool KIBinder_isAlive(const KIBinder* binder) {
  return binder->remote == nullptr || binder->remote->IsAlive();
}

binder_status_t KIBinder_ping(KIBinder* binder) {
  KParcel* in = KParcel_create();
  KParcel* out = nullptr;
  binder_status_t status = Transact(binder, kPingTransaction, in, &out, 0);
  KParcel_delete(in);
  KParcel_delete(out);
  return status;
}

// Transact and ServeLocal do not consult these three flags; the KBinderTest getters below read
// them back.
void KIBinder_markVintfStability(KIBinder* binder) { binder->vintf.store(true); }
void KIBinder_setRequestingSid(KIBinder* binder, bool value) { binder->requesting_sid.store(value); }
void KIBinder_setInheritRt(KIBinder* binder, bool value) { binder->inherit_rt.store(value); }

// Starts the request with the class's descriptor, the token that ServeLocal compares before it
// calls the transact hook. The caller owns the parcel until KIBinder_transact takes it.
binder_status_t KIBinder_prepareTransaction(KIBinder* binder, KParcel** in) {
  if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
  const KIBinder_Class* clazz = binder->clazz.load();
  if (clazz == nullptr) return STATUS_INVALID_OPERATION;
  KParcel* parcel = KParcel_create();
  binder_status_t status =
      WriteString(parcel, clazz->descriptor.data(), static_cast<int32_t>(clazz->descriptor.size()));
  if (status != STATUS_OK) {
    KParcel_delete(parcel);
    return status;
  }
  *in = parcel;
  return STATUS_OK;
}

// Consumes the request on every path past the null checks, failures included, and leaves `*in`
// null. If a null check fails, a request that was passed in still belongs to the caller.
binder_status_t KIBinder_transact(KIBinder* binder, transaction_code_t code, KParcel** in,
                                  KParcel** out, binder_flags_t flags) {
  if (out != nullptr) *out = nullptr;
  if (binder == nullptr || in == nullptr || *in == nullptr || out == nullptr) {
    return STATUS_UNEXPECTED_NULL;
  }
  KParcel* request = std::exchange(*in, nullptr);
  binder_status_t status;
  // The flags are compared as a whole, so FLAG_ONEWAY combined with any other bit is refused.
  if (flags != 0 && flags != FLAG_ONEWAY) {
    status = STATUS_BAD_VALUE;
  } else if (!(code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION)) {
    status = STATUS_UNKNOWN_TRANSACTION;
  } else {
    status = Transact(binder, code, request, out, flags);
  }
  KParcel_delete(request);
  return status;
}

binder_status_t KIBinder_dump(KIBinder* binder, int fd, const char** args, uint32_t num_args) {
  // The single descriptor is passed by address as an array of one.
  return TransactHook(binder, kDumpTransaction, &fd, 1, args, num_args);
}

binder_status_t KBinderTest_shellCommand(KIBinder* binder, int in, int out, int err,
                                         const char** argv, uint32_t argc) {
  const int fds[3] = {in, out, err};
  return TransactHook(binder, kShellCommandTransaction, fds, 3, argv, argc);
}

bool KBinderTest_isVintfStable(const KIBinder* binder) { return binder->vintf.load(); }
bool KBinderTest_getRequestingSid(const KIBinder* binder) { return binder->requesting_sid.load(); }
bool KBinderTest_getInheritRt(const KIBinder* binder) { return binder->inherit_rt.load(); }

const char* KBinderTest_getFunctionName(const KIBinder_Class* clazz, transaction_code_t code) {
  if (code < FIRST_CALL_TRANSACTION) return nullptr;
  // The check above keeps this unsigned subtraction from wrapping. With two names stored,
  // FIRST_CALL_TRANSACTION + 1 gives the second and + 2 gives null.
  size_t index = code - FIRST_CALL_TRANSACTION;
  return index < clazz->function_names.size() ? clazz->function_names[index].c_str() : nullptr;
}

}  // extern "C"
