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
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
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

// What the current binder thread is serving.
struct CallState {
  bool in_transaction = false;
  Identity caller{};
};

thread_local ProcessId t_process = 0;
thread_local CallState t_call;

// Threads beyond this many busy ones queue work instead of adding a thread.
constexpr size_t kMaxBinderThreads = 16;

class ThreadPool {
 public:
  explicit ThreadPool(ProcessId process) : process_(process) {}

  void Submit(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ == 0 && threads_ < kMaxBinderThreads) {
      ++threads_;
      // Binder threads live as long as the process; they are never joined.
      std::thread([this] { Run(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void Run() {
    t_process = process_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  const ProcessId process_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

struct Process {
  explicit Process(ProcessId id, Identity identity) : id(id), identity(identity), pool(id) {}

  const ProcessId id;
  // Set by KBinderTest_killProcess: its objects answer no more calls.
  std::atomic<bool> dead{false};
  std::mutex mutex;  // guards identity, proxies and oneway
  Identity identity;
  std::map<KIBinder*, KIBinder*> proxies;  // remote object -> this process's proxy
  // One-way calls waiting per local object, served in arrival order.
  std::map<KIBinder*, std::deque<std::function<void()>>> oneway;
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

Identity IdentityOf(Process* p) {
  std::lock_guard<std::mutex> lock(p->mutex);
  return p->identity;
}

// The local object behind `binder`, or null when it lives outside this
// address space.
KIBinder* NodeOf(KIBinder* binder) {
  return binder->remote != nullptr ? binder->remote->LocalNode() : binder;
}

KIBinder* ViewFrom(KIBinder* binder, Process* process);

// Copies `from` for the process `to`: bytes, duplicated descriptors and
// binders in the receiver's view. FAILED_TRANSACTION when a binder cannot
// travel this way.
binder_status_t Marshal(const KParcel* from, Process* to, KParcel* out) {
  KParcel_reset(out);
  if (!out->data.Assign(from->data.data(), from->data.size())) return STATUS_NO_MEMORY;
  for (const ParcelObject& o : from->objects) {
    ParcelObject copy;
    copy.offset = o.offset;
    if (o.binder != nullptr) {
      copy.binder = ViewFrom(o.binder, to);
      if (copy.binder == nullptr) return STATUS_FAILED_TRANSACTION;
    } else {
      copy.fd.reset(fcntl(o.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!copy.fd.ok()) return STATUS_FAILED_TRANSACTION;
    }
    out->objects.push_back(std::move(copy));
  }
  return STATUS_OK;
}

// Runs `work` as a transaction from `caller` on the current binder thread.
binder_status_t ServeAs(Identity caller, KIBinder* node, transaction_code_t code,
                        const KParcel* in, KParcel* out) {
  CallState saved = std::exchange(t_call, CallState{true, caller});
  binder_status_t status = ServeLocal(node, code, in, out);
  t_call = saved;
  return status;
}

class LoopbackRef : public RemoteRef {
 public:
  // Takes one strong reference on `node` for the proxy's life.
  LoopbackRef(KIBinder* node, Process* server) : node_(node), server_(server) {}
  ~LoopbackRef() override { KIBinder_decStrong(node_); }

  binder_status_t Transact(transaction_code_t code, const KParcel* in, KParcel* out,
                           binder_flags_t flags) override {
    if (server_->dead.load()) return STATUS_DEAD_OBJECT;
    Process* client = FindProcess(CurrentProcess());
    Identity caller = IdentityOf(client);
    auto request = std::make_unique<KParcel>();
    binder_status_t status = Marshal(in, server_, request.get());
    if (status != STATUS_OK) return status;
    if (flags & FLAG_ONEWAY) {
      QueueOneway(caller, code, std::shared_ptr<KParcel>(std::move(request)));
      return STATUS_OK;
    }

    // Lives on this stack until the binder thread has signalled: the request
    // and the reply (with their descriptors and binders) are freed here, so
    // nothing of the call outlives its return.
    struct Call {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      binder_status_t status = STATUS_OK;
      KParcel reply;
    } call;
    KIBinder* node = node_;
    const KParcel* request_parcel = request.get();
    server_->pool.Submit([&call, request_parcel, node, caller, code] {
      binder_status_t s = ServeAs(caller, node, code, request_parcel, &call.reply);
      std::lock_guard<std::mutex> lock(call.mutex);
      call.status = s;
      call.done = true;
      call.done_cv.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(call.mutex);
      call.done_cv.wait(lock, [&] { return call.done; });
    }
    if (call.status != STATUS_OK) return call.status;
    return Marshal(&call.reply, client, out);
  }

  bool IsAlive() const override { return !server_->dead.load(); }
  KIBinder* LocalNode() const override { return node_; }

 private:
  // Queues a one-way call; the first call of an idle object starts a drain
  // job on a binder thread that serves the object's calls one by one.
  void QueueOneway(Identity caller, transaction_code_t code, std::shared_ptr<KParcel> request) {
    KIBinder* node = node_;
    KIBinder_incStrong(node);  // the queued call keeps the object alive
    Process* server = server_;
    auto work = [caller, node, code, request, server] {
      KParcel ignored;
      if (!server->dead.load()) ServeAs(caller, node, code, request.get(), &ignored);
      KIBinder_decStrong(node);
    };
    std::lock_guard<std::mutex> lock(server->mutex);
    auto& queue = server->oneway[node];
    queue.push_back(std::move(work));
    if (queue.size() > 1) return;  // a drain job is already running
    server->pool.Submit([server, node] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard<std::mutex> lock(server->mutex);
          next = std::move(server->oneway[node].front());
        }
        next();
        std::lock_guard<std::mutex> lock(server->mutex);
        auto& q = server->oneway[node];
        q.pop_front();
        if (q.empty()) {
          server->oneway.erase(node);
          return;
        }
      }
    });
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
  Process* process = FindProcess(CurrentProcess());
  return process != nullptr ? ViewFrom(binder, process) : nullptr;
}

}  // namespace korvane::binder

using namespace korvane::binder;

extern "C" {

uid_t KIBinder_getCallingUid(void) {
  if (t_call.in_transaction) return t_call.caller.uid;
  return IdentityOf(FindProcess(t_process)).uid;
}

pid_t KIBinder_getCallingPid(void) {
  if (t_call.in_transaction) return t_call.caller.pid;
  return IdentityOf(FindProcess(t_process)).pid;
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
  std::lock_guard<std::mutex> lock(p->mutex);
  p->identity = Identity{uid, pid};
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
