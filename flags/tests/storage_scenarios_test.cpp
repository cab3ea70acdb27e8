// One table of storage scenarios, run against a library of each variant:
// the native libresflags (bag_readwrite_flags, offset 2) and the lazy
// libusbflags_a (quiet_qdb_notification_update, offset 3). Each row checks the
// answer, the exact log lines and how often storage was asked, then asks
// again to show that the answer and the storage calls stay as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flaggen_testing/korvane_content_res.h"
#include "flaggen_testing/usbflags_a.h"
#include "flagstore/storage_file_test.h"
#include "flagstore/storage_writer.h"
#include "flags_test_env.h"
#include "korvane/properties_test.h"
#include "korvane_content_res.h"
#include "log/log.h"
#include "log/log_test.h"
#include "usbflags_a.h"

namespace {

using flagstore_storage::StorageFileType;
using flagstore_storage::testing::CallCounts;
using flagstore_storage::testing::PackageEntry;
using flagstore_storage::testing::StorageDir;

// What a variant's library answers for, and how to ask it.
struct Subject {
  // Used only in the trace message that names a failing row.
  const char* variant;
  std::string package;
  std::string container;
  uint64_t fingerprint;
  // The flag's position counted from its package's first boolean, so the stored index is the
  // package start plus this.
  uint32_t offset;
  // Builds a provider for `dir` and returns its flag query.
  std::function<std::function<bool()>(const std::string& dir)> provider;
};

// The returned query holds a shared pointer to its provider. The second query of a row therefore
// reaches the same object, with whatever it cached on the first.
Subject Native() {
  namespace facts = flaggen_testing::korvane_content_res;
  return {"native", facts::kPackage, facts::kContainer, facts::kFingerprint, 2,
          [](const std::string& dir) -> std::function<bool()> {
            std::shared_ptr<korvane::content::res::flag_provider_interface> p =
                korvane::content::res::get_flag_provider_for_internal_testing(dir);
            return [p] { return p->bag_readwrite_flags(); };
          }};
}

// The factory returns the provider by value, so it is moved to the heap and shared. Copies of the
// std::function then ask one provider and see one set of cached answers.
Subject Lazy() {
  namespace facts = flaggen_testing::usbflags_a;
  return {"lazy", facts::kPackage, facts::kContainer, facts::kFingerprint, 3,
          [](const std::string& dir) -> std::function<bool()> {
            auto p = std::make_shared<usbflags_a::FlagProvider>(
                usbflags_a::get_flag_provider_for_internal_testing(dir));
            return [p] { return p->quiet_qdb_notification_update(); };
          }};
}

// A start other than 0 makes a library that forgets to add it read the wrong boolean. The
// subjects' flags land at 5 + 2 = 7 for the native variant and 5 + 3 = 8 for the lazy one.
constexpr uint32_t kStart = 5;  // the subject's first boolean in the value file

// Storage where the subject's flag is stored true and every other boolean
// false, with another package before it in the package map.
void GoodStorage(StorageDir& d, const Subject& s) {
  // The helpers return void because the ASSERT macros need it. A failure here leaves only the
  // helper, and the row goes on to its own checks.
  ASSERT_TRUE(d.WritePackageMap(s.container, {{"korvane.other", 0, 1}, {s.package, kStart, s.fingerprint}}));
  // Four spare booleans follow the flag, which gives 11 in all for the native subject and 12 for
  // the lazy one, so the flag is not the last entry.
  std::vector<uint8_t> values(kStart + s.offset + 4, 0);
  values[kStart + s.offset] = 1;
  ASSERT_TRUE(d.WriteValues(s.container, values));
}

// What one variant must show after the first query. The answer and the counts must hold again
// after the second, which must log nothing.
struct Expect {
  bool answer;
  std::vector<std::string> logs;  // "E text" or "I text"; $DIR is the row's directory
  CallCounts calls;               // {maps, lookups, reads}
};

// One row of the table. The two variants share the setup but have separate expectations, since
// they differ in what they log, how many files they map and whether they honour ro.debuggable.
struct Scenario {
  const char* name;
  const char* debuggable;  // "ro.debuggable"; null leaves it unset
  const char* dir;         // relative to the row's directory; null: the directory itself
  std::function<void(StorageDir&, const Subject&)> setup;
  Expect native;
  Expect lazy;
  // Run between the first and the second query.
  std::function<void(StorageDir&, const Subject&)> after_first = nullptr;
};

// Serves twice: it builds the expected line for rows where the native variant falls back to the
// default directory, and the test looks for it to find the rows that depend on the host.
const char kMissingMetadata[] =
    "cannot open /metadata/flagstore/system.package.map: No such file or directory";

// Values are planted as true wherever a wrong read should be noticed, as both flags default to
// false. Where the answer is false, the counts and log lines tell which step ended the query.
std::vector<Scenario> Scenarios() {
  auto no_setup = [](StorageDir&, const Subject&) {};
  return {
      {"no storage directory", "1", "absent", no_setup,
       {false, {"E error: failed to get package map file: cannot open $DIR/absent/system.package.map: No such file or directory"}, {1, 0, 0}},
       {false, {"E flagstore_safe_codegen: error: MapFailed(cannot open $DIR/absent/system.flag.val: No such file or directory)"}, {2, 0, 0}}},
      {"custom directory, ro.debuggable unset", nullptr, nullptr, GoodStorage,
       {false, {"E error: custom storage directory '$DIR' is only allowed on debuggable builds",
                std::string("E error: failed to get package map file: ") + kMissingMetadata}, {1, 0, 0}},
       {true, {}, {2, 1, 1}}},
      {"custom directory, ro.debuggable 0", "0", nullptr, GoodStorage,
       {false, {"E error: custom storage directory '$DIR' is only allowed on debuggable builds",
                std::string("E error: failed to get package map file: ") + kMissingMetadata}, {1, 0, 0}},
       {true, {}, {2, 1, 1}}},
      {"custom directory, ro.debuggable 1", "1", nullptr, GoodStorage,
       {true, {}, {2, 1, 1}},
       {true, {}, {2, 1, 1}}},
      {"custom directory, ro.debuggable \"1 \"", "1 ", nullptr, GoodStorage,
       {false, {"E error: custom storage directory '$DIR' is only allowed on debuggable builds",
                std::string("E error: failed to get package map file: ") + kMissingMetadata}, {1, 0, 0}},
       {true, {}, {2, 1, 1}}},
      {"no package map", "1", nullptr,
       [](StorageDir& d, const Subject& s) { ASSERT_TRUE(d.WriteValues(s.container, {1, 1, 1, 1, 1, 1, 1, 1, 1})); },
       {false, {"E error: failed to get package map file: cannot open $DIR/system.package.map: No such file or directory"}, {1, 0, 0}},
       {false, {"E no context found for package com.korvane.server.usb.flags"}, {2, 0, 0}}},
      {"package map of the wrong kind", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // These are well-formed value file bytes stored under the package map's name, so the file
         // opens and only its declared kind is wrong.
         ASSERT_TRUE(d.WriteRaw(s.container, StorageFileType::package_map,
                                flagstore_storage::testing::FlagValueBytes({1})));
         // Nine true booleans cover indexes 0 to 8, enough for both subjects' flags at 7 and 8.
         // The value file itself is sound, so only the package map can cause the default.
         ASSERT_TRUE(d.WriteValues(s.container, {1, 1, 1, 1, 1, 1, 1, 1, 1}));
       },
       {false, {"E error: failed to get package map file: $DIR/system.package.map: holds kind 2, not a package map"}, {1, 0, 0}},
       {false, {"E no context found for package com.korvane.server.usb.flags"}, {2, 0, 0}}},
      {"package lookup fails", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // The map is built whole and then damaged in one byte, so it still maps. The fault is met
         // only during the lookup, which is why the lookup is counted.
         std::string map = flagstore_storage::testing::PackageMapBytes({{"a", 0, 0}, {s.package, kStart, s.fingerprint}});
         map[24] = '\xff';  // the first record's name offset points past the end
         ASSERT_TRUE(d.WriteRaw(s.container, StorageFileType::package_map, map));
         ASSERT_TRUE(d.WriteValues(s.container, std::vector<uint8_t>(16, 1)));
       },
       {false, {"E error: failed to get package read context: package map record 0 names bytes outside the file"}, {2, 1, 0}},
       {false, {"E no context found for package com.korvane.server.usb.flags"}, {2, 1, 0}}},
      {"package absent", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // The other package carries the subject's own fingerprint, which shows that a package is
         // found by its name and not by a matching fingerprint.
         ASSERT_TRUE(d.WritePackageMap(s.container, {{"korvane.other", 0, s.fingerprint}}));
         ASSERT_TRUE(d.WriteValues(s.container, std::vector<uint8_t>(16, 1)));
       },
       {false, {}, {2, 1, 0}},
       {false, {"I flagstore_safe_codegen: missing fingerprint; performing lookup.",
                "E no context found for package com.korvane.server.usb.flags"}, {2, 1, 0}}},
      {"package absent, no value file", "1", nullptr,
       [](StorageDir& d, const Subject& s) { ASSERT_TRUE(d.WritePackageMap(s.container, {})); },
       {false, {"E error: failed to get flag value file: cannot open $DIR/system.flag.val: No such file or directory"}, {2, 1, 0}},
       {false, {"I flagstore_safe_codegen: missing fingerprint; performing lookup.",
                "E flagstore_safe_codegen: error: MapFailed(cannot open $DIR/system.flag.val: No such file or directory)"}, {2, 1, 0}}},
      {"fingerprint mismatch", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // The good values stay in place, with the flag stored true, and only the package map is
         // replaced. An answer of true would mean the fingerprint was not respected.
         GoodStorage(d, s);
         // Flipping the lowest bit is the smallest possible difference, so the comparison has to
         // cover the full value. The native variant has mapped both files by then, the lazy one
         // only the package map.
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, kStart, s.fingerprint ^ 1}}));
       },
       {false, {"E Fingerprint mismatch for package korvane.content.res."}, {2, 1, 0}},
       {false, {"E Fingerprint mismatch for package com.korvane.server.usb.flags; returning flag default (false) for quiet_qdb_notification_update."}, {1, 1, 0}}},
      {"a stored value", "1", nullptr, GoodStorage,
       {true, {}, {2, 1, 1}},
       {true, {}, {2, 1, 1}}},
      {"value file missing", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // The package is found with the right fingerprint, so the missing value file is the only
         // thing left to fail, and no read is counted.
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, kStart, s.fingerprint}}));
       },
       {false, {"E error: failed to get flag value file: cannot open $DIR/system.flag.val: No such file or directory"}, {2, 1, 0}},
       {false, {"E flagstore_safe_codegen: error: MapFailed(cannot open $DIR/system.flag.val: No such file or directory)"}, {2, 1, 0}}},
      {"read error: index past the value file", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, kStart, s.fingerprint}}));
         // Only indexes 0 to 4 exist, while the flags are at 7 and 8. The read is still counted
         // because it is attempted and then refused; the lazy variant falls back without a log
         // line.
         ASSERT_TRUE(d.WriteValues(s.container, std::vector<uint8_t>(kStart, 1)));
       },
       {false, {"E error: failed to read flag value: flag value index 7 is out of range (5 booleans)"}, {2, 1, 1}},
       {false, {}, {2, 1, 1}}},
      {"read error: stored byte not a boolean", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, kStart, s.fingerprint}}));
         // Each byte is 7, which is neither 0 nor 1. In the native message the first 7 is the
         // index, 5 + 2, and the second is the byte found there.
         ASSERT_TRUE(d.WriteValues(s.container, std::vector<uint8_t>(16, 7)));
       },
       {false, {"E error: failed to read flag value: flag value 7 holds 7, not a boolean"}, {2, 1, 1}},
       {false, {}, {2, 1, 1}}},
      // The start index plus the offset would wrap to boolean 0 or 1, which
      // hold true: the flag must answer its default, not another flag's value.
      {"start index wraps past 32 bits", "1", nullptr,
       [](StorageDir& d, const Subject& s) {
         // In 32 bits 0xFFFFFFFE + 2 is 0 and 0xFFFFFFFE + 3 is 1. The sum is refused before the
         // value file is asked, so the read count stays 0.
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, 0xFFFFFFFEu, s.fingerprint}}));
         ASSERT_TRUE(d.WriteValues(s.container, {1, 1, 1, 1}));
       },
       {false, {"E error: failed to read flag value: flag index 4294967294 + 2 does not fit in 32 bits"}, {2, 1, 0}},
       {false, {}, {2, 1, 0}}},
      {"storage changed after the first read", "1", nullptr, GoodStorage,
       {true, {}, {2, 1, 1}},
       {true, {}, {2, 1, 1}},
       [](StorageDir& d, const Subject& s) {
         // The new files are valid and say false for the flag. If the second query went back to
         // storage, its answer or its counts would change.
         ASSERT_TRUE(d.WritePackageMap(s.container, {{s.package, 0, s.fingerprint}}));
         ASSERT_TRUE(d.WriteValues(s.container, std::vector<uint8_t>(32, 0)));
       }},
  };
}

