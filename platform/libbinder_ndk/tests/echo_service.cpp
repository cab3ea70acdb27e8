/*
 * Implements a binder class whose transactions return, forward or record what the caller sends, so
 * that tests can observe how calls, objects and descriptors travel. EchoClass ties the hooks
 * together, and EchoOnTransact chooses the behaviour by transaction code. The object's user data
 * is an EchoState that the creator supplies and keeps; its mutex guards the counters, the release
 * flag and the recorded order. Blocked calls wait on the state's condition variable until a
 * kRelease call arrives on another thread. CallEchoInt is the client side, used here for calling
 * back into a binder received in a request.
 */
#include "echo_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>

namespace korvane::binder::testing {
namespace {

using namespace std::chrono_literals;
using base::unique_fd;

// Test bound for the blocked one-way calls; never reached when the code
// works.
constexpr auto kWaitLimit = 10s;


// What a descriptor reads from its start, up to 256 bytes.
std::string ReadFromStart(int fd) {
  char buffer[256];
  ssize_t n = pread(fd, buffer, sizeof(buffer), 0);
  // pread leaves the file offset alone but fails on pipes and sockets, which cannot seek. For
  // those the plain read consumes the data instead.
  if (n < 0) n = read(fd, buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A null descriptor still adds an empty text, so the reply keeps one entry per descriptor in
// request order. The first failing read ends the run, whether the data ran out or the word is not
// a descriptor.
binder_status_t ReadFds(const KParcel* in, KParcel* out) {
  // The request is a run of descriptors; read until there are no more.
  std::vector<std::string> texts;
  for (;;) {
    int fd = -1;
    if (KParcel_readParcelFileDescriptor(in, &fd) != STATUS_OK) break;
    unique_fd owned(fd);
    texts.push_back(owned.ok() ? ReadFromStart(owned.get()) : std::string());
  }
  binder_status_t s = KParcel_writeInt32(out, static_cast<int32_t>(texts.size()));
  for (const std::string& t : texts) {
    // Once a write fails, `s` keeps that first error and the remaining strings are skipped.
    if (s == STATUS_OK) s = KParcel_writeString(out, t.data(), static_cast<int32_t>(t.size()));
  }
  return s;
}

// Prints what each descriptor of the request reads, so that a shell sees
// them arrive readable. Only a word where a descriptor was written reads as
// one.
void ReportDescriptors(const KParcel* in, int32_t start) {
  int32_t size = KParcel_getDataSize(in);
  for (int32_t at = start; at + 4 <= size; at += 4) {
    // The position is set for every word because a read may or may not have moved it. With start 4
    // and size 12, offsets 4 and 8 are tried.
    KParcel_setDataPosition(in, at);
    int fd = -1;
    if (KParcel_readParcelFileDescriptor(in, &fd) != STATUS_OK || fd < 0) continue;
    unique_fd owned(fd);
    std::string text = ReadFromStart(owned.get());
    if (size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    printf("echo: descriptor at 0x%08x reads '%s'\n", static_cast<unsigned>(at), text.c_str());
  }
  // Output to a pipe or file is buffered in full, and the service program runs until killed, so
  // unflushed lines would be lost.
  fflush(stdout);
  KParcel_setDataPosition(in, start);
}

}  // namespace

void* EchoOnCreate(void* args) { return args; }

// The state is not freed here, because it belongs to whoever created the binder. It must therefore
// outlive the binder.
void EchoOnDestroy(void* user_data) {
  auto* state = static_cast<EchoState*>(user_data);
  std::lock_guard<std::mutex> lock(state->mutex);
  ++state->destroyed;
  state->cv.notify_all();
}

binder_status_t EchoOnTransact(KIBinder* binder, transaction_code_t code, const KParcel* in,
                               KParcel* out) {
  auto* state = static_cast<EchoState*>(KIBinder_getUserData(binder));
  {
    // The lock ends with this block, since several cases below take the same non-recursive mutex.
    // Counting before the dispatch makes kTransactCount include its own call.
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->transact_calls;
  }
  switch (code) {
    case kEchoInt: {
      int32_t v;
      binder_status_t s = KParcel_readInt32(in, &v);
      return s != STATUS_OK ? s : KParcel_writeInt32(out, v + 1);
    }
    case kEchoBinder: {
      KIBinder* b = nullptr;
      binder_status_t s = KParcel_readStrongBinder(in, &b);
      if (s == STATUS_OK) s = KParcel_writeStrongBinder(out, b);
      // The reference obtained by the read is dropped only after the reply has been written.
      KIBinder_decStrong(b);
      return s;
    }
    case kEchoFd: {
      int fd = -1;
      binder_status_t s = KParcel_readParcelFileDescriptor(in, &fd);
      // Takes ownership on both paths. The reply parcel holds its own duplicate, so closing this
      // one on return does not affect it.
      unique_fd owned(fd);
      return s != STATUS_OK ? s : KParcel_writeParcelFileDescriptor(out, owned.get());
    }
    case kBlockOneway: {
      int32_t v = 0;
      KParcel_readInt32(in, &v);
      std::unique_lock<std::mutex> lock(state->mutex);
      // The wait gives up the mutex, which lets kRelease set the flag. The flag is tested first
      // and is not cleared in this handler, so a call arriving after the release does not block.
      state->cv.wait_for(lock, kWaitLimit, [&] { return state->released; });
      state->oneway_order.push_back(v);
      state->cv.notify_all();
      return STATUS_OK;
    }
    case kFail:
      KParcel_writeInt32(out, 1234);  // must not reach the caller
      return STATUS_PERMISSION_DENIED;
    case kWhoCalls:
      KParcel_writeInt32(out, static_cast<int32_t>(KIBinder_getCallingUid()));
      return KParcel_writeInt32(out, static_cast<int32_t>(KIBinder_getCallingPid()));
    case kCallBack: {
      KIBinder* b = nullptr;
      binder_status_t s = KParcel_readStrongBinder(in, &b);
      if (s != STATUS_OK) return s;
      // A null binder or one of another class ends as STATUS_BAD_TYPE before any call is made on
      // it.
      if (b == nullptr || !KIBinder_associateClass(b, EchoClass())) s = STATUS_BAD_TYPE;
      int32_t result = 0;
      if (s == STATUS_OK) s = CallEchoInt(b, 10, &result);
      KIBinder_decStrong(b);
      return s != STATUS_OK ? s : KParcel_writeInt32(out, result);
    }
    case kRelease: {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->released = true;
      state->cv.notify_all();
      return STATUS_OK;
    }
    case kOnewayOrder: {
      std::lock_guard<std::mutex> lock(state->mutex);
      return KParcel_writeInt32Array(out, state->oneway_order.data(),
                                     static_cast<int32_t>(state->oneway_order.size()));
    }
    case kReadFds:
      return ReadFds(in, out);
    case kTransactCount: {
      std::lock_guard<std::mutex> lock(state->mutex);
      return KParcel_writeInt32(out, state->transact_calls);
    }
    default: {
      // Codes after kTransactCount and below 100 have no case and end here.
      if (code < kEchoBytes) return STATUS_UNKNOWN_TRANSACTION;
      int32_t start = KParcel_getDataPosition(in);
      ReportDescriptors(in, start);
      // Copies from the position at entry to the end of the request, objects included.
      return KParcel_appendFrom(in, out, start, KParcel_getDataSize(in) - start);
    }
  }
}

namespace {

binder_status_t OnDump(KIBinder*, int fd, const char** args, uint32_t count) {
  std::string text = "dump:";
  for (uint32_t i = 0; i < count; ++i) text += std::string(" ") + args[i];
  // A short write counts as a failure. Arguments "a" and "b" give "dump: a b".
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
             ? STATUS_OK
             : STATUS_UNKNOWN_ERROR;
}

// Writes what it got to `out`: the argument list and whether `in` and `err`
// arrived.
binder_status_t OnShellCommand(KIBinder*, int in, int out, int err, const char** argv,
                               uint32_t argc) {
  std::string text = std::string("in=") + (in >= 0 ? "yes" : "no") + " err=" +
                     (err >= 0 ? "yes" : "no") + ":";
  for (uint32_t i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
  if (out < 0) return STATUS_UNEXPECTED_NULL;
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size())
             ? STATUS_OK
             : STATUS_UNKNOWN_ERROR;
}

}  // namespace

KIBinder_Class* EchoClass() {
  // The static initializer runs once, even with concurrent first calls, and both hooks are set
  // before a caller can see the class. Sharing one pointer is what lets a class check match
  // binders created elsewhere in the process.
  static KIBinder_Class* clazz = [] {
    KIBinder_Class* c =
        KIBinder_Class_define(kEchoDescriptor, EchoOnCreate, EchoOnDestroy, EchoOnTransact);
    KIBinder_Class_setOnDump(c, OnDump);
    KIBinder_Class_setHandleShellCommand(c, OnShellCommand);
    return c;
  }();
  return clazz;
}

binder_status_t CallEchoInt(KIBinder* binder, int32_t value, int32_t* result) {
  KParcel* in = nullptr;
  binder_status_t s = KIBinder_prepareTransaction(binder, &in);
  if (s != STATUS_OK) return s;
  KParcel_writeInt32(in, value);
  KParcel* out = nullptr;
  // The request parcel passes to the transaction, so only the reply is deleted here. `result` is
  // written only if the call itself succeeded.
  s = KIBinder_transact(binder, kEchoInt, &in, &out, 0);
  if (s == STATUS_OK) s = KParcel_readInt32(out, result);
  KParcel_delete(out);
  return s;
}

}  // namespace korvane::binder::testing
