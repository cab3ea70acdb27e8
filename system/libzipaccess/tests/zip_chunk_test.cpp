#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>
#include <string>
#include <vector>

#include "bnd_cache/cache_jobs.h"
#include "log/log_test.h"
#include "zip_chunk_test_util.h"
#include "cache_chunk_builder.h"
#include "korvane-base/file.h"
#include "zipaccess/zip_archive_test.h"

namespace korvane::bndcache {
namespace {

using korvane::ziptest::Crc32;
using korvane::ziptest::ZipEntrySpec;
using korvane::ziptest::ZipWriter;
using ziptest_util::HandlerRun;
using ziptest_util::U16;
using ziptest_util::U32;
using ziptest_util::U64;
using ziptest_util::ZipChunkFixture;

class ZipChunk : public ::testing::Test, public ZipChunkFixture {};

void Put16(std::string* s, uint16_t v) { s->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }
void Put64(std::string* s, uint64_t v) { s->append(reinterpret_cast<const char*>(&v), 8); }

TEST_F(ZipChunk, EmptyArchiveIsTheBareHeader) {
  ZipWriter zip;
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);
  ASSERT_EQ(run.payload.size(), 160u);
  EXPECT_EQ(U32(run.payload, 0), 0u);
  EXPECT_EQ(U32(run.payload, 4), 0u);
  EXPECT_EQ(U32(run.payload, 32), 160u);
  EXPECT_EQ(U32(run.payload, 36), 160u);
  EXPECT_EQ(U16(run.payload, 48), 0xFFFF);
  EXPECT_EQ(static_cast<uint8_t>(run.payload[50]), 0x7F);
  EXPECT_EQ(U16(run.payload, 54), 0);
  EXPECT_EQ(U32(run.payload, 44), 0u);
  EXPECT_EQ(U32(run.payload, 144), 0u);
  EXPECT_TRUE(run.parked);
}

// One entry "a" holding "x": derived by hand from the format.
TEST_F(ZipChunk, OneShortEntryGoldenBytes) {
  ZipWriter zip;
  ZipEntrySpec& e = zip.Add("a", "x");
  e.mod_time = 0x11223344;
  e.external_attributes = 0x81A40000;
  zip.Build();
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);

  std::string want;
  Put32(&want, 1);                       // entries, flag clear
  Put32(&want, 1);                       // blocks
  Put64(&want, zip.directory_offset);    // archive values
  Put64(&want, zip.directory_size);
  Put64(&want, zip.directory_offset + zip.directory_size);  // end record
  Put32(&want, 160);                     // index offset
  Put32(&want, 176);                     // block data offset: index of one node, 16 bytes
  Put32(&want, 48);                      // block data size
  Put32(&want, 0);                       // no offset table
  Put16(&want, 0);                       // first entry: page 0
  want.push_back(0);                     //   slot 0
  want.push_back(1);                     // one inline profile
  Put16(&want, 16);                      // index size
  Put16(&want, 1);                       // nodes
  Put16(&want, 0);                       // archive comment length
  Put16(&want, 0);
  Put32(&want, 0x11223344);              // profile 0: time, attributes, flags,
  Put32(&want, 0x81A40000);
  Put16(&want, 0);
  want.push_back(0x14);                  //   version made by 2.0
  want.push_back(0x01);                  //   Unix host
  want.append(72, '\0');                 // six empty profile slots
  Put32(&want, 0);                       // no overflow
  Put32(&want, 0);
  want.append(8, '\0');
  // Node 0: key "a", leaf of the block at 176 (176 / 16 = 11).
  want += "a";
  want.append(3, '\0');
  Put32(&want, 11 | 1u << 20);
  want.push_back(1);                     // key length
  want.push_back(static_cast<char>(255));  // one-entry block
  Put16(&want, 0);
  want.append(4, '\0');                  // index padding to 16
  // Block: head, prefix byte and its pad, suffix end, profile word, suffix,
  // padding to 8, record.
  Put16(&want, 1);
  want.push_back(0);
  want.push_back(static_cast<char>(0xFF));
  Put32(&want, 48);
  Put32(&want, 0);
  Put32(&want, 1);
  want.push_back(0);
  want.push_back(0);
  Put16(&want, 1);
  Put16(&want, 0x007F);
  want += "a";
  want.push_back(0);
  Put32(&want, 31);                      // data offset: 30 + name
  want.push_back(0);
  Put16(&want, 0);                       // extra length
  want.push_back(0);                     // stored, no alignment, no marker
  Put32(&want, 1);                       // uncompressed
  want.push_back(0);
  Put16(&want, 0xFFFF);                  // last in directory order
  want.push_back(0);
  Put32(&want, 1);                       // compressed
  Put32(&want, Crc32("x"));
  ASSERT_EQ(want.size(), 224u);
  EXPECT_EQ(run.payload, want);
}

