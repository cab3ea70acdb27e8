// The loopback transport: other processes stood in for inside this one.
//
// Each stand-in process has an identity (uid, pid), a table of the proxies
// it holds (one per remote object) and a pool of binder threads. A call
// through a proxy is marshalled as a real transport would marshal it: the
// request is copied into a new parcel for the serving process, descriptors
// are duplicated and binders translated into the receiver's view, and the
// reply comes back the same way. Two-way calls run on a binder thread of
// the serving process with the caller's identity; one-way calls return once
// queued and are served in order per object.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <korvane/binder_ibinder.h>
#include <korvane/binder_test.h>

#include "binder_internal.h"
#include "parcel_internal.h"

namespace korvane::binder {
namespace {

struct Identity {
  uid_t uid;
  pid_t pid;
};

// An identity as one word, for reading without a lock.
uint64_t Pack(Identity identity) {
  return uint64_t{static_cast<uint32_t>(identity.uid)} << 32 | static_cast<uint32_t>(identity.pid);
}
Identity Unpack(uint64_t word) {
  return Identity{static_cast<uid_t>(word >> 32), static_cast<pid_t>(static_cast<uint32_t>(word))};
}

// What the current binder thread is serving.
struct CallState {
  bool in_transaction = false;
  Identity caller{};
};

thread_local ProcessId t_process = 0;
thread_local CallState t_call;

// Threads beyond this many busy ones queue work instead of adding a thread.
constexpr size_t kMaxBinderThreads = 16;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// How long a waiter whose partner runs on another CPU watches for its answer
// before sleeping. On a virtual machine a sleep and the wake-up that ends it
// (an interrupt through the hypervisor) cost several microseconds each, more
// than a binder thread takes to serve a short call or a caller to make its
// next one; an answer that finds the waiter awake needs no system call at
// all. Bounded, so a waiter that has to wait longer still sleeps.
constexpr std::chrono::microseconds kSpinLimit{5};

// Whether to watch for an answer from a partner last seen on `partner_cpu`
// (-1: unknown) before sleeping: not when it shares this CPU, which the
// watching would only keep from it.
bool WorthSpinning(int partner_cpu) { return partner_cpu >= 0 && partner_cpu != sched_getcpu(); }

void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A one-shot signal between two threads of this process. It may live on the
// waiter's stack: the signaller touches it only through the kernel after its
// store, and a late wake at a reused address is a spurious wake-up, which
// Wait() absorbs.
class Event {
 public:
  void Reset() { word_.store(kClear, std::memory_order_relaxed); }

