// Eight threads asking a fresh provider for the same flag at once agree, and
// the lazy variant fills each cell exactly once (one mapping of each file,
// one lookup, one read, one log line per flag).
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flaggen_testing/korvane_content_res.h"
#include "flaggen_testing/usbflags_a.h"
#include "flags_test_env.h"
#include "flagstore/storage_file_test.h"
#include "flagstore/storage_writer.h"
#include "korvane/properties_test.h"
#include "korvane_content_res.h"
#include "log/log_test.h"
#include "memberflags.h"
#include "usbflags_a.h"

namespace {

using flagstore_storage::testing::CallCounts;
using flagstore_storage::testing::ResetStorageCalls;
using flagstore_storage::testing::StorageCalls;
using flagstore_storage::testing::StorageDir;

constexpr int kThreads = 8;
constexpr int kRounds = 40;

// Runs `ask` on eight threads released together; returns how many said true.
template <typename F>
int AskTogether(F ask) {
  std::latch start(kThreads);
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (ask()) yes.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  return yes.load();
}

TEST(FlagConcurrencyTest, NativeFirstReadsAgree) {
  namespace facts = flaggen_testing::korvane_content_res;
  korvane_test_set_property("ro.debuggable", "1");
  StorageDir d;
  ASSERT_TRUE(d.WritePackageMap(facts::kContainer, {{facts::kPackage, 1, facts::kFingerprint}}));
  ASSERT_TRUE(d.WriteValues(facts::kContainer, {0, 0, 0, 1, 0}));
  for (int round = 0; round < kRounds; ++round) {
    auto p = korvane::content::res::get_flag_provider_for_internal_testing(d.path());
    ResetStorageCalls();
    EXPECT_EQ(AskTogether([&] { return p->bag_readwrite_flags(); }), kThreads);
    // Threads that find the slot unread at once may each read storage (the
    // answer is the same); afterwards the slot answers alone.
    const CallCounts calls = StorageCalls();
    EXPECT_GE(calls.read, 1u);
    EXPECT_LE(calls.read, static_cast<uint64_t>(kThreads));
    EXPECT_EQ(calls.map + calls.lookup, 0u);
  }
  korvane_test_clear_properties();
}

TEST(FlagConcurrencyTest, LazyCellsAreFilledOnce) {
  namespace facts = flaggen_testing::usbflags_a;
  StorageDir d;
  ASSERT_TRUE(d.WritePackageMap(facts::kContainer, {{facts::kPackage, 2, facts::kFingerprint}}));
  ASSERT_TRUE(d.WriteValues(facts::kContainer, {0, 0, 0, 0, 0, 1, 1}));
  for (int round = 0; round < kRounds; ++round) {
    auto p = usbflags_a::get_flag_provider_for_internal_testing(d.path());
    ResetStorageCalls();
    // Half the threads ask one flag, half the other: they meet in the
    // shared storage cells.
    std::atomic<int> turn{0};
    EXPECT_EQ(AskTogether([&] {
                return turn.fetch_add(1) % 2 ? p.quiet_qdb_notification_update()
                                             : p.route_mtp_notification_to_context_user();
              }),
              kThreads);
    EXPECT_EQ(StorageCalls(), (CallCounts{2, 1, 2}));
  }
}

TEST(FlagConcurrencyTest, LazyMismatchIsLoggedOncePerFlag) {
  namespace facts = flaggen_testing::usbflags_a;
  StorageDir d;
  ASSERT_TRUE(d.WritePackageMap(facts::kContainer, {{facts::kPackage, 0, facts::kFingerprint + 1}}));
  for (int round = 0; round < kRounds; ++round) {
    auto p = usbflags_a::get_flag_provider_for_internal_testing(d.path());
    korvane::logtest::LogCapture log;
    EXPECT_EQ(AskTogether([&] { return p.quiet_qdb_notification_update(); }), 0);
    EXPECT_EQ(log.records().size(), 1u);
  }
}

TEST(FlagConcurrencyTest, OneProcessProvider) {
  std::vector<const void*> seen(kThreads);
  std::atomic<int> next{0};
  AskTogether([&] {
    seen[next.fetch_add(1)] = &*memberflags::PROVIDER;
    return true;
  });
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
