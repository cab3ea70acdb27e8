// The socket transport (see socket_transport.h for the model and
// socket_wire.h for the message form).
#include "socket_transport.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korvane-base/unique_fd.h>

#include "binder_internal.h"
#include "parcel_internal.h"
#include "socket_wire.h"

namespace korvane::binder {
namespace {

using base::unique_fd;
using wire::Header;
using wire::Object;

// Credits travel in the object record's spare word.
constexpr uint32_t kCredited = 1;

bool MakeAddress(const std::string& address, sockaddr_un* sa, socklen_t* length) {
  memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  if (address.empty() || address.size() >= sizeof(sa->sun_path)) return false;
  memcpy(sa->sun_path, address.data(), address.size());
  if (address[0] == '@') {
    sa->sun_path[0] = '\0';  // abstract: the name is the bytes that follow
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  return true;
}

// A connected socket, or -1 with errno set.
int ConnectTo(const std::string& address) {
  sockaddr_un sa;
  socklen_t length;
  if (!MakeAddress(address, &sa, &length)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return -1;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), length);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? fd.release() : -1;
}

// Nobody listens there (any more).
bool IsGone(int error) { return error == ECONNREFUSED || error == ENOENT; }

uint64_t RandomKey() {
  uint64_t key = 0;
  while (key == 0) {
    if (getrandom(&key, sizeof(key), 0) != sizeof(key)) key = 0;
  }
  return key;
}

class Peer;

// The objects this process has handed out, the proxies it holds and the
// peers it talks to. One per real process; a forked child starts afresh.
class World {
 public:
  static World& Get();

  // This process's address, listening from the first call on.
  binder_status_t Self(std::string* address);
  std::shared_ptr<Peer> PeerFor(const std::string& address);

  // The objects of `parcel` as records for `receiver` ("" when unknown),
  // with the descriptors to attach.
  binder_status_t Flatten(const KParcel* parcel, const std::string& receiver,
                          std::vector<Object>* objects, std::vector<int>* fds);
  // Records into `parcel`'s object table, in this process's view.
  binder_status_t Inflate(const std::vector<Object>& objects, std::vector<unique_fd>* fds,
                          KParcel* parcel);
  // The proxy of (address, key) with one new strong reference, made on
  // first use; `credited` adds one credit to it.
  KIBinder* ProxyFor(const std::string& address, uint64_t key, bool credited);
  // A proxy's end: forget it and hand its credits back.
  void ProxyGone(KIBinder* proxy, const std::shared_ptr<Peer>& peer, uint64_t key,
                 uint32_t credits);

  bool ServeRoot(const std::string& path, KIBinder* root);

 private:
  struct Export {
    KIBinder* node;  // one strong reference while credits are out
    int64_t credits;
  };

  binder_status_t StartListening(const std::string& address);
  void AcceptLoop(int listener);
  void Serve(unique_fd connection, ucred peer);
  // A strong reference to the exported object `key`, or null.
  KIBinder* ExportedNode(uint64_t key);
  void AddCredits(uint64_t key, int64_t delta, bool* found);

  const pid_t pid_ = getpid();
  std::mutex mutex_;
  std::string self_;
  bool listening_ = false;
  std::map<uint64_t, Export> exports_;
  std::map<KIBinder*, uint64_t> keys_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  struct ProxySlot {
    KIBinder* proxy = nullptr;  // no reference of its own
    std::shared_ptr<Peer> peer;
  };
  std::map<std::pair<std::string, uint64_t>, ProxySlot> proxies_;
};

// The calling side towards one process.
class Peer {
 public:
  explicit Peer(std::string address) : address_(std::move(address)) {}
  const std::string& address() const { return address_; }
  bool dead() const { return dead_.load(); }

