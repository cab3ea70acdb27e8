// The storage files: malformed headers and records are refused with a
// message, never read past; odd paths neither escape the directory nor hang.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flagstore/storage_file.h"
#include "flagstore/storage_writer.h"

namespace flagstore_storage {
namespace {

using testing::FlagValueBytes;
using testing::PackageMapBytes;
using testing::StorageDir;

// Overwrites four bytes in little-endian order, as the writer stores them: 1000 (0x3E8) becomes E8
// 03 00 00. The string must already reach to at + 4.
void Poke32(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(StorageFileTest, MalformedHeadersAreRefused) {
  // 24 bytes ahead of the records, one 24-byte record and a one-byte name make the 49 bytes that
  // the messages below quote.
  const std::string map = PackageMapBytes({{"p", 1, 2}});
  struct Case {
    const char* name;
    StorageFileType type;
    std::string bytes;
    const char* error_suffix;
  };
  // Takes the string by value, so a case damages its own copy and `map` stays whole.
  auto with = [](std::string b, size_t at, uint32_t v) { Poke32(&b, at, v); return b; };
  // The patched cases change one word: magic at 0, version at 4, kind at 8, size at 12 or the
  // count at 16. Both large counts overflow 32-bit arithmetic: 0x10000000 records of 24 bytes need
  // 6 GiB, and 20 + 0xFFFFFFFF wraps to 19, which would seem to fit in 22 bytes.
  const std::vector<Case> cases = {
      {"empty", StorageFileType::package_map, "", "0 bytes is not a storage file's size"},
      {"short", StorageFileType::package_map, map.substr(0, 15), "15 bytes is not a storage file's size"},
      {"bad magic", StorageFileType::package_map, with(map, 0, 0x12345678), "not a flag storage file"},
      {"bad version", StorageFileType::package_map, with(map, 4, 2), "unsupported storage version 2"},
      {"wrong kind", StorageFileType::flag_val, with(FlagValueBytes({1}), 8, 0), "holds kind 0, not a flag value file"},
      {"size says more", StorageFileType::package_map, with(map, 12, 1000), "header says 1000 bytes, file has 49"},
      {"cut file", StorageFileType::package_map, map.substr(0, 30) , "header says 49 bytes, file has 30"},
      {"records past the end", StorageFileType::package_map, with(map, 16, 0x10000000),
       "268435456 entries do not fit in 49 bytes"},
      {"booleans past the end", StorageFileType::flag_val, with(FlagValueBytes({1, 0}), 16, 0xFFFFFFFF),
       "4294967295 entries do not fit in 22 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file left by an earlier one cannot be mapped by mistake.
    StorageDir d;
    ASSERT_TRUE(d.WriteRaw("system", c.type, c.bytes));
    std::unique_ptr<file::Mapping> m;
    std::string error;
    EXPECT_FALSE(file::Map(d.path(), "system", c.type, &m, &error));
    EXPECT_EQ(m, nullptr);
    const std::string suffix = c.error_suffix;
    // Compares only the end of the message. The length is tested first because the unsigned
    // subtraction would wrap for a message shorter than the suffix.
    EXPECT_TRUE(error.size() >= suffix.size() && error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0)
        << error;
  }
}

TEST(StorageFileTest, LookupAndReadStayInsideTheFile) {
  StorageDir d;
  // The second start index is the largest uint32_t and must come back unchanged, not be taken for
  // a marker.
  ASSERT_TRUE(d.WritePackageMap("system", {{"a.b", 3, 0x1122334455667788}, {"c", 0xFFFFFFFF, 9}}));
  ASSERT_TRUE(d.WriteValues("system", {0, 1, 2}));
  std::unique_ptr<file::Mapping> map, values;
  std::string error;
  ASSERT_TRUE(file::Map(d.path(), "system", StorageFileType::package_map, &map, &error)) << error;
  ASSERT_TRUE(file::Map(d.path(), "system", StorageFileType::flag_val, &values, &error)) << error;

  PackageReadContext context;
  EXPECT_EQ(file::FindPackage(*map, "a.b", &context, &error), file::Lookup::kFound);
  EXPECT_TRUE(context.package_exists);
  EXPECT_EQ(context.boolean_start_index, 3u);
  EXPECT_EQ(context.fingerprint, 0x1122334455667788u);
  EXPECT_EQ(file::FindPackage(*map, "c", &context, &error), file::Lookup::kFound);
  EXPECT_EQ(context.boolean_start_index, 0xFFFFFFFFu);
  // A prefix of a stored name must not match. The context still holds the result for "c", so a
  // miss has to reset package_exists.
  EXPECT_EQ(file::FindPackage(*map, "a.", &context, &error), file::Lookup::kAbsent);
  EXPECT_FALSE(context.package_exists);
  // A valid file of the other kind is an error, not a missing entry.
  EXPECT_EQ(file::FindPackage(*values, "a.b", &context, &error), file::Lookup::kError);

  // Starts as true, so reading the stored 0 has to overwrite it.
  bool value = true;
  EXPECT_TRUE(file::ReadBoolean(*values, 0, &value, &error));
  EXPECT_FALSE(value);
  EXPECT_TRUE(file::ReadBoolean(*values, 1, &value, &error));
  EXPECT_TRUE(value);
  // Mapping accepted the file with this 2 in it; the bad value is reported when it is read.
  EXPECT_FALSE(file::ReadBoolean(*values, 2, &value, &error));
  EXPECT_EQ(error, "flag value 2 holds 2, not a boolean");
  // Index 3 equals the count and is the first one out of range; 0xFFFFFFFF then tries an index
  // whose file offset would wrap in 32 bits.
  EXPECT_FALSE(file::ReadBoolean(*values, 3, &value, &error));
  EXPECT_EQ(error, "flag value index 3 is out of range (3 booleans)");
  EXPECT_FALSE(file::ReadBoolean(*values, 0xFFFFFFFF, &value, &error));
  EXPECT_FALSE(file::ReadBoolean(*map, 0, &value, &error));
}

TEST(StorageFileTest, OddPathsAreRefused) {
  StorageDir d;
  // The directory and the FIFO carry the file names of package maps, so their container names are
  // accepted and the file type is what must be refused.
  ASSERT_EQ(mkdir((d.path() + "/system.package.map").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((d.path() + "/fifo.package.map").c_str(), 0644), 0);
  struct Case {
    const char* container;
    const char* error_suffix;
  };
  const std::vector<Case> cases = {
      {"system", "not a regular file"},
      {"fifo", "not a regular file"},  // opened without blocking on a writer
      {"../system", "invalid container name '../system'"},
      {"..", "invalid container name '..'"},
      {"", "invalid container name ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    std::unique_ptr<file::Mapping> m;
    std::string error;
    EXPECT_FALSE(file::Map(d.path(), c.container, StorageFileType::package_map, &m, &error));
    EXPECT_NE(error.find(c.error_suffix), std::string::npos) << error;
  }
  std::unique_ptr<file::Mapping> m;
  std::string error;
  // Here the container name is valid and the requested kind is what gets refused.
  EXPECT_FALSE(file::Map(d.path(), "system", StorageFileType::flag_map, &m, &error));
  EXPECT_EQ(error, "no flag map is kept in this storage");
}

}  // namespace
}  // namespace flagstore_storage
