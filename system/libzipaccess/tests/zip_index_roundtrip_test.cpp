// Every written index read back through the zip library's own decoder: the
// parked archive finds entries through the installed index only.
#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvane-base/file.h"
#include "zip_chunk_test_util.h"

namespace korvane::bndcache {
namespace {

using korvane::ziptest::ZipEntrySpec;
using korvane::ziptest::ZipWriter;
using ziptest_util::HandlerRun;
using ziptest_util::ZipChunkFixture;

class ZipIndexRoundTrip : public ::testing::Test, public ZipChunkFixture {
 protected:
  // Every entry of the package is found through the parked archive's
  // index with the central directory's fields; `absent` names are not.
  void ExpectIndexMatchesDirectory(ChunkOperationContext& context,
                                   const std::vector<std::string>& absent) {
    ZipArchivePtr* parked = context.FindLocal<ZipArchivePtr>();
    ASSERT_NE(parked, nullptr);
    ZipArchive* indexed = parked->get();
    ASSERT_NE(indexed->cache, nullptr);
    ZipArchive* plain = nullptr;
    ASSERT_EQ(OpenArchive(package().c_str(), &plain), 0);
    ForEachEntry(plain, [&](std::string_view name, const ZipEntry64& want) {
      ZipEntry64 got;
      if (name.empty()) {
        // An empty name is looked up neither through the index nor without.
        EXPECT_EQ(FindEntry(indexed, name, &got), kZipInvalidEntryName);
        EXPECT_EQ(FindEntry(plain, name, &got), kZipInvalidEntryName);
        return true;
      }
      EXPECT_EQ(FindEntry(indexed, name, &got), 0) << name;
      EXPECT_EQ(got.offset, want.offset) << name;
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.crc32, want.crc32);
      EXPECT_EQ(got.compressed_length, want.compressed_length);
      EXPECT_EQ(got.uncompressed_length, want.uncompressed_length);
      EXPECT_EQ(got.mod_time, want.mod_time);
      EXPECT_EQ(got.external_file_attributes, want.external_file_attributes);
      EXPECT_EQ(got.gpbf, want.gpbf);
      EXPECT_EQ(got.version_made_by, want.version_made_by);
      EXPECT_EQ(got.has_data_descriptor, want.has_data_descriptor);
      EXPECT_EQ(got.extra_field_length, want.extra_field_length);
      EXPECT_EQ(got.zip64_sizes, want.zip64_sizes);
      return !::testing::Test::HasFailure();
    });
    for (const std::string& name : absent) {
      ZipEntry64 got;
      EXPECT_EQ(FindEntry(indexed, name, &got), kZipEntryNotFound) << name;
    }
    CloseArchive(plain);
  }
};

std::string RandomName(std::mt19937& random, const std::vector<std::string>& earlier) {
  std::string name;
  // Often extend an earlier name, so that prefixes are shared and long.
  if (!earlier.empty() && random() % 3 != 0) {
    const std::string& base = earlier[random() % earlier.size()];
    name = base.substr(0, random() % (base.size() + 1));
  }
  const size_t extra = 1 + random() % (random() % 8 == 0 ? 300 : 12);
  for (size_t i = 0; i < extra; ++i) {
    const uint32_t kind = random() % 10;
    name.push_back(kind < 6   ? static_cast<char>('a' + random() % 4)
                   : kind < 8 ? '/'
                              : static_cast<char>(random() % 256));
  }
  return name.substr(0, 4095);
}

TEST_F(ZipIndexRoundTrip, SeededNameSetsAreFoundExactly) {
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const size_t count = seed % 10 == 0 ? 400 + random() % 600 : random() % 60;
    std::vector<std::string> names;
    std::set<std::string> unique;
    while (names.size() < count) {
      std::string name = RandomName(random, names);
      if (unique.insert(name).second) names.push_back(name);
    }
    ZipWriter zip;
    for (const std::string& name : names) {
      ZipEntrySpec& e = zip.Add(name, std::string(random() % 40, 'd'));
      e.mod_time = static_cast<uint32_t>(random() % 12);  // some shared, some overflow
      switch (random() % 8) {
        case 0: e.Deflate(); break;
        case 1: e.Align(4096, random() % 2 == 0); break;
        case 2: e.data_descriptor = true; break;
        case 3: e.comment = "c"; break;
        case 4: e.zip64 = true; break;
        default: break;
      }
    }
    std::vector<std::string> absent;
    for (const std::string& name : names) {
      for (std::string probe : {name + "x", name.substr(0, name.size() - 1), name + '\0'}) {
        if (!unique.count(probe) && !probe.empty()) absent.push_back(probe);
      }
      if (absent.size() > 200) break;
    }
    ChunkOperationContext context;
    HandlerRun run = Index(zip, context);
    ASSERT_EQ(run.result, 0);
    ExpectIndexMatchesDirectory(context, absent);
    if (HasFailure()) return;
  }
}