  // Sends one message and, unless `reply` is null, reads the answer into it.
  binder_status_t Call(const Header& h, const void* data, const Object* objects, const int* fds,
                       KParcel* reply) {
    unique_fd connection;
    binder_status_t status = Take(&connection);
    if (status != STATUS_OK) return status;
    status = wire::Send(connection.get(), h, data, objects, fds);
    if (status != STATUS_OK) return Broken(status);
    Header r;
    std::vector<unique_fd> received;
    status = wire::ReceiveHeader(connection.get(), &r, &received);
    if (status != STATUS_OK) return Broken(status);
    if (r.kind != wire::kReply) return Broken(STATUS_FAILED_TRANSACTION);
    auto reply_status = static_cast<binder_status_t>(r.code);
    if (reply_status != STATUS_OK) {
      // A failed call carries nothing back.
      if (r.data_size != 0 || r.object_count != 0) return Broken(STATUS_FAILED_TRANSACTION);
      Give(std::move(connection));
      return reply_status;
    }
    KParcel scratch;
    KParcel* into = reply != nullptr ? reply : &scratch;
    std::vector<Object> records;
    status = wire::ReceiveBody(connection.get(), r, into, &records);
    if (status != STATUS_OK) return Broken(status);
    Give(std::move(connection));
    return World::Get().Inflate(records, &received, into);
  }

  // One-way messages share one connection, so they arrive in order.
  binder_status_t SendOneway(const Header& h, const void* data, const Object* objects,
                             const int* fds) {
    std::lock_guard<std::mutex> lock(oneway_mutex_);
    if (!oneway_.ok()) {
      binder_status_t status = Open(&oneway_);
      if (status != STATUS_OK) return status;
    }
    binder_status_t status = wire::Send(oneway_.get(), h, data, objects, fds);
    if (status != STATUS_OK) oneway_.reset();
    return status;
  }

  // False once the process behind the address is known to be gone: an idle
  // connection saw its end, or nobody listens at the address.
  bool IsAlive() {
    if (dead_.load()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < idle_.size();) {
      pollfd p{idle_[i].get(), POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 0) return true;
      // Nothing is ever sent unasked, so any event means the end.
      idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
    }
    unique_fd connection;
    if (Open(&connection) != STATUS_OK) return !dead_.load();
    idle_.push_back(std::move(connection));
    return true;
  }

 private:
  binder_status_t Open(unique_fd* connection) {
    connection->reset(ConnectTo(address_));
    if (connection->ok()) return STATUS_OK;
    if (IsGone(errno)) {
      dead_.store(true);
      return STATUS_DEAD_OBJECT;
    }
    return STATUS_FAILED_TRANSACTION;
  }

  binder_status_t Take(unique_fd* connection) {
    if (dead_.load()) return STATUS_DEAD_OBJECT;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        *connection = std::move(idle_.back());
        idle_.pop_back();
        return STATUS_OK;
      }
    }
    return Open(connection);
  }

  void Give(unique_fd connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }

  // The connection is dropped with the call; DEAD_OBJECT when the process
  // behind it has gone.
  binder_status_t Broken(binder_status_t status) {
    if (status == STATUS_DEAD_OBJECT) {
      unique_fd probe(ConnectTo(address_));
      if (!probe.ok() && IsGone(errno)) dead_.store(true);
      if (probe.ok()) status = STATUS_FAILED_TRANSACTION;
    }
    return status;
  }

  const std::string address_;
  std::atomic<bool> dead_{false};
  std::mutex mutex_;
  std::vector<unique_fd> idle_;
  std::mutex oneway_mutex_;
  unique_fd oneway_;
};

class SocketRef : public RemoteRef {
 public:
  SocketRef(std::shared_ptr<Peer> peer, uint64_t key) : peer_(std::move(peer)), key_(key) {}
  ~SocketRef() override { World::Get().ProxyGone(proxy_, peer_, key_, credits_.load()); }

  void Bind(KIBinder* proxy) { proxy_ = proxy; }
  void AddCredit() { credits_.fetch_add(1); }
  const std::string& address() const { return peer_->address(); }
  uint64_t key() const { return key_; }
  Peer& peer() const { return *peer_; }

