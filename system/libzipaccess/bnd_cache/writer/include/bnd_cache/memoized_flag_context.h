// The caller's feature-flag resolver behind a memo shared by all packages
// of one writer call: a flag resolved for one package is not asked again
// within the call. Its context carries the memoizing resolver to the chunk
// handlers (when the caller gave a resolver at all).
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bnd_cache/chunk_handler.h"
#include "korvanefw/feature_flags.h"

namespace korvane {

class BNDCACHE_EXPORT MemoizedFlagContext {
 public:
  // Lets the memo be searched by a string_view without copying the name.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Registers the built-in chunk handlers (the zip index and the resource
  // table, once per process) first.
  explicit MemoizedFlagContext(FeatureFlagResolver resolver);
  ~MemoizedFlagContext();
  MemoizedFlagContext(const MemoizedFlagContext&) = delete;
  MemoizedFlagContext& operator=(const MemoizedFlagContext&) = delete;

  // Sets the status of every flag of `flags` from the memo, asking the
  // caller's resolver (with no lock held) only for the misses. A flag the
  // resolver leaves unresolved keeps its status and is asked again next
  // time. Safe to call from several threads at once.
  void ResolveWithMemoization(std::unordered_map<uint32_t, FeatureFlagProperties>& flags);

  // What the writer operations pass on.
  bndcache::ChunkOperationContext& context() { return context_; }

 private:
  FeatureFlagResolver resolver_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, FeatureFlagStatus, StringHash, std::equal_to<>> memo_;
  bndcache::ChunkOperationContext context_;
};

}  // namespace korvane

// The one tag of the resolver slot, shared by every library of the process.
extern template struct korvane::bndcache::ChunkOperationContext::TypeTag<
    korvane::FeatureFlagResolver>;
