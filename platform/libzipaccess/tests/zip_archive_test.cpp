/*
 * Exercises the archive reader on files produced by ZipWriter, whose recorded offsets and specs
 * serve as the expected values. Well-formed archives are checked field by field and byte by byte;
 * damaged ones are made by overriding fields, by truncating the file after the open, or by
 * flipping bits, and must end in a status. Most tests write into their own TempDir and open
 * through Opened, which closes the handle even when the open failed. A writer must have been built
 * before its offsets are read.
 */
#include "zipaccess/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bnd_cache_testing/temp_dir.h"
#include "zip_testing/zip_writer.h"

namespace {

using korvane::bndcache::testing::TempDir;
using korvane::ziptest::ZipEntrySpec;
using korvane::ziptest::ZipWriter;

// An archive opened for one test and closed whatever happened.
struct Opened {
  // The call writes archive while status is being initialized, which works because archive is
  // declared first. In the reverse order its nullptr initializer would run afterwards and wipe out
  // the handle.
  explicit Opened(const std::string& path, uint32_t flags = kZipOpenDefault)
      : status(OpenArchiveRaw(path.c_str(), &archive, flags)) {}
  ~Opened() { CloseArchive(archive); }
  ZipArchive* archive = nullptr;
  int32_t status;
};

// Status comes from the lookup if that fails, otherwise from the extraction. Whatever bytes the
// vector holds are returned even when extraction fails, so the caller must look at the status.
std::string Extract(ZipArchive* archive, const std::string& name, int32_t* status) {
  ZipEntry64 entry;
  *status = FindEntry(archive, name, &entry);
  if (*status != 0) return {};
  std::vector<uint8_t> bytes;
  *status = ExtractEntryToVector(archive, entry, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A linear congruential generator with unsigned wraparound, so the same seed gives the same text
// on every run. Bits 16 and up pick one of the literal's 13 characters; the terminating zero is
// out of reach.
std::string Text(size_t n, uint32_t seed = 1) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s.push_back("abcdefgh <>/\n"[(seed >> 16) % 13]);
  }
  return s;
}

ZipWriter EveryKind() {
  ZipWriter zip;
  zip.Add("stored.txt", "plain bytes");
  zip.Add("deflated.xml", Text(5000)).Deflate();
  zip.Add("aligned.so", Text(300, 7)).Align(4096, /*marker=*/true);
  zip.Add("aligned4.bin", "four").Align(4);
  zip.Add("descriptor.bin", Text(700, 3)).Deflate().data_descriptor = true;
  // References returned by Add() point into the entries vector, and the next Add() may reallocate
  // it. Each one is finished with before another entry is added.
  ZipEntrySpec& bare = zip.Add("bare-descriptor", "abc");
  bare.data_descriptor = true;
  bare.descriptor_signature = false;
  zip.Add("commented", "x").comment = "an entry comment";
  ZipEntrySpec& big = zip.Add("zip64.bin", Text(100, 9));
  big.zip64 = true;
  big.data_descriptor = true;
  zip.Add("empty", "");
  zip.Add("dir/", "");
  zip.archive_comment = "archive comment";
  return zip;
}

TEST(ZipArchive, ReadsEveryKindOfEntryTheWriterMakes) {
  for (bool zip64_end : {false, true}) {
    SCOPED_TRACE(zip64_end);
    TempDir dir;
    ZipWriter zip = EveryKind();
    // Bytes in front shift every offset, so a reader that measured from the first local header
    // would fail the comparisons below.
    zip.prefix = "stub before the archive";
    zip.zip64_end = zip64_end;
    ASSERT_TRUE(zip.WriteTo(dir.Join("a.zip")));
    Opened opened(dir.Join("a.zip"));
    ASSERT_EQ(opened.status, 0) << ErrorCodeString(opened.status);
    EXPECT_EQ(opened.archive->num_entries, zip.entries.size());
    // Tells whether the zip64 end record was used. The archive contains a zip64 entry in both
    // rounds, and that alone must not set it.
    EXPECT_EQ(opened.archive->summary.zip64, zip64_end);
    EXPECT_EQ(opened.archive->summary.directory_offset, zip.directory_offset);
    EXPECT_EQ(opened.archive->summary.comment_length, zip.archive_comment.size());
    for (size_t i = 0; i < zip.entries.size(); ++i) {
      const ZipEntrySpec& spec = zip.entries[i];
      SCOPED_TRACE(spec.name);
      ZipEntry64 entry;
      ASSERT_EQ(FindEntry(opened.archive, spec.name, &entry), 0);
      EXPECT_EQ(entry.offset, static_cast<int64_t>(zip.data_offsets[i]));
      EXPECT_EQ(entry.uncompressed_length, spec.data.size());
      EXPECT_EQ(entry.method, spec.method);
      EXPECT_EQ(entry.crc32, korvane::ziptest::Crc32(spec.data));
      EXPECT_EQ(entry.has_data_descriptor, spec.data_descriptor);
      EXPECT_EQ(entry.zip64_sizes, spec.zip64);
      EXPECT_EQ(entry.version_made_by, spec.version_made_by);
      EXPECT_EQ(entry.external_file_attributes, spec.external_attributes);
      EXPECT_EQ(entry.mod_time, spec.mod_time);
      if (spec.align != 0) {
        EXPECT_EQ(entry.offset % spec.align, 0);
      }
      if (spec.data_descriptor) {
        EXPECT_EQ(ValidateDataDescriptorNoSigbus(opened.archive->mapped_zip, entry), 0);
      }
      int32_t status;
      EXPECT_EQ(Extract(opened.archive, spec.name, &status), spec.data);
      EXPECT_EQ(status, 0) << ErrorCodeString(status);
    }
    ZipEntry64 entry;
    EXPECT_EQ(FindEntry(opened.archive, "stored.tx", &entry), kZipEntryNotFound);
    EXPECT_EQ(FindEntry(opened.archive, "", &entry), kZipInvalidEntryName);
  }
}

TEST(ZipArchive, ListsEntriesInDirectoryOrder) {
  TempDir dir;
  ZipWriter zip = EveryKind();
  ASSERT_TRUE(zip.WriteTo(dir.Join("a.zip")));
  Opened opened(dir.Join("a.zip"));
  ASSERT_EQ(opened.status, 0);
  std::vector<std::string> names;
  EXPECT_EQ(ForEachEntry(opened.archive,
                         [&](std::string_view name, const ZipEntry64&) {
                           names.emplace_back(name);
                           return true;
                         }),
            0);
  ASSERT_EQ(names.size(), zip.entries.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], zip.entries[i].name);
}