// A zip entry may have an empty name: the index keeps it (first in name
// order, under an empty block key), and every other name still answers with
// its own entry.
TEST_F(ZipIndexRoundTrip, AnEmptyNameIsIndexedWithTheOthers) {
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("res/" + std::to_string(i) + std::string(60, 'n'));
  many.insert(many.begin() + 50, "");
  const struct Case {
    const char* what;
    std::vector<std::string> names;  // in central-directory order
    uint32_t min_blocks;
  } cases[] = {
      {"empty name first", {"", "a.txt"}, 1},
      {"empty name last", {"a.txt", ""}, 1},
      {"several blocks", many, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipWriter zip;
    for (const std::string& name : c.names) zip.Add(name, "data of " + name);
    ChunkOperationContext context;
    HandlerRun run = Index(zip, context);
    ASSERT_EQ(run.result, 0);
    EXPECT_TRUE(run.parked);
    EXPECT_GE(ziptest_util::U32(run.payload, 4), c.min_blocks);
    ExpectIndexMatchesDirectory(context, {"a", "a.tx", "a.txt/", std::string(1, '\0'), "res/",
                                          "zz"});
  }
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Archives from Debian's zip classify by their extra fields: the default
// writes longer local than central extra fields (class 2), -X none (0), a
// file comment is class 2.
TEST_F(ZipIndexRoundTrip, DebianZipArchivesIndexAndClassify) {
  korvane::base::WriteStringToFd("hello\n", korvane::base::unique_fd(open(
      dir().Join("small.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  korvane::base::WriteStringToFd(std::string(30000, 'b'), korvane::base::unique_fd(open(
      dir().Join("big.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
  const struct Mode {
    const char* what;
    std::string command;
    int extra_class;  // of every entry
  } modes[] = {
      {"default", "zip -q out.zip small.txt big.txt", 2},
      {"-X", "zip -q -X out.zip small.txt big.txt", 0},
      {"-0 -X", "zip -q -0 -X out.zip small.txt big.txt", 0},
      {"-c", "printf 'one\\ntwo\\n' | zip -q -X -c out.zip small.txt big.txt", 2},
      {"streamed", "cat big.txt | zip -q -X - - > out.zip", -1},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    int status;
    Shell("cd " + dir().path() + " && rm -f out.zip && " + mode.command, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(rename(dir().Join("out.zip").c_str(), package().c_str()), 0);
    ChunkOperationContext context;
    HandlerRun run = RunOnPackage(context);
    ASSERT_EQ(run.result, 0);
    ExpectIndexMatchesDirectory(context, {"absent", "small.tx"});
    if (mode.extra_class < 0) continue;
    // Every profile word of the first block carries the class.
    const std::string& p = run.payload;
    const uint32_t block = ziptest_util::U32(p, 36);
    const uint32_t n = ziptest_util::U16(p, block);
    const uint32_t words = ((n + 17) & ~1u) + 2 * n;
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ((ziptest_util::U16(p, block + words + 2 * k) >> 7) & 3, mode.extra_class) << k;
    }
  }
}

}  // namespace
}  // namespace korvane::bndcache