  binder_status_t Transact(transaction_code_t code, const KParcel* in, KParcel* out,
                           binder_flags_t flags) override {
    if (peer_->dead()) return STATUS_DEAD_OBJECT;
    // The receiver would refuse it and end the connection.
    if (in->data.size() > wire::kMaxDataSize) return STATUS_FAILED_TRANSACTION;
    std::vector<Object> objects;
    std::vector<int> fds;
    binder_status_t status = World::Get().Flatten(in, peer_->address(), &objects, &fds);
    if (status != STATUS_OK) return status;
    Header h{wire::kTransaction, code, flags, static_cast<uint32_t>(in->data.size()),
             static_cast<uint32_t>(objects.size()), static_cast<uint32_t>(fds.size()), key_};
    if (flags & FLAG_ONEWAY) return peer_->SendOneway(h, in->data.data(), objects.data(), fds.data());
    return peer_->Call(h, in->data.data(), objects.data(), fds.data(), out);
  }
  bool IsAlive() const override { return peer_->IsAlive(); }
  KIBinder* LocalNode() const override { return nullptr; }

 private:
  const std::shared_ptr<Peer> peer_;
  const uint64_t key_;
  KIBinder* proxy_ = nullptr;
  std::atomic<uint32_t> credits_{0};
};

// The socket side of a proxy, or null for any other binder.
SocketRef* SocketRefOf(KIBinder* binder) {
  if (binder->remote == nullptr || binder->remote->LocalNode() != nullptr) return nullptr;
  return static_cast<SocketRef*>(binder->remote.get());
}

World& World::Get() {
  static std::mutex mutex;
  static World* world = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (world == nullptr || world->pid_ != getpid()) {
    // A forked child keeps nothing of its parent's: the parent's objects,
    // connections and listener are not its own (the old world is left as
    // it is; its locks may be held by threads the child does not have).
    world = new World();
  }
  return *world;
}

binder_status_t World::Self(std::string* address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_) {
      *address = self_;
      return STATUS_OK;
    }
  }
  char name[64];
  snprintf(name, sizeof(name), "@korvane-binder-%d-%016llx", static_cast<int>(getpid()),
           static_cast<unsigned long long>(RandomKey()));
  binder_status_t status = StartListening(name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (status != STATUS_OK && !listening_) return status;
  *address = self_;
  return STATUS_OK;
}

binder_status_t World::StartListening(const std::string& address) {
  sockaddr_un sa;
  socklen_t length;
  if (!MakeAddress(address, &sa, &length)) return STATUS_BAD_VALUE;
  unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok() || bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    return STATUS_FAILED_TRANSACTION;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_) return STATUS_OK;  // another thread won; ours closes
    listening_ = true;
    self_ = address;
  }
  // The listener lives as long as the process: its end tells peers that
  // this process is gone.
  int fd = listener.release();
  std::thread([this, fd] { AcceptLoop(fd); }).detach();
  return STATUS_OK;
}

void World::AcceptLoop(int listener) {
  for (;;) {
    unique_fd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.ok()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        usleep(10000);  // out of resources: let some calls finish
      }
      continue;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) continue;
    std::thread([this, c = std::move(connection), peer]() mutable {
      Serve(std::move(c), peer);
    }).detach();
  }
}

KIBinder* World::ExportedNode(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = exports_.find(key);
  if (it == exports_.end()) return nullptr;
  KIBinder_incStrong(it->second.node);
  return it->second.node;
}

void World::AddCredits(uint64_t key, int64_t delta, bool* found) {
  KIBinder* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = exports_.find(key);
    *found = it != exports_.end();
    if (!*found || key == 0) return;  // the daemon's root lives for good
    it->second.credits += delta;
    if (it->second.credits <= 0) {
      released = it->second.node;
      keys_.erase(released);
      exports_.erase(it);
    }
  }
  KIBinder_decStrong(released);  // outside the lock: it may run onDestroy
}