TEST(ZipArchive, DuplicateNamesAreRefusedUnlessOpenedRaw) {
  TempDir dir;
  ZipWriter zip;
  zip.Add("a/b", "1");
  zip.Add("a/b", "2");
  ASSERT_TRUE(zip.WriteTo(dir.Join("dup.zip")));
  EXPECT_EQ(Opened(dir.Join("dup.zip")).status, kZipDuplicateEntry);
  Opened raw(dir.Join("dup.zip"), kZipOpenRaw);
  ASSERT_EQ(raw.status, 0);
  EXPECT_EQ(raw.archive->names, nullptr);
  int32_t status;
  EXPECT_EQ(Extract(raw.archive, "a/b", &status), "1");  // the raw lookup scans in order
}

// Broken archives: each must fail to open or to read its entry with the
// given status, never crash.
TEST(ZipArchive, MalformedArchivesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(ZipWriter&)> damage;
    int32_t open_status;
    int32_t entry_status;  // of extracting "a" when the open succeeds
  };
  // The undamaged directory is 47 bytes, one 46-byte record and the name. A count of 2 exceeds 47
  // / 46 = 1 and is refused at once; a count of 0 passes that check and fails when the name table
  // meets a record it did not expect.
  const Case cases[] = {
      {"count beyond what the directory can hold", [](ZipWriter& z) { z.end_entries = 2; },
       kZipInvalidFile, 0},
      {"huge count", [](ZipWriter& z) { z.end_entries = 0xFFFF; }, kZipInvalidFile, 0},
      {"count below the records", [](ZipWriter& z) { z.end_entries = 0; }, kZipInvalidFile, 0},
      {"directory past the end record",
       [](ZipWriter& z) { z.end_directory_size = z.directory_size + 1; }, kZipInvalidFile, 0},
      {"directory offset past the file",
       [](ZipWriter& z) { z.end_directory_offset = 0xFFFFFF00; }, kZipInvalidFile, 0},
      {"zip64 directory offset wraps",
       [](ZipWriter& z) {
         z.zip64_end = true;
         // This is 2^64 - 11, to which adding the 47-byte directory would wrap around to 36 and
         // look like a valid end. The reader has to compare without forming that sum.
         z.end_directory_offset = ~uint64_t{0} - 10;
       },
       kZipInvalidFile, 0},
      {"local header offset past the directory",
       [](ZipWriter& z) { z.entries[0].central_local_offset = 1000000; }, 0, kZipInvalidOffset},
      {"local header offset not at a header",
       [](ZipWriter& z) { z.entries[0].central_local_offset = 3; }, 0, kZipInvalidOffset},
      {"data running into the directory",
       [](ZipWriter& z) {
         // Both sizes change together so that the stored entry stays consistent in its central
         // record and the range check is what reports it.
         z.entries[0].central_compressed = 1000;
         z.entries[0].central_uncompressed = 1000;
       },
       0, kZipInvalidOffset},
      {"stored sizes that differ",
       [](ZipWriter& z) { z.entries[0].central_uncompressed = 4; }, 0,
       kZipInconsistentInformation},
      {"central CRC that differs from the local one",
       [](ZipWriter& z) { z.entries[0].central_crc = 1; }, 0, kZipInconsistentInformation},
      {"unknown method", [](ZipWriter& z) { z.entries[0].method = 12; }, 0,
       kZipUnsupportedMethod},
      {"encrypted", [](ZipWriter& z) { z.entries[0].flags = 1; }, 0, kZipUnsupportedMethod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ZipWriter zip;
    zip.Add("a", "hello");
    // Without this, directory_size would still be 0 and the override of one more would claim a
    // 1-byte directory, refused for its count instead of its extent.
    zip.Build();  // offsets for the damage
    c.damage(zip);
    ASSERT_TRUE(zip.WriteTo(dir.Join("bad.zip")));
    Opened opened(dir.Join("bad.zip"));
    EXPECT_EQ(opened.status, c.open_status) << ErrorCodeString(opened.status);
    if (opened.status != 0) continue;
    int32_t status;
    Extract(opened.archive, "a", &status);
    EXPECT_EQ(status, c.entry_status) << ErrorCodeString(status);
  }
}

