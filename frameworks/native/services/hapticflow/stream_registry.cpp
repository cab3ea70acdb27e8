#include "stream_registry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace korvane::hapticflow {

namespace {

// The registry is split into shards by handle, each with its own lock, so
// that the lookups every forwarding native makes on different streams never
// contend on one lock. Handles are consecutive, so consecutive streams land
// in different shards.
constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<HapticOutputStream>> streams;  // guarded by mu
};

Shard& ShardOf(int64_t handle) {
  static Shard* shards = new Shard[kShards];  // lives for the process
  return shards[static_cast<uint64_t>(handle) % kShards];
}

std::atomic<int64_t> g_next_handle{1};

}  // namespace

int64_t RegisterStream(std::shared_ptr<HapticOutputStream> stream) {
  const int64_t handle = g_next_handle.fetch_add(1);
  std::shared_ptr<HapticOutputStream> replaced;
  {
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mu);
    replaced = std::exchange(shard.streams[handle], std::move(stream));
  }
  return handle;
}

std::shared_ptr<HapticOutputStream> get_stream(int64_t handle) {
  if (handle == 0) return nullptr;
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.streams.find(handle);
  return it != shard.streams.end() ? it->second : nullptr;
}

std::shared_ptr<HapticOutputStream> TakeStream(int64_t handle) {
  if (handle == 0) return nullptr;
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.streams.find(handle);
  if (it == shard.streams.end()) return nullptr;
  std::shared_ptr<HapticOutputStream> stream = std::move(it->second);
  shard.streams.erase(it);
  return stream;
}

}  // namespace korvane::hapticflow
