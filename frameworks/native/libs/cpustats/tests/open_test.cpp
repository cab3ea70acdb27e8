// Opening maps: every refusal in its words, and no descriptor left behind.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/reader.h"
#include "cpumeter_common/region.h"
#include "cpumeter_common/seqlock.h"
#include "cpumeter_common/testing/map_writer.h"

#ifndef F_SEAL_FUTURE_WRITE
// Each test builds a map or a descriptor that breaks one rule and compares the exact refusal text.
// The large table drives the opening of all three maps together: it starts from three sound specs,
// applies one change, and then checks the message and the fate of every descriptor. The remaining
// tests call single steps directly, such as the length conversion and the layout check, or pin
// down header values, texts, strides and hashes. Descriptors are tracked by raw number, since
// ownership moves into the code under test.
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace cpumeter_common {
namespace {

using abi::MapType;
using korvane::base::unique_fd;
using testing::fd_is_open;
using testing::MapSpec;
using testing::MapWriter;

// Indexes the spec and descriptor arrays. The order matches the arguments of
// CpuStatsSharedMap::open, and the enum is unscoped so that its values work as subscripts.
enum Slot { UID = 0, PROCESS = 1, THREAD = 2 };

// One row of the table. The change receives all three specs, because some refusals only arise from
// comparing maps.
struct RefusalCase {
  const char* name;
  std::function<void(MapSpec (&)[3])> change;
  std::string expected;  // empty: the open succeeds
};

// Takes the total apart from the per-cluster list, so a row can make them disagree: Dims(2, 8, {3,
// 4}) declares 8 but sums to 7. Clusters not listed keep the values from for_test. The list must
// not be longer than frequencies_per_cluster.
abi::MapDimensions Dims(uint16_t clusters, uint16_t total, std::initializer_list<uint16_t> per) {
  abi::MapDimensions d = abi::MapDimensions::for_test(clusters, total);
  size_t c = 0;
  for (uint16_t n : per) d.frequencies_per_cluster[c++] = n;
  return d;
}

// Rows run from checks on a single map to checks across maps. A row should break just one rule, or
// the earliest check would answer in place of the one it names.
std::vector<RefusalCase> RefusalCases() {
  return {
      {"sound", [](auto&) {}, ""},
      {"everything_but_shrink",
       [](auto& s) { s[UID].seals = F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL; },
       "memfd is not sealed against shrinking"},
      {"only_shrink", [](auto& s) { s[THREAD].seals = F_SEAL_SHRINK; }, ""},
      {"empty", [](auto& s) { s[UID].length = 0; }, "memfd is empty"},
      {"short_of_header", [](auto& s) { s[PROCESS].length = 575; },
       "575-byte mapping is smaller than the map header"},
      {"slots_do_not_fit",
       [](auto& s) {
         s[UID].dims = Dims(1, 0, {0});
         s[UID].capacity = 1;
         // 576 bytes hold the header and nothing more, so the single slot of 128 bytes has no
         // room.
         s[UID].length = 576;
       },
       "1 slots of 128 bytes do not fit in a 576-byte region"},
      {"slots_just_fit",
       [](auto& s) {
         s[UID].dims = Dims(1, 0, {0});
         s[UID].capacity = 1;
         // 576 + 128 = 704, the smallest region that holds one slot; the limit itself is accepted.
         s[UID].length = 704;
         // The other two maps must have the same cluster count as the UID map, or the later
         // comparison would refuse this row.
         s[PROCESS].dims = s[THREAD].dims = s[UID].dims;
       },
       ""},
      {"magic_above", [](auto& s) { s[UID].magic = 0x43505302; },
       "unexpected magic_version 0x43505302"},
      {"magic_small", [](auto& s) { s[THREAD].magic = 0x1f; }, "unexpected magic_version 0x1f"},
      {"map_type_0", [](auto& s) { s[UID].map_type_word = 0; }, "invalid map type 0"},
      {"map_type_4", [](auto& s) { s[PROCESS].map_type_word = 4; }, "invalid map type 4"},
      {"thread_as_uid", [](auto& s) { s[UID].type = MapType::Thread; },
       "map type Thread does not hold this entry type: cpumeter_common::abi::HashEntryUid"},
      {"uid_as_process", [](auto& s) { s[PROCESS].type = MapType::Uid; },
       "map type Uid does not hold this entry type: cpumeter_common::abi::HashEntryPid"},
      {"no_clusters", [](auto& s) { s[UID].dims = Dims(0, 0, {}); }, "num_clusters is 0"},
      {"too_many_clusters", [](auto& s) { s[UID].dims = Dims(5, 10, {2, 2, 3, 3}); },
       "num_clusters 5 exceeds MAX_CLUSTERS"},
      {"too_many_frequencies", [](auto& s) { s[UID].dims = Dims(4, 129, {32, 32, 32, 33}); },
       "total_frequencies 129 exceeds MAX_TOTAL_FREQUENCIES"},
      {"unused_clusters_ignored",
       [](auto& s) { s[UID].dims = Dims(2, 7, {3, 4, 9, 9}); }, ""},
      {"frequency_sum",
       [](auto& s) { s[UID].dims = Dims(2, 8, {3, 4, 9, 9}); },
       "frequencies_per_cluster sums to 7, not total_frequencies 8"},
      {"frequency_sum_thread",
       [](auto& s) { s[THREAD].dims = Dims(2, 8, {3, 4}); },
       "frequencies_per_cluster sums to 7, not total_frequencies 8"},
      {"uid_stride",
       [](auto& s) {
         s[UID].dims = Dims(2, 7, {3, 4});
         // 128 is a multiple of 64 and would pass the alignment rule, so only the comparison with
         // the stride expected for 2 clusters and 7 frequencies can refuse it.
         s[UID].stride = 128;
       },
       "entry_stride_bytes 128 does not match the writer's 192"},
      {"pid_stride", [](auto& s) { s[PROCESS].stride = 192; },
       "entry_stride_bytes 192 does not match the writer's 128"},
      {"capacity_0",
       [](auto& s) {
         s[UID].capacity = 0;
         // A length set by hand keeps the file larger than the header although it has no slots, so
         // the refusal comes from the capacity.
         s[UID].length = 4096;
       },
       "map capacity 0 is not a power of two"},
      {"capacity_6", [](auto& s) { s[THREAD].capacity = 6; },
       "map capacity 6 is not a power of two"},
      {"capacity_1", [](auto& s) { s[THREAD].capacity = 1; }, ""},
      // Steps that compare the three maps.
      {"swapped",
       [](auto& s) {
         // Process and Thread maps share one entry type, so the swap passes the entry type check
         // and is caught only when each map's type is compared with its position. The process map
         // is compared first and names the error.
         s[PROCESS].type = MapType::Thread;
         s[THREAD].type = MapType::Process;
       },
       "process slot holds Thread, not Process map"},
      {"thread_slot_holds_process", [](auto& s) { s[THREAD].type = MapType::Process; },
       "thread slot holds Process, not Thread map"},
      {"process_generation", [](auto& s) { s[PROCESS].generation = 2; },
       "process map generation 2 differs from the UID map's 1"},
      {"process_clusters", [](auto& s) { s[PROCESS].dims = Dims(3, 6, {2, 2, 2}); },
       "process map num_clusters 3 differs from the UID map's 2"},
      {"thread_generation", [](auto& s) { s[THREAD].generation = 0; },
       "thread map generation 0 differs from the UID map's 1"},
      {"thread_clusters", [](auto& s) { s[THREAD].dims = Dims(1, 6, {6}); },
       "thread map num_clusters 1 differs from the UID map's 2"},
      {"dimensions_beyond_clusters_not_compared",
       [](auto& s) { s[THREAD].dims = Dims(2, 9, {4, 5}); }, ""},
  };
}

TEST(CpuStatsOpen, RefusalsInOrderAndNoDescriptorLeft) {
  for (const RefusalCase& c : RefusalCases()) {
    // An ASSERT failure leaves the whole test and skips the later rows, so the trace names the row
    // that stopped it.
    SCOPED_TRACE(c.name);
    MapSpec specs[3];
    specs[UID].type = MapType::Uid;
    specs[PROCESS].type = MapType::Process;
    specs[THREAD].type = MapType::Thread;
    c.change(specs);
    MapWriter uid(specs[UID]), process(specs[PROCESS]), thread(specs[THREAD]);
    unique_fd fds[3] = {uid.dup_fd(), process.dup_fd(), thread.dup_fd()};
    // Noted before the move, after which the unique_fd objects no longer hold these numbers.
    const int raw[3] = {fds[0].get(), fds[1].get(), fds[2].get()};
    {
      // Open takes over all three descriptors whatever the outcome. A refusal of the first map
      // must therefore also close the two that come after it.
      auto map = CpuStatsSharedMap::open(std::move(fds[0]), std::move(fds[1]), std::move(fds[2]));
      if (c.expected.empty()) {
        ASSERT_TRUE(map.ok()) << map.error().describe();
        for (int fd : raw) EXPECT_TRUE(fd_is_open(fd));
      } else {
        ASSERT_FALSE(map.ok());
        EXPECT_EQ(map.error().message, c.expected);
        EXPECT_EQ(map.error().os_errno, 0);
        // Checked while the failed result still exists, so the descriptors must be closed by the
        // refusal and not by the result's destructor.
        for (int fd : raw) EXPECT_FALSE(fd_is_open(fd)) << "fd " << fd;
      }
    }
    // The inner block has ended and destroyed the result, so a successful open must have released
    // its descriptors too.
    for (int fd : raw) EXPECT_FALSE(fd_is_open(fd)) << "fd " << fd << " after destruction";
  }
}

// A pipe does not support seals, so the first query fails with EINVAL. The read end is handed over
// and must be closed on this path, while write_end keeps the other end alive until the test
// returns.
TEST(CpuStatsOpen, NotAMemfdReportsTheSystemError) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd write_end(pipe_fds[1]);
  auto mapping = Mapping::open_readonly(unique_fd(pipe_fds[0]));
  ASSERT_FALSE(mapping.ok());
  EXPECT_EQ(mapping.error().message, "F_GET_SEALS failed");
  EXPECT_EQ(mapping.error().os_errno, EINVAL);
  EXPECT_EQ(mapping.error().describe(), std::string("F_GET_SEALS failed: ") + strerror(EINVAL));
  EXPECT_FALSE(fd_is_open(pipe_fds[0]));
}

TEST(CpuStatsOpen, MapLengthRefusesWhatTheAddressSpaceCannotHold) {
  auto negative = map_length_for(-1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "memfd size is negative");
  EXPECT_FALSE(negative.error().cause.empty());

  // A 32-bit process: 4 GiB must not be truncated to a 0-byte mapping.
  auto huge = map_length_for(int64_t{1} << 32, UINT32_MAX);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "memfd size 4294967296 exceeds the address space");
  // The limit is inclusive: a size equal to it still fits.
  auto largest = map_length_for(UINT32_MAX, UINT32_MAX);
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(*largest, size_t{UINT32_MAX});
}