TEST(ZipArchive, CorruptDataIsReportedNotReturned) {
  TempDir dir;
  ZipWriter zip;
  zip.Add("good", Text(2000)).Deflate();
  zip.Add("crc", "payload").central_crc = 0;
  // Claim a bigger uncompressed size than the deflate stream yields.
  zip.entries[0].central_uncompressed = 2001;
  zip.entries[0].data_descriptor = true;  // no local sizes to disagree with
  zip.entries[1].data_descriptor = true;
  ASSERT_TRUE(zip.WriteTo(dir.Join("a.zip")));
  Opened opened(dir.Join("a.zip"));
  ASSERT_EQ(opened.status, 0);
  int32_t status;
  Extract(opened.archive, "good", &status);
  EXPECT_EQ(status, kZipDataError);
  Extract(opened.archive, "crc", &status);
  EXPECT_EQ(status, kZipDataError);
  ZipEntry64 entry;
  ASSERT_EQ(FindEntry(opened.archive, "crc", &entry), 0);
  // The descriptor holds the CRC of the real data while the central record says 0, so the two
  // disagree.
  EXPECT_EQ(ValidateDataDescriptorNoSigbus(opened.archive->mapped_zip, entry),
            kZipInconsistentInformation);
}

TEST(ZipArchive, ImplausibleLengthIsRefusedBeforeAllocating) {
  TempDir dir;
  ZipWriter zip;
  ZipEntrySpec& e = zip.Add("bomb", "tiny");
  e.Deflate();
  // A length of 2^40 does not fit a 32-bit field, so the claim needs the zip64 extra field. The
  // descriptor flag zeroes the local sizes, leaving only the central record to state it.
  e.zip64 = true;
  e.data_descriptor = true;
  e.central_uncompressed = uint64_t{1} << 40;
  ASSERT_TRUE(zip.WriteTo(dir.Join("a.zip")));
  Opened opened(dir.Join("a.zip"));
  ASSERT_EQ(opened.status, 0);
  int32_t status;
  Extract(opened.archive, "bomb", &status);
  EXPECT_EQ(status, kZipDataError);
}