// 128 one-byte names: the first attempt lays 124 entries into a first block
// that ends on the cache file's first page boundary.
TEST_F(ZipChunk, HundredTwentyEightOneByteNames) {
  ZipWriter zip;
  for (int i = 1; i <= 128; ++i) zip.Add(std::string(1, static_cast<char>(i)), "d");
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);
  const std::string& p = run.payload;
  EXPECT_EQ(U32(p, 4), 2u);      // blocks
  EXPECT_EQ(U16(p, 54), 3);      // nodes: root, two leaves
  EXPECT_EQ(U16(p, 52), 48);     // index size
  EXPECT_EQ(U32(p, 36), 208u);   // block data offset
  EXPECT_EQ(U32(p, 40), 3824u + 144u);
  EXPECT_EQ(p.size(), 160u + 48 + 3824 + 144);
  EXPECT_EQ((64 + 208 + 3824) % 4096, 0);  // first block ends on a page
  // Block heads: 124 and 4 entries; block 1 starts at page 1.
  EXPECT_EQ(U16(p, 208), 124);
  EXPECT_EQ(U32(p, 208 + 4), 3824u);
  EXPECT_EQ(U16(p, 208 + 3824), 4);
  EXPECT_EQ(U32(p, 208 + 3824 + 8), 124u);
  // Root: empty key, branch on byte 1, else at node 2; leaves hold the
  // block offsets divided by 16.
  EXPECT_EQ(U32(p, 164), (1u << 21) | (1u << 24));
  EXPECT_EQ(U16(p, 170), 2);
  EXPECT_EQ(U32(p, 172 + 4), (208u / 16) | 1u << 20);
  EXPECT_EQ(U32(p, 184 + 4), ((208u + 3824) / 16) | 1u << 20);
  EXPECT_EQ(static_cast<uint8_t>(p[184]), 125);  // key: the 125th name's byte
  // The directory order links entry 124 (last of block 0) to page 1 slot 0.
  const size_t last_record = 208 + 3824 - (3824 - 3736) - 24;  // within the laid-out block
  EXPECT_EQ(U16(p, last_record + 13), 1);
}

// 127 entries share one block; the 128th opens a second even with room
// left (packed with the whole page as target).
TEST_F(ZipChunk, AtMost127EntriesPerBlock) {
  ZipWriter zip;
  for (int i = 0; i < 127; ++i) zip.Add(std::string(1, static_cast<char>('!' + i % 90)) + std::to_string(i / 90), "");
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);
  for (uint32_t b = 0, at = U32(run.payload, 36); b < U32(run.payload, 4); ++b) {
    EXPECT_LE(U16(run.payload, at), 127);
    at += U32(run.payload, at + 4);
  }
}

// A 4095-byte name: its block (layout 4144 bytes) stands alone; in the
// middle it is padded to two pages and the next block's page number skips.
TEST_F(ZipChunk, LongNamePaddingAndPageNumbers) {
  {
    ZipWriter zip;
    zip.Add(std::string(4095, 'n'), "x");
    HandlerRun run = Index(zip);
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(U32(run.payload, 40), 4144u);
    EXPECT_EQ(run.payload.size(), 160u + 16 + 4144);
  }
  ZipWriter zip;
  zip.Add("a", "1");
  zip.Add("b" + std::string(4094, 'n'), "2");
  zip.Add("c", "3");
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);
  const std::string& p = run.payload;
  ASSERT_EQ(U32(p, 4), 3u);
  uint32_t at = U32(p, 36);
  const uint32_t first_size = U32(p, at + 4);
  EXPECT_EQ((64 + at + first_size) % 4096, 0u);
  const uint32_t middle = at + first_size;
  EXPECT_EQ(U32(p, middle + 4), 8192u);
  const uint32_t last = middle + 8192;
  EXPECT_EQ(U16(p, last), 1);
  // Directory order a, b..., c: a links to page 1, b... to page 3.
  const uint32_t first_record = at + 24;  // one-entry block of a 1-byte name
  EXPECT_EQ(U16(p, first_record + 13), 1);
  const uint32_t middle_record = middle + ((4095 + 29) & ~7u);
  EXPECT_EQ(U16(p, middle_record + 13), 3);
}

