/*
 * Puts a memo in front of the caller's flag resolver. The resolver stored in the context calls
 * back into ResolveWithMemoization, which answers known names under a shared lock, asks the caller
 * about the rest unlocked and records the answers under an exclusive lock.
 */
#include "bnd_cache/memoized_flag_context.h"

#include <mutex>
#include <vector>

#include "rescache/resource_chunk_handler.h"

template struct korvane::bndcache::ChunkOperationContext::TypeTag<korvane::FeatureFlagResolver>;

namespace korvane {

MemoizedFlagContext::MemoizedFlagContext(FeatureFlagResolver resolver)
    : resolver_(std::move(resolver)) {
  RegisterResourceChunkHandler();
  if (resolver_) {
    // The stored lambda holds a plain pointer to this object, so a resolver copied out of the
    // context must not outlive it.
    context_.Add(FeatureFlagResolver(
        [this](std::unordered_map<uint32_t, FeatureFlagProperties>& flags) {
          ResolveWithMemoization(flags);
        }));
  }
}

MemoizedFlagContext::~MemoizedFlagContext() = default;

void MemoizedFlagContext::ResolveWithMemoization(
    std::unordered_map<uint32_t, FeatureFlagProperties>& flags) {
  if (flags.empty()) return;
  std::unordered_map<uint32_t, FeatureFlagProperties> misses;
  std::vector<FeatureFlagProperties*> stands_for;  // by miss number
  {
    std::shared_lock lock(mutex_);
    for (auto& [index, properties] : flags) {
      auto it = memo_.find(std::string_view(properties.name));
      if (it != memo_.end()) {
        properties.status = it->second;
        continue;
      }
      // Misses are renumbered from 0 as they are found: if only flags 7 and 9 miss, they become 0
      // and 1, and stands_for leads each answer back to its entry in flags.
      misses.emplace(static_cast<uint32_t>(stands_for.size()),
                     FeatureFlagProperties{properties.name, FeatureFlagStatus::Unresolved});
      stands_for.push_back(&properties);
    }
  }
  if (misses.empty()) return;
  resolver_(misses);
  std::unique_lock lock(mutex_);
  for (auto& [number, resolved] : misses) {
    if (resolved.status == FeatureFlagStatus::Unresolved || number >= stands_for.size()) continue;
    stands_for[number]->status = resolved.status;
    memo_.insert_or_assign(resolved.name, resolved.status);
  }
}

}  // namespace korvane
