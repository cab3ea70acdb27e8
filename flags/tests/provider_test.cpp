// Provider life in both variants: what creating a provider touches, what a
// package without read-write flags does, and how the lazy variant logs each
// flag's first answer on its own.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_korvane_kcmdline.h"
#include "com_korvane_server_lights_feature_flags.h"
#include "flaggen_testing/usbflags_a.h"
#include "flaggen_testing/usbflags_b.h"
#include "flags_test_env.h"
#include "flagstore/storage_file_test.h"
#include "flagstore/storage_writer.h"
#include "korvane/properties_test.h"
#include "korvane_content_res.h"
#include "log/log_test.h"
#include "memberflags.h"
#include "usbflags_a.h"
#include "usbflags_b.h"

namespace {

using flagstore_storage::testing::CallCounts;
using flagstore_storage::testing::ResetStorageCalls;
using flagstore_storage::testing::StorageCalls;
using flagstore_storage::testing::StorageDir;

// Log capture and counter reset come before the first provider is made, so a storage call or log
// record caused by construction would show up in the two checks at the end.
TEST(LazyProviderTest, CreatingProvidersTouchesNothing) {
  korvane::logtest::LogCapture log;
  ResetStorageCalls();
  {
    auto a = usbflags_a::FlagProvider::new_();
    // This directory does not exist, yet construction must succeed: the path is only held here,
    // and a bad one shows when a flag is first asked.
    auto b = usbflags_a::FlagProvider::new_with_storage_dir("/nonexistent/flagstore");
    // A relative path has to come back exactly as given, neither resolved nor checked.
    auto c = usbflags_a::get_flag_provider_for_internal_testing("relative/dir");
    EXPECT_EQ(a.storage_dir(), "/metadata/flagstore");
    EXPECT_EQ(b.storage_dir(), "/nonexistent/flagstore");
    EXPECT_EQ(c.storage_dir(), "relative/dir");
    EXPECT_EQ(memberflags::PROVIDER->storage_dir(), "/metadata/flagstore");
    // Both dereferences must give the same address, so callers of the global share one provider
    // and the answers it has cached.
    EXPECT_EQ(&*memberflags::PROVIDER, &*memberflags::PROVIDER);
  }
  EXPECT_EQ(StorageCalls(), CallCounts{});
  EXPECT_TRUE(log.records().empty());
}

// Two flags are asked against a directory that was never created, and the first is then asked
// again. Two messages for three calls show that reporting is per flag, not per call or per
// provider.
TEST(LazyProviderTest, EachFlagLogsItsOwnFirstAnswer) {
  StorageDir d;
  const std::string missing = d.path() + "/absent";
  // Both the package map and the value file are missing here, but the message names the value
  // file, so that is the failure the lazy variant reports.
  const std::string value_error =
      "flagstore_safe_codegen: error: MapFailed(cannot open " + missing +
      "/system.flag.val: No such file or directory)";
  korvane::logtest::LogCapture log;
  ResetStorageCalls();
  auto p = usbflags_a::get_flag_provider_for_internal_testing(missing);
  EXPECT_FALSE(p.quiet_qdb_notification_update());
  EXPECT_FALSE(p.route_mtp_notification_to_context_user());
  EXPECT_FALSE(p.quiet_qdb_notification_update());
  // The storage cells keep their errors; each flag reports on its first call.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{value_error, value_error}));
  // The two map attempts are one for the package map and one for the value file. The second flag
  // adds none, because it meets the errors already kept.
  EXPECT_EQ(StorageCalls(), (CallCounts{2, 0, 0}));
}

TEST(LazyProviderTest, FingerprintMismatchLogsPerFlagAndMapsNoValues) {
  namespace facts = flaggen_testing::usbflags_a;
  StorageDir d;
  // Inverting every bit gives a fingerprint that is sure to differ from the library's own, while
  // the package name still matches and the lookup succeeds.
  ASSERT_TRUE(d.WritePackageMap(facts::kContainer, {{facts::kPackage, 0, ~facts::kFingerprint}}));
  // Every stored boolean is true, so the false answers below can only be the defaults.
  ASSERT_TRUE(d.WriteValues(facts::kContainer, std::vector<uint8_t>(8, 1)));
  korvane::logtest::LogCapture log;
  ResetStorageCalls();
  auto p = usbflags_a::get_flag_provider_for_internal_testing(d.path());
  EXPECT_FALSE(p.route_mtp_notification_to_context_user());
  EXPECT_FALSE(p.quiet_qdb_notification_update());
  // The messages follow the order of the calls above, one for each flag.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Fingerprint mismatch for package com.korvane.server.usb.flags; returning flag "
                "default (false) for route_mtp_notification_to_context_user.",
                "Fingerprint mismatch for package com.korvane.server.usb.flags; returning flag "
                "default (false) for quiet_qdb_notification_update."}));
  // One map and one lookup serve both flags. The value file is not mapped at all, since a mismatch
  // settles the answer before any value is needed.
  EXPECT_EQ(StorageCalls(), (CallCounts{1, 1, 0}));
}

TEST(LazyProviderTest, AMovedProviderKeepsItsAnswers) {
  namespace facts = flaggen_testing::usbflags_a;
  StorageDir d;
  ASSERT_TRUE(d.WritePackageMap(facts::kContainer, {{facts::kPackage, 0, facts::kFingerprint}}));
  // With the package starting at boolean 0, index 3 is quiet_qdb_notification_update, the one flag
  // stored true.
  ASSERT_TRUE(d.WriteValues(facts::kContainer, {0, 0, 0, 1, 0}));
  auto p = usbflags_a::get_flag_provider_for_internal_testing(d.path());
  // This first answer must come before the move: it fills the storage cells and this flag's own
  // cell, which the moved provider is then expected to hold.
  EXPECT_TRUE(p.quiet_qdb_notification_update());
  // Resetting here leaves out the maps, the lookup and the read made by the first answer, so the
  // final counts cover the moved provider alone.
  ResetStorageCalls();
  usbflags_a::FlagProvider moved(std::move(p));
  EXPECT_TRUE(moved.quiet_qdb_notification_update());
  EXPECT_FALSE(moved.route_mtp_notification_to_context_user());
  // The storage cells moved with it: only the new flag's boolean is read.
  EXPECT_EQ(StorageCalls(), (CallCounts{0, 0, 1}));
}