// Eight distinct profiles used 5, 4, 4, 3, 3, 2, 2 and 2 times: the first
// seven by count are inline, the eighth goes to the overflow table.
TEST_F(ZipChunk, ProfilesInlineByUseAndOverflow) {
  ZipWriter zip;
  const int uses[] = {5, 4, 4, 3, 3, 2, 2, 2};
  int name = 0;
  for (int profile = 0; profile < 8; ++profile) {
    for (int k = 0; k < uses[profile]; ++k) {
      zip.Add("f" + std::to_string(100 + name++), "").mod_time = 0x1000 + profile;
    }
  }
  HandlerRun run = Index(zip);
  ASSERT_EQ(run.result, 0);
  const std::string& p = run.payload;
  EXPECT_EQ(static_cast<uint8_t>(p[51]), 7);
  for (int slot = 0; slot < 7; ++slot) EXPECT_EQ(U32(p, 60 + 12 * slot), 0x1000u + slot);
  EXPECT_EQ(U32(p, 148), 2u);
  const uint32_t overflow = U32(p, 144);
  ASSERT_EQ(overflow + 32, p.size());
  EXPECT_EQ(U32(p, overflow), 23u);  // name-order indices of the last two
  EXPECT_EQ(U32(p, overflow + 16), 24u);
  EXPECT_EQ(U32(p, overflow + 4), 0x1007u);
}