void World::Serve(unique_fd connection, ucred peer) {
  KParcel request;
  std::vector<Object> records;
  for (;;) {
    Header h;
    std::vector<unique_fd> fds;
    if (wire::ReceiveHeader(connection.get(), &h, &fds) != STATUS_OK) return;
    if (wire::ReceiveBody(connection.get(), h, &request, &records) != STATUS_OK) return;
    binder_status_t status = STATUS_OK;
    switch (h.kind) {
      case wire::kRelease: {
        bool found;
        AddCredits(h.target, -static_cast<int64_t>(h.flags), &found);
        continue;
      }
      case wire::kAcquire: {
        bool found;
        AddCredits(h.target, 1, &found);
        status = found ? STATUS_OK : STATUS_DEAD_OBJECT;
        break;
      }
      case wire::kTransaction:
        break;
      default:
        return;  // a reply nobody asked for: the peer is confused
    }
    KParcel reply;
    if (h.kind == wire::kTransaction) {
      status = Inflate(records, &fds, &request);
      KIBinder* node = status == STATUS_OK ? ExportedNode(h.target) : nullptr;
      if (status == STATUS_OK && node == nullptr) status = STATUS_DEAD_OBJECT;
      if (node != nullptr) {
        status = ServeFor(peer.uid, peer.pid, node, h.code, &request, &reply);
        KIBinder_decStrong(node);
      }
      KParcel_reset(&request);  // descriptors and binders go with the call
      if (h.flags & FLAG_ONEWAY) continue;
    }
    std::vector<Object> objects;
    std::vector<int> out_fds;
    if (status == STATUS_OK && reply.data.size() > wire::kMaxDataSize) {
      status = STATUS_FAILED_TRANSACTION;
    }
    if (status == STATUS_OK) status = Flatten(&reply, "", &objects, &out_fds);
    if (status != STATUS_OK) {
      objects.clear();
      out_fds.clear();
      KParcel_reset(&reply);
    }
    Header r{wire::kReply, static_cast<uint32_t>(status), 0,
             static_cast<uint32_t>(reply.data.size()), static_cast<uint32_t>(objects.size()),
             static_cast<uint32_t>(out_fds.size()), 0};
    if (wire::Send(connection.get(), r, reply.data.data(), objects.data(), out_fds.data()) !=
        STATUS_OK) {
      return;
    }
  }
}

binder_status_t World::Flatten(const KParcel* parcel, const std::string& receiver,
                               std::vector<Object>* objects, std::vector<int>* fds) {
  for (const ParcelObject& o : parcel->objects) {
    Object record{};
    record.offset = static_cast<uint32_t>(o.offset);
    if (o.binder == nullptr) {
      record.type = wire::kFd;
      fds->push_back(o.fd.get());
      if (fds->size() > wire::kMaxFds) return STATUS_FAILED_TRANSACTION;
      objects->push_back(record);
      continue;
    }
    record.type = wire::kBinder;
    if (SocketRef* ref = SocketRefOf(o.binder)) {
      // Someone else's object: its owner counts the receiver's reference
      // first, unless the object is going home.
      const std::string& owner = ref->address();
      memcpy(record.address, owner.data(), owner.size());
      record.key = ref->key();
      if (owner != receiver) {
        Header h{wire::kAcquire, 0, 0, 0, 0, 0, ref->key()};
        if (ref->peer().Call(h, nullptr, nullptr, nullptr, nullptr) == STATUS_OK) {
          record.reserved = kCredited;
        }
      }
    } else {
      KIBinder* node = o.binder->remote != nullptr ? o.binder->remote->LocalNode() : o.binder;
      std::string self;
      binder_status_t status = Self(&self);
      if (status != STATUS_OK) return status;
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, inserted] = keys_.emplace(node, 0);
      if (inserted) {
        uint64_t key = RandomKey();
        while (exports_.count(key) != 0) key = RandomKey();
        it->second = key;
        KIBinder_incStrong(node);
        exports_[key] = Export{node, 0};
      }
      ++exports_[it->second].credits;
      record.key = it->second;
      memcpy(record.address, self.data(), self.size());
      record.reserved = kCredited;
    }
    objects->push_back(record);
  }
  return STATUS_OK;
}

