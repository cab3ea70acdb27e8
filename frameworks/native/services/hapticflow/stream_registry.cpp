#include "stream_registry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace korvane::hapticflow {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<HapticOutputStream>> streams;  // guarded by mu
};

Registry& Streams() {
  static Registry* registry = new Registry;  // lives for the process
  return *registry;
}

std::atomic<int64_t> g_next_handle{1};

}  // namespace

int64_t RegisterStream(std::shared_ptr<HapticOutputStream> stream) {
  const int64_t handle = g_next_handle.fetch_add(1);
  std::shared_ptr<HapticOutputStream> replaced;
  {
    Registry& registry = Streams();
    std::lock_guard<std::mutex> lock(registry.mu);
    std::shared_ptr<HapticOutputStream>& slot = registry.streams[handle];
    replaced = std::exchange(slot, std::move(stream));
  }
  return handle;
}

std::shared_ptr<HapticOutputStream> get_stream(int64_t handle) {
  if (handle == 0) return nullptr;
  Registry& registry = Streams();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.streams.find(handle);
  return it != registry.streams.end() ? it->second : nullptr;
}

std::shared_ptr<HapticOutputStream> TakeStream(int64_t handle) {
  if (handle == 0) return nullptr;
  Registry& registry = Streams();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.streams.find(handle);
  if (it == registry.streams.end()) return nullptr;
  std::shared_ptr<HapticOutputStream> stream = std::move(it->second);
  registry.streams.erase(it);
  return stream;
}

}  // namespace korvane::hapticflow
