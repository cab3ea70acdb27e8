/*
 * Tests the memo that stands between flag users and the real resolver. A counting resolver records
 * how often each name reaches it, while the tests ask through the forwarding resolver found in the
 * memo's context. They cover repeated asks on one memo, a fresh memo, an empty resolver and
 * several threads sharing one memo.
 */
#include "bnd_cache/memoized_flag_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using Flags = std::unordered_map<uint32_t, FeatureFlagProperties>;

// Numbers the names from 0 in argument order, so a test reads the answer to the second name at
// flags[1].
Flags Ask(std::initializer_list<const char*> names) {
  Flags flags;
  uint32_t index = 0;
  for (const char* name : names) flags.emplace(index++, FeatureFlagProperties{name, FeatureFlagStatus::Unresolved});
  return flags;
}

// Answers "on.*" Enabled, "off.*" Disabled, leaves anything else unresolved,
// and counts how often each name was asked.
struct CountingResolver {
  std::mutex mutex;
  std::map<std::string, int> asked;
  FeatureFlagResolver Get() {
    return [this](Flags& flags) {
      // Worker threads can call the resolver at the same time, and the map of counts needs the
      // lock.
      std::lock_guard lock(mutex);
      for (auto& [index, f] : flags) {
        ++asked[f.name];
        if (f.name.rfind("on.", 0) == 0) f.status = FeatureFlagStatus::Enabled;
        if (f.name.rfind("off.", 0) == 0) f.status = FeatureFlagStatus::Disabled;
      }
    };
  }
};

TEST(MemoizedFlagContext, AsksEachResolvedFlagOncePerCall) {
  CountingResolver resolver;
  MemoizedFlagContext memo(resolver.Get());
  const FeatureFlagResolver* forward = memo.context().Find<FeatureFlagResolver>();
  ASSERT_NE(forward, nullptr);
  EXPECT_NE(bndcache::GetChunkHandler(bndcache::ChunkType::kZipCache), nullptr);

  for (int package = 0; package < 3; ++package) {
    Flags flags = Ask({"on.a", "off.b", "unknown.c"});
    // Differs from the Unresolved that Ask sets, so the check below shows that an unanswered flag
    // keeps the caller's own status.
    flags[2].status = FeatureFlagStatus::Undefined;  // what the caller came with
    (*forward)(flags);
    EXPECT_EQ(flags[0].status, FeatureFlagStatus::Enabled);
    EXPECT_EQ(flags[1].status, FeatureFlagStatus::Disabled);
    EXPECT_EQ(flags[2].status, FeatureFlagStatus::Undefined);  // left alone
  }
  EXPECT_EQ(resolver.asked["on.a"], 1);
  EXPECT_EQ(resolver.asked["off.b"], 1);
  EXPECT_EQ(resolver.asked["unknown.c"], 3);  // never memoized, asked each time

  Flags none;
  (*forward)(none);
  // Still the three names from the loop: an empty request adds none.
  EXPECT_EQ(resolver.asked.size(), 3u);

  // A second call has its own memo.
  MemoizedFlagContext second(resolver.Get());
  Flags flags = Ask({"on.a"});
  (*second.context().Find<FeatureFlagResolver>())(flags);
  EXPECT_EQ(resolver.asked["on.a"], 2);
}

TEST(MemoizedFlagContext, EmptyResolverLeavesNoResolverInTheContext) {
  MemoizedFlagContext memo(FeatureFlagResolver{});
  EXPECT_EQ(memo.context().Find<FeatureFlagResolver>(), nullptr);
}

TEST(MemoizedFlagContext, WorkersShareTheMemo) {
  CountingResolver resolver;
  MemoizedFlagContext memo(resolver.Get());
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // The worker's own context holds no resolver, so Find falls through to the parent and all
      // workers get the same memo.
      bndcache::ChunkOperationContext own(&memo.context());
      const FeatureFlagResolver* forward = own.Find<FeatureFlagResolver>();
      for (int i = 0; i < 200; ++i) {
        Flags flags = Ask({"on.x", "off.y", i % 2 ? "on.odd" : "off.even"});
        (*forward)(flags);
        EXPECT_EQ(flags[0].status, FeatureFlagStatus::Enabled) << w;
        EXPECT_EQ(flags[1].status, FeatureFlagStatus::Disabled);
      }
    });
  }
  // After the joins no thread writes the counts, so they can be read without the mutex.
  for (auto& t : workers) t.join();
  // Threads that miss at the same time may each ask; never more often.
  EXPECT_LE(resolver.asked["on.x"], 8);
  EXPECT_GE(resolver.asked["on.x"], 1);
}

}  // namespace
}  // namespace korvane