// Passes a header of 575 bytes, which is not a multiple of 64, to show that the entries start at
// the next multiple, 576. Four slots of 128 need 512 bytes more, so a region of 1087 is one byte
// short and 1088 is enough.
TEST(CpuStatsOpen, LayoutChecks) {
  struct {
    uint32_t stride, capacity;
    size_t region;
    const char* expected;
  } cases[] = {
      {128, 3, 4096, "map capacity 3 is not a power of two"},
      {0, 4, 4096, "entry stride 0 is not a non-zero multiple of 64"},
      {100, 4, 4096, "entry stride 100 is not a non-zero multiple of 64"},
      {128, 4, 576 + 511, "4 slots of 128 bytes do not fit in a 1087-byte region"},
      {128, 4, 576 + 512, nullptr},
  };
  for (const auto& c : cases) {
    auto layout = MapLayout::validate(575, c.stride, c.capacity, c.region);
    // A null expected text marks a layout that must be accepted.
    if (c.expected == nullptr) {
      ASSERT_TRUE(layout.ok()) << layout.error().message;
      EXPECT_EQ(layout->entries_offset, 576u);  // rounded up to 64
      EXPECT_EQ(layout->capacity, c.capacity);
    } else {
      ASSERT_FALSE(layout.ok());
      EXPECT_EQ(layout.error().message, c.expected);
    }
  }
}