std::string Replace(std::string text, const std::string& dir) {
  // Each pass searches from the beginning, so the loop ends only if `dir` does not itself contain
  // the marker.
  for (size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

std::vector<std::string> Lines(const korvane::logtest::LogCapture& log, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.tag, tag) << r.message;
    // A record of another level gets "? ", which no expected line begins with, so it fails the
    // comparison instead of passing unnoticed.
    const char* level = r.prio == KORVANE_LOG_ERROR ? "E " : r.prio == KORVANE_LOG_INFO ? "I " : "? ";
    out.push_back(level + r.message);
  }
  return out;
}

class StorageScenarioTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { korvane_test_clear_properties(); }
};

// All rows run within one test for each variant, and the trace names the row at fault. A failed
// expectation does not stop the rows after it.
TEST_P(StorageScenarioTest, EveryScenario) {
  const bool native = GetParam();
  const Subject subject = native ? Native() : Lazy();
  // The native library logs under a tag that does not name its package, the lazy one under its
  // module name.
  const std::string tag = native ? "flagstore_native_codegen" : "usbflags_a";
  for (const Scenario& row : Scenarios()) {
    SCOPED_TRACE(std::string(subject.variant) + ": " + row.name);
    const Expect& want = native ? row.native : row.lazy;
    // Only rows where the native variant refuses the custom directory expect two lines, the second
    // from the default directory. The size is tested first so that index 1 exists.
    if (native && want.logs.size() == 2 && want.logs[1].find(kMissingMetadata) != std::string::npos &&
        access("/metadata/flagstore", F_OK) == 0) {
      continue;  // a host with real flag storage would answer from it
    }
    // Each row gets a fresh directory, so files from an earlier row cannot answer for this one.
    StorageDir d;
    ASSERT_TRUE(d.ok());
    row.setup(d, subject);
    // Clearing first makes a null `debuggable` mean unset, rather than the value left by the
    // previous row.
    korvane_test_clear_properties();
    if (row.debuggable != nullptr) korvane_test_set_property("ro.debuggable", row.debuggable);
    const std::string dir = row.dir ? d.path() + "/" + row.dir : d.path();

    korvane::logtest::LogCapture log;
    // This comes after the setup and before the provider is built, so the counts include whatever
    // construction does but not the preparation of the files.
    flagstore_storage::testing::ResetStorageCalls();
    auto query = subject.provider(dir);
    EXPECT_EQ(query(), want.answer);
    std::vector<std::string> expected_logs;
    // The marker stands for the row's directory, not for `dir`; lines about a subdirectory spell
    // out the rest, as in "$DIR/absent".
    for (const std::string& line : want.logs) expected_logs.push_back(Replace(line, d.path()));
    EXPECT_EQ(Lines(log, tag), expected_logs);
    EXPECT_EQ(flagstore_storage::testing::StorageCalls(), want.calls);

    if (row.after_first) row.after_first(d, subject);
    // Only the log is cleared. The counters run on, so finding the same totals below proves that
    // the second query made no storage call.
    log.clear();
    EXPECT_EQ(query(), want.answer) << "second query";
    EXPECT_EQ(log.records().size(), 0u) << "second query";
    EXPECT_EQ(flagstore_storage::testing::StorageCalls(), want.calls) << "second query";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, StorageScenarioTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Native" : "Lazy"; });

}  // namespace
