// A walk through the binder stand-in: an echo service registered with the
// service manager by a loopback process, found by name, called over the
// loopback transport, a binder passed out and back and a descriptor passed
// through.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

namespace {

constexpr char kDescriptor[] = "korvane.demo.IEcho";
// The descriptor followed by an instance name; the service is declared, registered and looked up
// under this same string.
constexpr char kInstance[] = "korvane.demo.IEcho/default";

// Both sides use these codes, which count up from the first one the platform leaves to interfaces.
enum : transaction_code_t { kEcho = FIRST_CALL_TRANSACTION, kEchoBinder, kEchoFd, kWhoCalls, kFail };

// The argument of KIBinder_new becomes the user data unchanged. Here it is a string literal, so
// OnDestroy prints it and has nothing to free.
void* OnCreate(void* args) { return args; }
void OnDestroy(void* name) { std::printf("  onDestroy: %s is gone\n", static_cast<const char*>(name)); }

binder_status_t OnTransact(KIBinder*, transaction_code_t code, const KParcel* in, KParcel* out) {
  switch (code) {
    case kEcho: {
      std::string text;
      // The reader calls back with the length it needs, and the lambda lends it the string's own
      // storage, so the text is received without a second buffer. A negative length leaves the
      // string empty.
      binder_status_t s = KParcel_readString(in, &text, [](void* t, int32_t n, char** buf) {
        static_cast<std::string*>(t)->assign(n > 0 ? n : 0, '\0');
        *buf = static_cast<std::string*>(t)->data();
        return true;
      });
      if (s != STATUS_OK) return s;
      text.pop_back();
      text = "echo: " + text;
      return KParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
    }
    case kEchoBinder: {
      KIBinder* b = nullptr;
      binder_status_t s = KParcel_readStrongBinder(in, &b);
      if (s == STATUS_OK) {
        std::printf("  service got a binder: %s\n", KIBinder_isRemote(b) ? "a proxy" : "local");
        s = KParcel_writeStrongBinder(out, b);
      }
      // Drops the reference the read gave out, whether or not the write succeeded. `b` may still
      // be null here, which KIBinder_decStrong ignores.
      KIBinder_decStrong(b);
      return s;
    }
    case kEchoFd: {
      int fd = -1;
      binder_status_t s = KParcel_readParcelFileDescriptor(in, &fd);
      // Takes the descriptor before the status check, so every return closes it. The write below
      // therefore only borrows it.
      korvane::base::unique_fd owned(fd);
      if (s != STATUS_OK) return s;
      std::printf("  service got descriptor %d (its own copy)\n", owned.get());
      return KParcel_writeParcelFileDescriptor(out, owned.get());
    }
    case kWhoCalls:
      std::printf("  service sees calling uid %d, pid %d\n",
                  static_cast<int>(KIBinder_getCallingUid()), static_cast<int>(KIBinder_getCallingPid()));
      return STATUS_OK;
    case kFail: {
      KStatus* status = KStatus_fromServiceSpecificErrorWithMessage(2, "no device");
      // The error travels as reply content, so the transaction itself succeeds and the caller
      // finds the error by reading the status header.
      binder_status_t s = KParcel_writeStatusHeader(out, status);
      KStatus_delete(status);
      return s;
    }
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

KIBinder_Class* EchoClass() {
  // Defined once, because each define call makes a new class and KIBinder_associateClass compares
  // classes by pointer.
  static KIBinder_Class* clazz = KIBinder_Class_define(kDescriptor, OnCreate, OnDestroy, OnTransact);
  return clazz;
}

// Sends one two-way call and returns the reply, which the caller must delete. The result is null
// if the request could not be prepared or the call failed.
template <typename Fill>
KParcel* Call(KIBinder* binder, transaction_code_t code, Fill fill) {
  KParcel* in = nullptr;
  KParcel* out = nullptr;
  if (KIBinder_prepareTransaction(binder, &in) != STATUS_OK) return nullptr;
  // The token is already in the parcel, so `fill` appends the arguments behind it.
  fill(in);
  binder_status_t status = KIBinder_transact(binder, code, &in, &out, 0);
  if (status != STATUS_OK) std::printf("  transaction failed: %s\n", KStatus_codeName(status));
  return out;
}

}  // namespace

int main() {
  std::printf("== a service process registers an echo service\n");
  KBinderProcess service_process = KBinderTest_newProcess();
  // Entering a process returns the one just left, which is kept for the way back. The service has
  // to be created in between, as KIBinder_new records the current process as its home.
  KBinderProcess me = KBinderTest_enterProcess(service_process);
  KIBinder* service = KIBinder_new(EchoClass(), const_cast<char*>("the echo service"));
  KServiceManager_declareService(kInstance);
  KServiceManager_addService(service, kInstance);
  // Gives up the creator's reference; from here on the registration has to keep the service alive.
  KIBinder_decStrong(service);
  KBinderTest_enterProcess(me);

  std::printf("== this process finds it by name\n");
  std::printf("  declared: %s\n", KServiceManager_isDeclared(kInstance) ? "yes" : "no");
  KIBinder* proxy = KServiceManager_checkService(kInstance);
  // The association inside this argument list is needed beyond the printout: without a class on
  // the proxy, KIBinder_prepareTransaction fails and every Call below returns null.
  std::printf("  got a %s; class adopted: %s\n", KIBinder_isRemote(proxy) ? "proxy" : "local object",
              KIBinder_associateClass(proxy, EchoClass()) ? kDescriptor : "no");

  std::printf("== a two-way call over the loopback transport\n");
  KParcel* reply = Call(proxy, kEcho, [](KParcel* in) { KParcel_writeString(in, "hello", 5); });
  std::string text;
  KParcel_readString(reply, &text, [](void* t, int32_t n, char** buf) {
    static_cast<std::string*>(t)->assign(n > 0 ? n : 0, '\0');
    *buf = static_cast<std::string*>(t)->data();
    return true;
  });
  // The text has been copied into `text`, so the reply can go before it is printed.
  KParcel_delete(reply);
  std::printf("  reply: \"%s\"\n", text.c_str());

  std::printf("== a binder passed out and back\n");
  KIBinder* mine = KIBinder_new(EchoClass(), const_cast<char*>("this process's own object"));
  reply = Call(proxy, kEchoBinder, [&](KParcel* in) { KParcel_writeStrongBinder(in, mine); });
  KIBinder* back = nullptr;
  KParcel_readStrongBinder(reply, &back);
  KParcel_delete(reply);
  // Comparing pointers shows that the round trip led back to the object itself and not to a proxy
  // for it.
  std::printf("  came back as the same local object: %s\n", back == mine ? "yes" : "no");
  // Two references to drop: one from reading the reply, one from KIBinder_new.
  KIBinder_decStrong(back);
  KIBinder_decStrong(mine);

  std::printf("== a descriptor passed through\n");
  korvane::base::unique_fd memfd(memfd_create("demo", MFD_CLOEXEC));
  const char payload[] = "shared bytes";
  // sizeof counts the terminator, so 13 bytes are written for the 12 characters.
  if (write(memfd.get(), payload, sizeof(payload)) != sizeof(payload)) return 1;
  reply = Call(proxy, kEchoFd, [&](KParcel* in) { KParcel_writeParcelFileDescriptor(in, memfd.get()); });
  int raw = -1;
  KParcel_readParcelFileDescriptor(reply, &raw);
  KParcel_delete(reply);
  korvane::base::unique_fd received(raw);
  char buf[32] = {};
  // Reads at offset 0 explicitly, because the write moved the file offset to 13 and a duplicate
  // descriptor shares that offset. One byte of the zeroed buffer is held back so the text stays
  // terminated.
  ssize_t n = pread(received.get(), buf, sizeof(buf) - 1, 0);
  std::printf("  received descriptor %d reads \"%s\" (%zd bytes); ours (%d) stays open\n",
              received.get(), buf, n, memfd.get());

  std::printf("== the calling identity travels with the call\n");
  // Set before the call, so that the uid and pid printed by kWhoCalls are 1000 and 4242.
  KBinderTest_setIdentity(me, 1000, 4242);
  KParcel_delete(Call(proxy, kWhoCalls, [](KParcel*) {}));

  std::printf("== a service-specific error in the reply's status header\n");
  // Call prints no failure here, since the transaction is fine and the error sits in the reply.
  reply = Call(proxy, kFail, [](KParcel*) {});
  KStatus* status = nullptr;
  KParcel_readStatusHeader(reply, &status);
  KParcel_delete(reply);
  const char* description = KStatus_getDescription(status);
  std::printf("  status: %s\n", description);
  // The description is a separate allocation from the status, so each is released by its own
  // function.
  KStatus_deleteDescription(description);
  KStatus_delete(status);

  std::printf("== a call to a code the service does not serve\n");
  // 99 is not in the enum, so the call ends in STATUS_UNKNOWN_TRANSACTION; Call prints that and
  // returns null.
  KParcel_delete(Call(proxy, 99, [](KParcel*) {}));

  std::printf("== the last references go\n");
  // The registration goes first, then this process's hold on the proxy; losing its last strong
  // reference makes a proxy release its RemoteRef.
  KServiceManagerTest_reset();
  KIBinder_decStrong(proxy);
  std::printf("done\n");
  return 0;
}