binder_status_t World::Inflate(const std::vector<Object>& records, std::vector<unique_fd>* fds,
                               KParcel* parcel) {
  size_t next_fd = 0;
  std::string self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listening_) self = self_;
  }
  parcel->objects.reserve(records.size());
  for (const Object& record : records) {
    ParcelObject o;
    o.offset = static_cast<int32_t>(record.offset);
    if (record.type == wire::kFd) {
      o.fd = std::move((*fds)[next_fd++]);
    } else {
      std::string owner(record.address);
      bool credited = record.reserved == kCredited;
      if (!self.empty() && owner == self) {
        // Home again: the local object, and the credit it carried is spent.
        o.binder = ExportedNode(record.key);
        if (o.binder == nullptr) return STATUS_FAILED_TRANSACTION;
        bool found;
        if (credited) AddCredits(record.key, -1, &found);
      } else {
        o.binder = ProxyFor(owner, record.key, credited);
        if (o.binder == nullptr) return STATUS_NO_MEMORY;
      }
    }
    parcel->objects.push_back(std::move(o));
  }
  return STATUS_OK;
}

std::shared_ptr<Peer> World::PeerFor(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Peer>& peer = peers_[address];
  // A path may be served again by a new process; a dead peer stays with the
  // proxies that knew it.
  if (peer == nullptr || peer->dead()) peer = std::make_shared<Peer>(address);
  return peer;
}

KIBinder* World::ProxyFor(const std::string& address, uint64_t key, bool credited) {
  std::shared_ptr<Peer> peer = PeerFor(address);
  std::lock_guard<std::mutex> lock(mutex_);
  ProxySlot& slot = proxies_[{address, key}];
  // A proxy whose last reference is going cannot be revived, and one whose
  // process is gone stays dead: replace either.
  if (slot.proxy == nullptr || slot.peer->dead() || !TryIncStrong(slot.proxy)) {
    auto ref = std::make_unique<SocketRef>(peer, key);
    SocketRef* raw = ref.get();
    slot.proxy = NewProxy(CurrentProcess(), std::move(ref));
    slot.peer = std::move(peer);
    raw->Bind(slot.proxy);
  }
  if (credited) SocketRefOf(slot.proxy)->AddCredit();
  return slot.proxy;
}

void World::ProxyGone(KIBinder* proxy, const std::shared_ptr<Peer>& peer, uint64_t key,
                      uint32_t credits) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = proxies_.find({peer->address(), key});
    if (it != proxies_.end() && it->second.proxy == proxy) proxies_.erase(it);
  }
  if (credits > 0 && !peer->dead()) {
    Header h{wire::kRelease, 0, credits, 0, 0, 0, key};
    peer->SendOneway(h, nullptr, nullptr, nullptr);
  }
}

bool World::ServeRoot(const std::string& path, KIBinder* root) {
  unique_fd probe(ConnectTo(path));
  if (probe.ok()) {
    errno = EADDRINUSE;  // a live daemon answers there
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    unlink(path.c_str());  // left by a daemon that is gone
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    KIBinder_incStrong(root);
    exports_[0] = Export{root, 1};
    keys_[root] = 0;
  }
  if (StartListening(path) != STATUS_OK) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return self_ == path;
}

}  // namespace

std::string ServiceManagerSocketPath() {
  const char* path = getenv(kServiceManagerSocketVariable);
  return path != nullptr && path[0] != '\0' ? path : kDefaultServiceManagerSocket;
}

KIBinder* ConnectServiceManager(const KIBinder_Class* clazz) {
  World& world = World::Get();
  std::string path = ServiceManagerSocketPath();
  if (!world.PeerFor(path)->IsAlive()) return nullptr;
  KIBinder* manager = world.ProxyFor(path, 0, false);
  const KIBinder_Class* expected = nullptr;
  manager->clazz.compare_exchange_strong(expected, clazz);
  return manager;
}

bool ServeRootAt(const std::string& path, KIBinder* root) {
  return World::Get().ServeRoot(path, root);
}

}  // namespace korvane::binder