// Libraries of the lazy variant loaded into one process each answer for
// their own package, through their own names.
TEST(LazyProviderTest, LibrariesLoadedTogetherAnswerForTheirOwnPackage) {
  namespace a = flaggen_testing::usbflags_a;
  namespace b = flaggen_testing::usbflags_b;
  StorageDir d;
  // Both packages share one container and so one value file. They are told apart by their start
  // index, 0 for usbflags_a and 32 for usbflags_b.
  ASSERT_TRUE(d.WritePackageMap("system", {{a::kPackage, 0, a::kFingerprint}, {b::kPackage, 32, b::kFingerprint}}));
  std::vector<uint8_t> values(64, 0);
  values[0 + 3] = 1;    // usbflags_a quiet_qdb_notification_update
  // The index is the package start plus the flag's offset: 32 + 18 is boolean 50.
  values[32 + 18] = 1;  // usbflags_b mtp_persistent_aio_thread
  values[0 + 18] = 1;   // what usbflags_b would read from usbflags_a's start
  ASSERT_TRUE(d.WriteValues("system", values));
  auto pa = usbflags_a::get_flag_provider_for_internal_testing(d.path());
  auto pb = usbflags_b::get_flag_provider_for_internal_testing(d.path());
  EXPECT_TRUE(pa.quiet_qdb_notification_update());
  EXPECT_FALSE(pa.route_mtp_notification_to_context_user());
  EXPECT_FALSE(pb.enable_feature_usb_device());
  EXPECT_TRUE(pb.mtp_persistent_aio_thread());
  // Both libraries define functions and globals of the same unqualified name. Distinct addresses
  // show that loading them together did not bind both names to one definition.
  EXPECT_NE(reinterpret_cast<void*>(&usbflags_a::get_flag_provider_for_internal_testing),
            reinterpret_cast<void*>(&usbflags_b::get_flag_provider_for_internal_testing));
  EXPECT_NE(static_cast<const void*>(&usbflags_a::PROVIDER), static_cast<const void*>(&usbflags_b::PROVIDER));
}

class NativeProviderTest : public ::testing::Test {
 protected:
  // Properties outlive a single test, so a value such as ro.debuggable set in one would otherwise
  // change which directories the next one may use.
  void TearDown() override { korvane_test_clear_properties(); }
};

TEST_F(NativeProviderTest, PackageWithoutReadWriteFlagsReadsNothing) {
  korvane_test_clear_properties();  // a custom directory would be refused, but is not even looked at
  korvane::logtest::LogCapture log;
  ResetStorageCalls();
  // The directory is one that could not be read. A package with no read-write flags answers from
  // constants, so neither an error nor a storage call may follow.
  auto kcmd = com::korvane::kcmdline::get_flag_provider_for_internal_testing("/nonexistent");
  EXPECT_FALSE(kcmd->safe_binder());
  EXPECT_FALSE(com::korvane::kcmdline::get_provider().safe_binder());
  auto& lights = com::korvane::server::lights::feature::flags::get_provider();
  EXPECT_TRUE(lights.enable_light_animations());
  EXPECT_TRUE(lights.fix_logical_light_pulse_race());
  EXPECT_FALSE(lights.use_predefined_animations());
  EXPECT_EQ(StorageCalls(), CallCounts{});
  EXPECT_TRUE(log.records().empty());
}

TEST_F(NativeProviderTest, EmptyDirectoryIsTheDefaultWithoutAPropertyCheck) {
  // The default directory is opened for real below. On a host that has it, the answer and the log
  // would depend on that host's files.
  if (access("/metadata/flagstore", F_OK) == 0) GTEST_SKIP() << "the host has real flag storage";
  // With ro.debuggable unset a custom directory is refused with a log line of its own. Seeing only
  // the missing map error below shows that the empty string did not count as custom.
  korvane_test_clear_properties();
  korvane::logtest::LogCapture log;
  auto p = korvane::content::res::get_flag_provider_for_internal_testing("");
  EXPECT_FALSE(p->bag_readwrite_flags());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"error: failed to get package map file: cannot open "
                                     "/metadata/flagstore/system.package.map: No such file or "
                                     "directory"});
}

TEST_F(NativeProviderTest, ReadOnlyFlagsNeverTouchStorage) {
  // Without this the provider would refuse the custom directory and use the default one instead.
  korvane_test_set_property("ro.debuggable", "1");
  StorageDir d;  // empty: the read-write flag's storage is unusable
  auto p = korvane::content::res::get_flag_provider_for_internal_testing(d.path());
  // The reset and the log capture come after the provider is made, so the checks cover only what
  // answering read-only flags does.
  ResetStorageCalls();
  korvane::logtest::LogCapture log;
  EXPECT_TRUE(p->use_new_flagstore_storage());
  EXPECT_FALSE(p->always_false());
  // These calls take no provider, and must answer from constants just as the interface methods do.
  EXPECT_TRUE(korvane_content_res_xml_file_size_limit());
  EXPECT_FALSE(korvane_content_res_bnd_cache());
  EXPECT_EQ(StorageCalls(), CallCounts{});
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
