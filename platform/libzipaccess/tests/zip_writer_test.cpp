// The test writer and the reader against Debian's zip tools, which serve as
// an independent writer and lister.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bnd_cache_testing/temp_dir.h"
#include "zip_testing/zip_writer.h"
#include "zipaccess/zip_archive.h"

namespace {

using korvane::bndcache::testing::TempDir;
using korvane::ziptest::ZipWriter;

// Collects what the command prints to stdout; callers that want its error output add 2>&1. The
// status is pclose()'s wait status, 0 when the shell exited with 0, or -1 when popen() failed.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Returns void because gtest's ASSERT_ macros return from the enclosing function without a value.
void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string Pattern(size_t n) {
  std::string s;
  // The term i * 7 alone would repeat after 26 characters; i / 13 shifts the sequence by one
  // letter every 13. Index 0 gives 'a', 1 gives 'h' and 13 gives (91 + 1) % 26 = 14, 'o'.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return s;
}

TEST(ZipWriter, DebianUnzipAcceptsWhatItWrites) {
  TempDir dir;
  ZipWriter zip;
  zip.Add("stored.txt", "plain");
  zip.Add("deflated.txt", Pattern(20000)).Deflate();
  zip.Add("aligned.bin", Pattern(100)).Align(4096, true);
  zip.Add("descriptor.txt", Pattern(500)).Deflate().data_descriptor = true;
  zip.Add("commented.txt", "c").comment = "note";
  zip.Add("zip64.txt", Pattern(64)).zip64 = true;
  zip.archive_comment = "whole archive";
  zip.zip64_end = true;
  ASSERT_TRUE(zip.WriteTo(dir.Join("w.zip")));
  int status;
  // unzip -t decompresses each entry and checks its CRC, so success covers the data as well as the
  // records.
  std::string out = RunCommand("unzip -tq " + dir.Join("w.zip") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::string names = RunCommand("zipinfo -1 " + dir.Join("w.zip") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << names;
  // zipinfo -1 prints one name per line in directory order, which is the order of the Add() calls.
  std::string expected;
  for (const auto& e : zip.entries) expected += e.name + "\n";
  EXPECT_EQ(names, expected);
}

// Archives written by Debian's zip in its several modes read back with the
// names zipinfo lists and the bytes that went in.
TEST(ZipWriter, ReaderReadsDebianZipArchives) {
  TempDir dir;
  WriteFile(dir.Join("small.txt"), "hello\n");
  WriteFile(dir.Join("big.txt"), Pattern(30000));
  struct Mode {
    const char* what;
    std::string command;  // run in dir, writes out.zip
  };
  const Mode modes[] = {
      {"default", "zip -q out.zip small.txt big.txt"},
      {"without extra attributes", "zip -q -X out.zip small.txt big.txt"},
      {"stored", "zip -q -0 out.zip small.txt big.txt"},
      {"with comments", "printf 'one\\ntwo\\n' | zip -q -c out.zip small.txt big.txt"},
      {"streamed", "cat big.txt | zip -q out.zip -"},
      {"streamed to a pipe", "cat big.txt | zip -q - - > out.zip"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    int status;
    // zip adds to an archive that already exists, so the previous mode's output has to go first.
    std::string out = RunCommand("cd " + dir.path() + " && rm -f out.zip && " + mode.command + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::string listed = RunCommand("zipinfo -1 " + dir.Join("out.zip"), &status);
    ZipArchive* archive = nullptr;
    ASSERT_EQ(OpenArchive(dir.Join("out.zip").c_str(), &archive), 0);
    std::string names;
    ForEachEntry(archive, [&](std::string_view name, const ZipEntry64& entry) {
      names += std::string(name) + "\n";
      std::vector<uint8_t> bytes;
      EXPECT_EQ(ExtractEntryToVector(archive, entry, &bytes), 0) << name;
      // The streamed modes store big.txt under the name -, so every name but small.txt stands for
      // the large pattern.
      const std::string expected = name == "small.txt" ? "hello\n" : Pattern(30000);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << name;
      // Whether a descriptor is present depends on how zip wrote the entry, so the check follows
      // the entry's own flag.
      if (entry.has_data_descriptor) {
        EXPECT_EQ(ValidateDataDescriptorNoSigbus(archive->mapped_zip, entry), 0) << name;
      }
      return true;
    });
    EXPECT_EQ(names, listed);
    CloseArchive(archive);
  }
}

}  // namespace