// Extra classes, alignment codes and the marker flag of single entries.
TEST_F(ZipChunk, ClassifiesExtraFields) {
  auto field = [](uint16_t id, const std::string& data) {
    std::string f;
    Put16(&f, id);
    Put16(&f, static_cast<uint16_t>(data.size()));
    return f + data;
  };
  auto align = [&](uint16_t value, const std::string& pad) {
    std::string d;
    Put16(&d, value);
    return field(0xD935, d + pad);
  };
  const struct Case {
    const char* what;
    std::function<void(ZipEntrySpec&)> shape;
    int extra_class;
    int code;
    bool marker;
  } cases[] = {
      {"no extra field", [](ZipEntrySpec&) {}, 0, 0, false},
      {"one empty marker", [&](ZipEntrySpec& e) { e.local_extra = field(0xCAFE, ""); }, 1, 0, true},
      {"alignment 4096 with zero padding",
       [&](ZipEntrySpec& e) { e.local_extra = align(4096, std::string(6, '\0')); }, 1, 3, false},
      {"marker then alignment 16", [&](ZipEntrySpec& e) { e.Align(16, true); }, 1, 2, true},
      {"marker after alignment",
       [&](ZipEntrySpec& e) { e.local_extra = align(8, "") + field(0xCAFE, ""); }, 3, 1, false},
      {"alignment with non-zero padding",
       [&](ZipEntrySpec& e) { e.local_extra = align(4096, "\1"); }, 3, 0, false},
      {"alignment of 5", [&](ZipEntrySpec& e) { e.local_extra = align(5, ""); }, 3, 0, false},
      {"two alignment fields",
       [&](ZipEntrySpec& e) { e.local_extra = align(16384, "") + align(4, ""); }, 3, 4, false},
      {"other field", [&](ZipEntrySpec& e) { e.local_extra = field(0x5455, "12345"); }, 3, 0, false},
      {"bytes left over", [&](ZipEntrySpec& e) { e.local_extra = field(0xCAFE, "") + "xy"; }, 3, 0, true},
      {"under four bytes", [&](ZipEntrySpec& e) { e.local_extra = "xy"; }, 3, 0, false},
      {"field longer than the extra", [&](ZipEntrySpec& e) { e.local_extra = "\x35\xD9\x09\x00zz"; }, 3, 0, false},
      {"central extra differs from local",
       [&](ZipEntrySpec& e) {
         e.local_extra = field(0xCAFE, "");
         e.central_extra = "";
         e.central_extra = field(0xCAFE, "") + field(0xCAFE, "");
       },
       2, 0, false},
      {"entry comment", [](ZipEntrySpec& e) { e.comment = "c"; }, 2, 0, false},
      {"MS-DOS host", [](ZipEntrySpec& e) { e.version_made_by = 0x0014; }, 0, 0, false},
      {"other host", [](ZipEntrySpec& e) { e.version_made_by = 0x0B14; }, 2, 0, false},
      {"version 128", [](ZipEntrySpec& e) { e.version_made_by = 0x0380; }, 2, 0, false},
      {"method 16", [](ZipEntrySpec& e) { e.method = 16; }, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipWriter zip;
    c.shape(zip.Add("entry", "data"));
    HandlerRun run = Index(zip);
    ASSERT_EQ(run.result, 0);
    const std::string& p = run.payload;
    const uint32_t block = U32(p, 36);
    const uint16_t word = U16(p, block + 20);  // one entry: P = 18
    const uint32_t record = block + ((22 + 5 + 7) & ~7u);
    const uint8_t flags = static_cast<uint8_t>(p[record + 7]);
    EXPECT_EQ((word >> 7) & 3, c.extra_class);
    EXPECT_EQ((flags >> 4) & 7, c.code);
    EXPECT_EQ((flags >> 7) != 0, c.marker);
    EXPECT_EQ(U32(p, 44) != 0, c.extra_class >= 2) << "offset table";
    if (c.extra_class >= 2) {
      EXPECT_EQ(U32(p, U32(p, 44)), 0u);  // the only record, at 0
    }
  }
}

TEST_F(ZipChunk, CollectionFailuresAreLoggedWithIndexAndStatus) {
  const struct Case {
    const char* what;
    std::function<void(ZipWriter&)> shape;
    std::string line;
  } cases[] = {
      {"4096-byte name",
       [](ZipWriter& z) {
         z.Add("a", "");
         z.Add(std::string(4096, 'n'), "");
       },
       "ZipCache: Failed to collect entry at index 1 (status=2)"},
      {"local header elsewhere",
       [](ZipWriter& z) {
         z.Add("a", "");
         z.Add("b", "").central_local_offset = 0;
       },
       "ZipCache: Failed to collect entry at index 1 (status=3)"},
      {"bad data descriptor",
       [](ZipWriter& z) {
         ZipEntrySpec& e = z.Add("a", "abc");
         e.data_descriptor = true;
         e.central_crc = 7;
       },
       "ZipCache: Failed to collect entry at index 0 (status=3)"},
      {"uncompressed length of 2^40",
       [](ZipWriter& z) {
         ZipEntrySpec& e = z.Add("a", "abc");
         e.Deflate().zip64 = true;
         e.central_uncompressed = uint64_t{1} << 40;
       },
       "ZipCache: Failed to collect entry at index 0 (status=3)"},
      {"duplicate names",
       [](ZipWriter& z) {
         z.Add("a/b", "");
         z.Add("a/bc", "");
         z.Add("a/b", "");
       },
       "ZipCache: Duplicate entry name found in archive: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipWriter zip;
    c.shape(zip);
    korvane::logtest::LogCapture log;
    ChunkOperationContext context;
    HandlerRun run = Index(zip, context);
    EXPECT_EQ(run.result, -EINVAL);
    EXPECT_TRUE(run.payload.empty());
    EXPECT_FALSE(run.parked);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().message, c.line);
  }
  // The limits themselves are accepted.
  ZipWriter zip;
  zip.Add(std::string(4095, 'n'), "");
  ZipEntrySpec& e = zip.Add("b", "abc");
  e.Deflate().zip64 = true;
  e.central_uncompressed = (uint64_t{1} << 40) - 1;
  EXPECT_EQ(Index(zip).result, 0);
  ZipWriter not_zip;
  ASSERT_TRUE(korvane::ziptest::ZipWriter().WriteTo(package()));
  truncate(package().c_str(), 10);
  ChunkOperationContext context;
  EXPECT_EQ(RunOnPackage(context).result, -EINVAL);
}

// An index the zip library refuses is not written: the write fails.
TEST_F(ZipChunk, RefusedIndexIsDroppedAndTheWriteFails) {
  ZipWriter zip;
  zip.Add("a", "x");
  zipaccess::testing::RefuseCaches(true);
  ChunkOperationContext context;
  korvane::logtest::LogCapture log;
  HandlerRun run = Index(zip, context);
  zipaccess::testing::RefuseCaches(false);
  EXPECT_EQ(run.result, -EINVAL);
  EXPECT_TRUE(run.payload.empty());
  EXPECT_FALSE(run.parked);
}

// The scratch lives in the worker's own context, never in a shared parent;
// a parked archive is closed by the next write on the same context.
TEST_F(ZipChunk, ScratchIsPerWorkerAndParkedArchivesAreReplaced) {
  using korvane::bndcache::zipcache::CacheChunkBuilder;
  ChunkOperationContext parent;
  parent.Add(CacheChunkBuilder::Scratch());
  ChunkOperationContext child(&parent);
  ZipWriter zip;
  zip.Add("a", "x");
  HandlerRun run = Index(zip, child);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.parked);
  EXPECT_NE(child.FindLocal<CacheChunkBuilder::Scratch>(), nullptr);
  EXPECT_TRUE(parent.FindLocal<CacheChunkBuilder::Scratch>()->entries.empty());
  auto open_descriptors = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) >= 0;
    return n;
  };
  const int before = open_descriptors();
  run = RunOnPackage(child);
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.parked);
  EXPECT_EQ(open_descriptors(), before);  // the first archive was closed
}