TEST(ZipArchive, FileTruncatedAfterOpenFailsReadsWithoutFaulting) {
  TempDir dir;
  ZipWriter zip;
  zip.Add("first", Text(10000)).Deflate();
  zip.Add("second", Text(10000, 5));
  ASSERT_TRUE(zip.WriteTo(dir.Join("a.zip")));
  Opened opened(dir.Join("a.zip"));
  ASSERT_EQ(opened.status, 0);
  // The 100 bytes keep the first local header and a little of its data; the second entry lies
  // wholly beyond the cut. The archive is already open, so the reader still goes by the old
  // length.
  ASSERT_EQ(truncate(dir.Join("a.zip").c_str(), 100), 0);
  // The directory was copied: the names are still there, the data is not.
  int count = 0;
  ForEachEntry(opened.archive, [&](std::string_view, const ZipEntry64&) { return ++count; });
  int32_t status;
  Extract(opened.archive, "second", &status);
  EXPECT_NE(status, 0);
  ZipEntry64 entry;
  EXPECT_NE(FindEntry(opened.archive, "second", &entry), 0);
}

TEST(ZipArchive, FailedOpensStillHandOutAHandleToClose) {
  TempDir dir;
  // A bogus value, so an open that left the handle alone would pass it on to CloseArchive()
  // instead of hiding behind a null.
  ZipArchive* archive = reinterpret_cast<ZipArchive*>(1);
  EXPECT_EQ(OpenArchive(dir.Join("missing").c_str(), &archive), kZipIoError);
  EXPECT_NE(archive, nullptr);
  CloseArchive(archive);
  // Opening a directory read-only succeeds; it is the regular-file check that refuses it. Each
  // open overwrites the handle, so the previous one is closed first.
  EXPECT_EQ(OpenArchive(dir.path().c_str(), &archive), kZipInvalidFile);  // a directory
  CloseArchive(archive);
  EXPECT_EQ(OpenArchive(nullptr, &archive), kZipInvalidHandle);
  CloseArchive(archive);

  // A descriptor the archive owns is closed with it, also after a failure.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // /dev/null is a character device, so the open fails after ownership has passed.
  EXPECT_NE(OpenArchiveFd(fd, "null", &archive, true), 0);
  CloseArchive(archive);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Every prefix and every single-bit flip of a small archive: opening and
// reading everything must end in a status, never a crash or a hang.
TEST(ZipArchive, TruncationsAndBitFlipsNeverCrash) {
  ZipWriter zip;
  zip.Add("a.txt", "alpha").Align(16, true);
  zip.Add("b.xml", Text(200)).Deflate().data_descriptor = true;
  zip.Add("c", "c").zip64 = true;
  zip.zip64_end = true;
  const std::string good = zip.Build();
  auto read_all = [&](const std::string& bytes) {
    // An in-memory file counts as a regular file, so it passes the open's check, and thousands of
    // variants leave nothing on disk.
    int fd = memfd_create("zip", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ZipArchive* archive = nullptr;
    // Ownership moves to the archive here, so CloseArchive() below frees the descriptor on failed
    // opens as well.
    if (OpenArchiveFd(fd, "x.zip", &archive, /*assume_ownership=*/true) == 0) {
      ForEachEntry(archive, [&](std::string_view, const ZipEntry64& entry) {
        std::vector<uint8_t> out;
        ExtractEntryToVector(archive, entry, &out);
        if (entry.has_data_descriptor) ValidateDataDescriptorNoSigbus(archive->mapped_zip, entry);
        return true;
      });
    }
    CloseArchive(archive);
  };
  for (size_t n = 0; n < good.size(); ++n) read_all(good.substr(0, n));
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bad = good;
    // Bit 10, for example, flips byte 1 with the mask 4.
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    read_all(bad);
  }
}

}  // namespace
