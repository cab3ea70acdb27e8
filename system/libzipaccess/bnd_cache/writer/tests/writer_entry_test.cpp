/*
 * Tests the writer interface end to end on real files. The fixture makes three sample packages and
 * an empty cache directory, and gets the writer from its entry point. The tests write caches, open
 * them again by name, and then ask the sweeps or the resource chunk handler whether they are still
 * fresh. The counting resolver's status sets what the flags answer, so changing it between a write
 * and a check is what makes a cache stale.
 */
#include "bnd_cache/writer_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>

#include "bnd_cache/cache_jobs.h"
#include "bnd_cache/memoized_flag_context.h"
#include "bnd_cache_testing/temp_dir.h"
#include "korvane/properties_test.h"
#include "korvanefw_testing/package.h"
#include "rescache/resource_chunk_handler.h"
#include "rescache_testing/sample_tables.h"

namespace korvane {
namespace {

using bndcache::BndCache;
using bndcache::ChunkType;
using bndcache::testing::TempDir;
using base::unique_fd;

// Answers every flag with `status`, counting the flags it is asked.
struct CountingResolver {
  // Kept as a raw number and cast when answering; the cases below use 0, 1 and 2.
  std::atomic<uint32_t> status{0};
  std::atomic<int> asked{0};
  FeatureFlagResolver Get() {
    return [this](std::unordered_map<uint32_t, FeatureFlagProperties>& flags) {
      // Adds the size of the request, so one call that asks two flags counts as 2.
      asked += static_cast<int>(flags.size());
      for (auto& [index, p] : flags) p.status = static_cast<FeatureFlagStatus>(status.load());
    };
  }
};

class WriterEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_path_ = dir_.Join("cache");
    ASSERT_EQ(mkdir(cache_path_.c_str(), 0755), 0);
    // An O_PATH descriptor only marks a location: it can be the base for opening files by relative
    // name, but cannot be read itself.
    cache_dir_.reset(open(cache_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 3; ++i) {
      packages_.push_back(dir_.Join("app" + std::to_string(i) + ".bnd"));
      ASSERT_TRUE(restest::WritePackage(packages_.back(), restest::SamplePackageFiles(i)));
    }
  }
  void TearDown() override { korvane_test_clear_properties(); }

  TempDir dir_;
  std::string cache_path_;
  unique_fd cache_dir_;
  std::vector<std::string> packages_;
  // Runs when the fixture is constructed, before SetUp, so the resource chunk handler is
  // registered by the time a test body starts.
  const BndCacheWriterInterface* writer_ = GetBndCacheWriter();
};

TEST_F(WriterEntry, OneStaticWriterWithBothHandlersRegistered) {
  EXPECT_EQ(GetBndCacheWriter(), writer_);
  auto* zip = bndcache::GetChunkHandler(ChunkType::kZipCache);
  auto* res = bndcache::GetChunkHandler(ChunkType::kResourceCache);
  ASSERT_NE(zip, nullptr);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->GetExpectedVersion(), 9);
  // Registering a second time must leave the same handler object in the slot, since the entry
  // point registers on every call.
  RegisterResourceChunkHandler();
  EXPECT_EQ(bndcache::GetChunkHandler(ChunkType::kResourceCache), res);
}

TEST_F(WriterEntry, CachesCarryBothChunksAndStaleFlagsAreSwept) {
  CountingResolver resolver;
  std::vector<std::string> names;
  writer_->WriteCachesForBnds(packages_, resolver.Get(), &names, cache_dir_.get());
  ASSERT_EQ(names.size(), packages_.size());
  for (const std::string& name : names) {
    auto cache = BndCache::OpenFromCachePath(name.c_str(), cache_dir_.get());
    ASSERT_TRUE(cache.ok());
    EXPECT_FALSE(cache->Chunk(ChunkType::kZipCache, 5).empty());
    EXPECT_FALSE(cache->Chunk(ChunkType::kResourceCache, 9).empty());
    std::ostringstream dump;
    bndcache::GetChunkHandler(ChunkType::kResourceCache)->AnalyzeChunk(dump, *cache);
    EXPECT_NE(dump.str().find("  Package Name: com.example.app\n"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("  --- Dynamic Package Map (1 entries) ---\n    pkg=\"com.example.shared\" id=0x2\n"),
              std::string::npos);
  }
  // Same answers: nothing is stale, and each flag is asked once per sweep.
  resolver.asked = 0;
  EXPECT_EQ(writer_->RemoveStaleCaches(resolver.Get(), cache_dir_.get()), 0);
  // Three caches with the same two flags would make six asks without the memo; sharing it within
  // the sweep leaves two.
  EXPECT_EQ(resolver.asked.load(), 2);
  // One flag now resolves differently: every cache is stale.
  resolver.status = 1;
  // The caches were written with status 0, so an answer of 1 makes all three stale.
  EXPECT_EQ(writer_->RemoveStaleCaches(resolver.Get(), cache_dir_.get()), 3);
  // With nothing to keep, any cache left behind would be counted here, so 0 shows that the stale
  // sweep emptied the directory.
  EXPECT_EQ(writer_->RemoveOrphanedCaches({}, cache_dir_.get()), 0);
}

TEST_F(WriterEntry, FlagStatusesDecideFreshness) {
  CountingResolver resolver;
  std::vector<std::string> names;
  writer_->WriteCachesForBnds(std::span(packages_).first(1), resolver.Get(), &names, cache_dir_.get());
  ASSERT_EQ(names.size(), 1u);
  auto cache = BndCache::OpenFromCachePath(names[0].c_str(), cache_dir_.get());
  ASSERT_TRUE(cache.ok());
  const bndcache::ChunkHandler* handler = bndcache::GetChunkHandler(ChunkType::kResourceCache);
  struct Case {
    const char* what;
    std::optional<uint32_t> answer;  // none: no resolver
    bool fresh;
  };
  // The cache was written with status 0. Only the answer 0 matches it; 1 and 2 differ, and having
  // no resolver counts as 2, which differs as well.
  const Case cases[] = {{"same answer", 0, true},
                        {"other answer", 1, false},
                        {"undefined", 2, false},
                        {"no resolver, stored statuses are not 2", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingResolver now;
    if (c.answer) now.status = *c.answer;
    // Without an answer the memo gets an empty resolver, so its context offers none to the
    // handler.
    MemoizedFlagContext flags(c.answer ? now.Get() : FeatureFlagResolver());
    EXPECT_EQ(handler->IsChunkUpToDate(*cache, flags.context()), c.fresh);
  }
  // Written without a resolver every status is 2, which is what no resolver
  // answers.
  TempDir other;
  // A separate directory keeps the cache written above, with its stored 0 statuses, out of this
  // second write.
  ASSERT_EQ(mkdir(other.Join("c").c_str(), 0755), 0);
  unique_fd dir(open(other.Join("c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  names.clear();
  writer_->WriteCachesForBnds(std::span(packages_).first(1), {}, &names, dir.get());
  ASSERT_EQ(names.size(), 1u);
  auto unresolved = BndCache::OpenFromCachePath(names[0].c_str(), dir.get());
  MemoizedFlagContext none({});
  EXPECT_TRUE(handler->IsChunkUpToDate(*unresolved, none.context()));
}

}  // namespace
}  // namespace korvane