  // With `spin`, watches the word for up to kSpinLimit before sleeping; a
  // signal in that time finds the waiter awake and enters no kernel.
  void Wait(bool spin = false) {
    if (spin && SpinUntilSignalled()) return;
    uint32_t state = word_.load(std::memory_order_acquire);
    while (state != kSignalled) {
      if (state == kClear &&
          !word_.compare_exchange_weak(state, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      Futex(&word_, FUTEX_WAIT_PRIVATE, kSleeping);
      state = word_.load(std::memory_order_acquire);
    }
  }

  // Enters the kernel only when the waiter sleeps.
  void Signal() {
    std::atomic<uint32_t>* word = &word_;
    if (word->exchange(kSignalled, std::memory_order_acq_rel) == kSleeping) {
      Futex(word, FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  static constexpr uint32_t kClear = 0, kSleeping = 1, kSignalled = 2;

  bool SpinUntilSignalled() {
    const auto deadline = std::chrono::steady_clock::now() + kSpinLimit;
    do {
      for (int i = 0; i < 32; ++i) {
        if (word_.load(std::memory_order_acquire) == kSignalled) return true;
        CpuRelax();
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::atomic<uint32_t> word_{kClear};
};

// Work for a binder thread. The submitter owns the record (a two-way call
// keeps it on the caller's stack) and the pool links it in place, so
// handing work over allocates nothing.
struct Job {
  void (*run)(Job*) = nullptr;
  // Called once the thread is ready for more work, so a caller that reacts
  // at once finds an idle thread rather than starting another. Null when
  // `run` ends the record's life.
  void (*finish)(Job*) = nullptr;
  Job* next = nullptr;
  // Where the submitter ran when it handed the job over (-1: no one waits
  // for it), for the binder thread's choice to watch for its next job.
  int submitter_cpu = -1;
};

class ThreadPool {
 public:
  explicit ThreadPool(ProcessId process) : process_(process) {}

  // Returns the CPU of the idle thread that takes the job, or -1 when it
  // waits for one.
  int Submit(Job* job) {
    job->next = nullptr;
    Waiter* waiter = nullptr;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ != nullptr) {
        waiter = idle_;
        idle_ = waiter->next;
        waiter->job = job;
      } else {
        (tail_ != nullptr ? tail_->next : head_) = job;
        tail_ = job;
        start = threads_ < kMaxBinderThreads;
        if (start) ++threads_;
      }
    }
    // Woken after the unlock, so the thread does not wake into a held mutex.
    if (waiter != nullptr) {
      // Read before the signal: once woken, the thread writes its record again.
      int cpu = waiter->cpu;
      waiter->woken.Signal();
      return cpu;
    }
    // Binder threads live as long as the process; they are never joined.
    if (start) std::thread([this] { Run(); }).detach();
    return -1;
  }

 private:
  // An idle binder thread, on its own stack; Submit hands it a job directly.
  struct Waiter {
    Event woken;
    Job* job = nullptr;
    Waiter* next = nullptr;
    int cpu = -1;  // where the thread went idle
  };

  // The oldest queued job, or null after registering `self` as idle.
  Job* NextOrIdle(Waiter* self) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Job* job = head_) {
      head_ = job->next;
      if (head_ == nullptr) tail_ = nullptr;
      return job;
    }
    self->woken.Reset();
    self->job = nullptr;
    self->cpu = sched_getcpu();
    // Most recently idle first: its stack and caches are warmest.
    self->next = idle_;
    idle_ = self;
    return nullptr;
  }

  void Run() {
    t_process = process_;
    Waiter self;
    Job* job = NextOrIdle(&self);
    // A caller just answered tends to call again at once.
    int last_caller_cpu = -1;
    for (;;) {
      if (job == nullptr) {
        self.woken.Wait(WorthSpinning(last_caller_cpu));
        job = self.job;
      }
      void (*finish)(Job*) = job->finish;
      last_caller_cpu = job->submitter_cpu;
      job->run(job);
      Job* next = NextOrIdle(&self);
      if (finish != nullptr) finish(job);
      job = next;
    }
  }

  const ProcessId process_;
  std::mutex mutex_;  // guards the queue, the idle list and the thread count
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  Waiter* idle_ = nullptr;
  size_t threads_ = 0;
};

// A one-way call waiting for its object; owns the request copy.
struct OnewayCall {
  Identity caller;
  transaction_code_t code;
  KParcel request;
  OnewayCall* next = nullptr;
};

struct Process;

// The one-way calls of one object in arrival order. While it has calls, one
// drain job (this record) serves them one by one; the last one erases it.
struct OnewayQueue : Job {
  Process* server = nullptr;
  KIBinder* node = nullptr;
  OnewayCall* head = nullptr;
  OnewayCall* tail = nullptr;
};

struct Process {
  explicit Process(ProcessId id, Identity identity) : id(id), identity(Pack(identity)), pool(id) {}

  const ProcessId id;
  // Set by KBinderTest_killProcess: its objects answer no more calls.
  std::atomic<bool> dead{false};
  // Packed; read by every call without a lock.
  std::atomic<uint64_t> identity;
  std::mutex mutex;  // guards proxies and oneway
  std::map<KIBinder*, KIBinder*> proxies;  // remote object -> this process's proxy
  std::map<KIBinder*, OnewayQueue> oneway;  // local objects with one-way calls waiting
  ThreadPool pool;
};

// Stand-in processes live as long as the real one (their binder threads may
// still run during exit), so the registry is never destroyed.
struct Registry {
  std::mutex mutex;
  std::map<ProcessId, Process*> processes;
  ProcessId next = 1;
};

Registry& GetRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    r->processes[0] = new Process(0, Identity{getuid(), getpid()});
    return r;
  }();
  return *registry;
}

Process* FindProcess(ProcessId id) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.processes.find(id);
  return it != r.processes.end() ? it->second : nullptr;
}

// The calling thread's process. Records are never destroyed, so the thread
// keeps the one it last looked up rather than locking the registry on every
// call.
Process* CurrentProcessRecord() {
  thread_local Process* record = nullptr;
  if (record == nullptr || record->id != t_process) record = FindProcess(t_process);
  return record;
}

Identity IdentityOf(Process* p) { return Unpack(p->identity.load(std::memory_order_relaxed)); }

// The local object behind `binder`, or null when it lives outside this
// address space.
KIBinder* NodeOf(KIBinder* binder) {
  return binder->remote != nullptr ? binder->remote->LocalNode() : binder;
}

KIBinder* ViewFrom(KIBinder* binder, Process* process);

// `o` as the process `to` receives it: a binder in its view, a descriptor
// of its own. FAILED_TRANSACTION when a binder cannot travel this way.
binder_status_t Receive(const ParcelObject& o, Process* to, ParcelObject* copy) {
  copy->offset = o.offset;
  if (o.binder != nullptr) {
    copy->binder = ViewFrom(o.binder, to);
    if (copy->binder == nullptr) return STATUS_FAILED_TRANSACTION;
  } else {
    copy->fd.reset(fcntl(o.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy->fd.ok()) return STATUS_FAILED_TRANSACTION;
  }
  return STATUS_OK;
}

// Copies `from` for the process `to`: bytes and received objects.
binder_status_t Marshal(const KParcel* from, Process* to, KParcel* out) {
  KParcel_reset(out);
  if (!out->data.Assign(from->data.data(), from->data.size())) return STATUS_NO_MEMORY;
  for (const ParcelObject& o : from->objects) {
    ParcelObject copy;
    binder_status_t status = Receive(o, to, &copy);
    if (status != STATUS_OK) return status;
    out->objects.push_back(std::move(copy));
  }
  return STATUS_OK;
}

// Runs a transaction from `caller` on the current binder thread.
binder_status_t ServeAs(Identity caller, KIBinder* node, transaction_code_t code,
                        const KParcel* in, KParcel* out) {
  CallState saved = std::exchange(t_call, CallState{true, caller});
  binder_status_t status = ServeLocal(node, code, in, out);
  t_call = saved;
  return status;
}

// A two-way call, on the caller's stack until the binder thread signals.
struct TwoWayCall : Job {
  Identity caller;
  KIBinder* node;
  transaction_code_t code;
  const KParcel* request;
  KParcel* reply;
  binder_status_t status = STATUS_OK;
  Event done;
};

void ServeTwoWay(Job* job) {
  auto* call = static_cast<TwoWayCall*>(job);
  call->status = ServeAs(call->caller, call->node, call->code, call->request, call->reply);
}

void FinishTwoWay(Job* job) { static_cast<TwoWayCall*>(job)->done.Signal(); }

void DrainOneway(Job* job) {
  auto* queue = static_cast<OnewayQueue*>(job);
  Process* server = queue->server;
  KIBinder* node = queue->node;
  for (;;) {
    OnewayCall* call;
    {
      std::lock_guard<std::mutex> lock(server->mutex);
      call = queue->head;
    }
    KParcel ignored;
    if (!server->dead.load()) ServeAs(call->caller, node, call->code, &call->request, &ignored);
    KIBinder_decStrong(node);
    bool last;
    {
      std::lock_guard<std::mutex> lock(server->mutex);
      queue->head = call->next;
      last = queue->head == nullptr;
      if (last) server->oneway.erase(node);  // ends `queue`
    }
    delete call;
    if (last) return;
  }
}

// A thread's two-way request as the server receives it, and the reply the
// server writes for it, kept between calls. The binder thread thus writes a
// reply without allocating (once the buffer has grown), and the caller
// copies it into the parcel it hands out with its own allocator, so neither
// thread frees what the other allocated. A buffer that grew past
// kKeptCallBytes is let go after its call.
struct CallBuffers {
  KParcel request;
  KParcel reply;
};
thread_local CallBuffers t_call_buffers;
constexpr size_t kKeptCallBytes = 64 * 1024;

void Recycle(KParcel* parcel) {
  if (parcel->data.size() > kKeptCallBytes) {
    *parcel = KParcel();
  } else {
    KParcel_reset(parcel);
  }
}

class LoopbackRef : public RemoteRef {
 public:
  // Takes one strong reference on `node` for the proxy's life.
  LoopbackRef(KIBinder* node, Process* server) : node_(node), server_(server) {}
  ~LoopbackRef() override { KIBinder_decStrong(node_); }

  binder_status_t Transact(transaction_code_t code, const KParcel* in, KParcel* out,
                           binder_flags_t flags) override {
    if (server_->dead.load()) return STATUS_DEAD_OBJECT;
    Process* client = CurrentProcessRecord();
    Identity caller = IdentityOf(client);
    if (flags & FLAG_ONEWAY) return QueueOneway(caller, code, in);

    // The caller blocks until the reply is in, so its call buffers and the
    // call record are its own for the whole call; nothing of the call
    // (descriptors, binders) outlives its return.
    CallBuffers& buffers = t_call_buffers;
    TwoWayCall call;
    call.run = ServeTwoWay;
    call.finish = FinishTwoWay;
    call.caller = caller;
    call.node = node_;
    call.code = code;
    call.request = &buffers.request;
    call.reply = &buffers.reply;
    call.submitter_cpu = sched_getcpu();
    binder_status_t status = Marshal(in, server_, &buffers.request);
    if (status == STATUS_OK) {
      int server_cpu = server_->pool.Submit(&call);
      call.done.Wait(WorthSpinning(server_cpu));
      status = call.status;
    }
    if (status == STATUS_OK) status = Marshal(&buffers.reply, client, out);
    Recycle(&buffers.request);
    Recycle(&buffers.reply);
    return status;
  }

  bool IsAlive() const override { return !server_->dead.load(); }
  KIBinder* LocalNode() const override { return node_; }

 private:
  // Queues a one-way call; the first call of an idle object starts its drain
  // job on a binder thread.
  binder_status_t QueueOneway(Identity caller, transaction_code_t code, const KParcel* in) {
    auto* call = new OnewayCall{caller, code, {}, nullptr};
    binder_status_t status = Marshal(in, server_, &call->request);
    if (status != STATUS_OK) {
      delete call;
      return status;
    }
    KIBinder_incStrong(node_);  // the queued call keeps the object alive
    OnewayQueue* start = nullptr;
    {
      std::lock_guard<std::mutex> lock(server_->mutex);
      OnewayQueue& queue = server_->oneway[node_];
      if (queue.head == nullptr) {
        queue.run = DrainOneway;
        queue.server = server_;
        queue.node = node_;
        queue.head = call;
        start = &queue;
      } else {
        queue.tail->next = call;
      }
      queue.tail = call;
    }
    // Only the drain job ends the record, and it has not been started yet.
    if (start != nullptr) server_->pool.Submit(start);
    return STATUS_OK;
  }

  KIBinder* const node_;
  Process* const server_;
};

// `binder` as seen from `process`: the object itself when it lives there,
// else that process's one proxy of it (made on first use).
KIBinder* ViewFrom(KIBinder* binder, Process* process) {
  KIBinder* node = NodeOf(binder);
  if (node == nullptr) return nullptr;
  if (node->process == process->id) {
    KIBinder_incStrong(node);
    return node;
  }
  Process* server = FindProcess(node->process);
  std::lock_guard<std::mutex> lock(process->mutex);
  auto it = process->proxies.find(node);
  if (it != process->proxies.end()) {
    // A proxy whose last reference is going away cannot be revived: promote
    // only from a live count, else replace the entry.
    if (TryIncStrong(it->second)) return it->second;
  }
  KIBinder_incStrong(node);
  KIBinder* proxy = NewProxy(process->id, std::make_unique<LoopbackRef>(node, server));
  process->proxies[node] = proxy;
  return proxy;
}

}  // namespace

ProcessId CurrentProcess() { return t_process; }

void ForgetProxy(KIBinder* proxy) {
  KIBinder* node = proxy->remote->LocalNode();
  Process* process = FindProcess(proxy->process);
  if (node == nullptr || process == nullptr) return;
  std::lock_guard<std::mutex> lock(process->mutex);
  auto it = process->proxies.find(node);
  if (it != process->proxies.end() && it->second == proxy) process->proxies.erase(it);
}

binder_status_t ServeFor(uid_t uid, pid_t pid, KIBinder* binder, transaction_code_t code,
                         const KParcel* in, KParcel* out) {
  return ServeAs(Identity{uid, pid}, binder, code, in, out);
}

// For the service manager: `binder` in the calling thread's process view.
KIBinder* ViewFromCurrent(KIBinder* binder) {
  Process* process = CurrentProcessRecord();
  return process != nullptr ? ViewFrom(binder, process) : nullptr;
}

}  // namespace korvane::binder

using namespace korvane::binder;

extern "C" {

uid_t KIBinder_getCallingUid(void) {
  if (t_call.in_transaction) return t_call.caller.uid;
  return IdentityOf(CurrentProcessRecord()).uid;
}

pid_t KIBinder_getCallingPid(void) {
  if (t_call.in_transaction) return t_call.caller.pid;
  return IdentityOf(CurrentProcessRecord()).pid;
}

KBinderProcess KBinderTest_newProcess(void) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  ProcessId id = r.next++;
  // Made-up pids well above the kernel's default limit, so none is real.
  r.processes[id] = new Process(id, Identity{getuid(), static_cast<pid_t>(4000000 + id)});
  return id;
}

KBinderProcess KBinderTest_enterProcess(KBinderProcess process) {
  if (FindProcess(process) == nullptr) return t_process;
  return std::exchange(t_process, process);
}

KBinderProcess KBinderTest_currentProcess(void) { return t_process; }

void KBinderTest_setIdentity(KBinderProcess process, uid_t uid, pid_t pid) {
  Process* p = FindProcess(process);
  if (p == nullptr) return;
  p->identity.store(Pack(Identity{uid, pid}), std::memory_order_relaxed);
}

void KBinderTest_killProcess(KBinderProcess process) {
  Process* p = process != 0 ? FindProcess(process) : nullptr;
  if (p != nullptr) p->dead.store(true);
}

KIBinder* KBinderTest_viewFrom(KIBinder* binder, KBinderProcess process) {
  Process* p = FindProcess(process);
  if (binder == nullptr || p == nullptr) return nullptr;
  return ViewFrom(binder, p);
}

}  // extern "C"