TEST(CpuStatsOpen, ReaderCopiesTheHeader) {
  MapSpec spec;
  spec.type = MapType::Uid;
  spec.dims = Dims(2, 7, {3, 4});
  spec.capacity = 32;
  spec.generation = 9;
  MapWriter writer(spec);
  auto reader = CpuStatsMapReader::open<abi::HashEntryUid>(writer.dup_fd());
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  EXPECT_EQ(reader->num_clusters(), 2);
  EXPECT_EQ(reader->total_frequencies(), 7);
  EXPECT_EQ(reader->capacity(), 32u);
  EXPECT_EQ(reader->stride(), 192u);
  EXPECT_EQ(reader->generation(), 9u);
  // One word per cluster and one per frequency: 2 + 7 = 9.
  EXPECT_EQ(reader->payload_words(), 9u);
  EXPECT_EQ(reader->map_type(), MapType::Uid);
  // Index 6 is the last of the seven steps; the synthetic frequencies rise by 100000 from 100000.
  EXPECT_EQ(reader->dimensions().frequencies_khz[6], 700000u);
  EXPECT_EQ(reader->mapping().size(), writer.length());
}

TEST(CpuStatsAbi, TextsStridesAndSyntheticDimensions) {
  EXPECT_EQ(abi::InvalidMapType{4}.text(), "invalid map type 4");
  EXPECT_EQ(abi::InvalidMapType{0}.debug_text(), "InvalidMapType(0)");
  EXPECT_EQ(abi::InvalidEntryState{7}.text(), "invalid entry state 7");
  EXPECT_STREQ(abi::map_type_name(MapType::Process), "Process");
  EXPECT_EQ(SeqlockContended{}.text(), "seqlock read gave up after 10000 retries");
  EXPECT_EQ((SnapshotError{SnapshotError::Kind::BufferTooSmall, 4}).text(),
            "buffer is shorter than the map's dimension of 4 words");
  EXPECT_EQ(SnapshotError{}.text(), "entry sequence was odd or changed during the copy");
  EXPECT_EQ(ReadError::not_found().text(), "no entry for the key");
  EXPECT_EQ(ReadError::buffer_too_small(5).text(), "output buffer too small; 5 elements required");
  EXPECT_EQ(ReadError::contended().text(),
            "writer held the entry's sequence lock past the retry budget");

  EXPECT_EQ(abi::HashEntryUid::expected_stride(2, 7), 192u);
  EXPECT_EQ(abi::HashEntryUid::expected_stride(1, 0), 128u);
  // The stride of a pid entry must not follow the frequency count, since 100 frequencies still
  // give 128. It also stays the same for 1 to 4 clusters.
  for (uint16_t n = 1; n <= 4; ++n) EXPECT_EQ(abi::HashEntryPid::expected_stride(n, 100), 128u);

  // Eight frequencies over three clusters give 3, 3 and 2: the remainder goes to the first
  // clusters, and the unused fourth stays 0.
  const abi::MapDimensions d = abi::MapDimensions::for_test(3, 8);
  EXPECT_EQ(d.frequencies_per_cluster[0], 3);
  EXPECT_EQ(d.frequencies_per_cluster[1], 3);
  EXPECT_EQ(d.frequencies_per_cluster[2], 2);
  EXPECT_EQ(d.frequencies_per_cluster[3], 0);
  EXPECT_EQ(d.frequencies_khz[0], 100000u);
  EXPECT_EQ(d.frequencies_khz[7], 800000u);
  EXPECT_EQ(d.frequencies_khz[8], 0u);
  EXPECT_EQ(abi::MapDimensions::for_test(0, 5).frequencies_per_cluster[0], 0);
}

// Pins the hash to fixed numbers, because writer and reader must agree on the home slot of a key.
// A change that altered both sides alike would pass the lookup tests but fail here.
TEST(CpuStatsAbi, HashValues) {
  EXPECT_EQ(abi::hash_key(1), 0x9e3779b9u);
  // Masking with 1023 gives the slot in a map of 1024 entries.
  EXPECT_EQ(abi::hash_key(abi::widen_uid(10000)) & 1023, 508u);
  EXPECT_EQ(abi::hash_key(abi::widen_pid(-1)), 0x61c88646u);
  // Both ids have the same low 32 bits, so they can only land in different slots if the upper half
  // of the widened key takes part in the hash.
  EXPECT_NE(abi::hash_key(abi::widen_uid(0xFFFFFFFF)) & 1023,
            abi::hash_key(abi::widen_pid(-1)) & 1023);
}

}  // namespace
}  // namespace cpumeter_common