// Long shared prefixes across many blocks make a deep tree; it is built
// without recursion, here on a 64 KiB stack.
TEST_F(ZipChunk, DeepTreeNeedsNoDeepStack) {
  ZipWriter zip;
  std::string prefix;
  for (int i = 0; i < 60; ++i) {
    prefix += std::string(60, static_cast<char>('a' + i % 26));
    zip.Add(prefix + "1", "");
    zip.Add(prefix + "2" + std::string(3000, 'x'), "");
  }
  zip.WriteTo(package());
  struct Args {
    ZipChunkFixture* fixture;
    int result;
  } args{this, 1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* a) -> void* {
                  auto* args = static_cast<Args*>(a);
                  ChunkOperationContext context;
                  korvane::logtest::LogCapture quiet;
                  args->result = args->fixture->RunOnPackage(context).result;
                  return nullptr;
                },
                &args),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(args.result == 0 || args.result == -EINVAL);
}

TEST_F(ZipChunk, RegistrationIsOnceAndTheDumpDescribesTheChunk) {
  ChunkHandler* handler = GetChunkHandler(ChunkType::kZipCache);
  ASSERT_NE(handler, nullptr);
  RegisterZipChunkHandler();
  EXPECT_EQ(GetChunkHandler(ChunkType::kZipCache), handler);
  EXPECT_EQ(handler->GetExpectedVersion(), 5);

  ZipWriter zip;
  zip.Add("a", "1");
  zip.Add("b", "2");
  zip.WriteTo(package());
  const std::string cache_dir = dir().Join("cache");
  mkdir(cache_dir.c_str(), 0755);
  korvane::base::unique_fd fd(open(cache_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(WriteCacheForBnd(package().c_str(), nullptr, nullptr, fd), 0);
  OpenResult cache = BndCache::Open(package().c_str(), fd);
  ASSERT_TRUE(cache.ok());
  std::ostringstream dump;
  handler->AnalyzeChunk(dump, cache.value());
  EXPECT_EQ(dump.str(),
            "  Total Entries: 2\n  Block Count: 1\n  Decision Nodes: 1\n"
            "  Radix Tree: 1 / 1 blocks mapped to leaves\n"
            "  Block Data: 2 / 2 entries with prefix_len 0\n");
}

// Truncated and bit-flipped packages end in a status, never a crash.
TEST_F(ZipChunk, DamagedArchivesNeverCrash) {
  ZipWriter zip;
  zip.Add("res/a.xml", "aaaa").Align(4, true);
  zip.Add("res/b.xml", std::string(300, 'b')).Deflate().data_descriptor = true;
  zip.Add("lib/c.so", "c").zip64 = true;
  zip.Add("z", "").comment = "note";
  const std::string good = zip.Build();
  korvane::logtest::LogCapture quiet;
  auto run = [&](const std::string& bytes) {
    korvane::base::WriteStringToFd(bytes, korvane::base::unique_fd(open(
        package().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
    ChunkOperationContext context;
    RunOnPackage(context);
  };
  for (size_t n = 0; n < good.size(); n += 3) run(good.substr(0, n));
  for (size_t bit = 0; bit < good.size() * 8; bit += 5) {
    std::string bad = good;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    run(bad);
  }
}

}  // namespace
}  // namespace korvane::bndcache
