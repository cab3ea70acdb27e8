// The client's operations on three maps built by the test writer.
#include <vector>

#include <gtest/gtest.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"

namespace cpumeter_common {
namespace {

using testing::MapSet;

// Uses EXPECT because ASSERT returns without a value, which a function returning a map cannot do.
CpuStatsSharedMap Open(const MapSet& set) {
  auto map = set.open_client();
  EXPECT_TRUE(map.ok()) << map.error().describe();
  return std::move(map).value();
}

TEST(CpuStatsClient, SingleKeyReads) {
  MapSet set;  // 2 clusters, 6 frequency steps
  const uint64_t thread_words[] = {11, 12};
  const uint64_t process_words[] = {21, 22};
  // The first two words are cycles per cluster, the other six are times per frequency step; the
  // UID reads below return one part each.
  const uint64_t uid_words[] = {1, 2, 10, 20, 30, 40, 50, 60};
  set.thread.insert_pid(501, 500, 10001, abi::LIVE, thread_words);
  set.process.insert_pid(500, 500, 10001, abi::DEAD, process_words);
  set.uid.insert_uid(10001, abi::LIVE, uid_words);
  CpuStatsSharedMap map = Open(set);

  uint64_t out[8] = {};
  auto entry = map.read_thread_entry(501, out);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->words, 2u);
  EXPECT_EQ(entry->tgid, 500u);
  EXPECT_EQ(entry->uid, 10001u);
  EXPECT_EQ(entry->state, abi::LIVE);
  EXPECT_EQ(out[1], 12u);

  // A dead entry can still be read by key; its state tells the caller.
  auto process = map.read_process_cycles(500, out);
  ASSERT_TRUE(process.ok());
  EXPECT_EQ(process->state, abi::DEAD);
  EXPECT_EQ(out[0], 21u);
  EXPECT_EQ(map.read_process_entry(500, out)->tgid, 500u);
  // Id 500 exists in the process map but not in the thread map, so this shows that the two are
  // searched separately.
  EXPECT_EQ(map.read_thread_cycles(500, out).error(), ReadError::not_found());

  auto cycles = map.read_uid_cpu_cycles(10001, out);
  ASSERT_TRUE(cycles.ok());
  EXPECT_EQ(cycles->words, 2u);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 2u);

  auto times = map.read_uid_cpu_freq_times_ns(10001, out);
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times->words, 6u);
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(out[5], 60u);

  // The size in each error is what that one call needs: 2 cycle words or 6 frequency words.
  EXPECT_EQ(map.read_thread_entry(501, std::span(out, 1)).error(), ReadError::buffer_too_small(2));
  EXPECT_EQ(map.read_uid_cpu_cycles(10001, std::span(out, 1)).error(),
            ReadError::buffer_too_small(2));
  EXPECT_EQ(map.read_uid_cpu_freq_times_ns(10001, std::span(out, 5)).error(),
            ReadError::buffer_too_small(6));
  EXPECT_EQ(map.read_uid_cpu_cycles(10002, out).error(), ReadError::not_found());
}

TEST(CpuStatsClient, BatchReadsZeroMissingIds) {
  MapSet set;
  const uint64_t a[] = {1, 2}, c[] = {5, 6};
  set.thread.insert_pid(10, 10, 0, abi::LIVE, a);
  set.thread.insert_pid(30, 10, 0, abi::DEAD, c);
  set.process.insert_pid(10, 10, 0, abi::LIVE, a);
  CpuStatsSharedMap map = Open(set);

  const int32_t tids[] = {10, 20, 30};
  // Filled with 99 so that the zeros for the missing id 20 are seen to be written, not left over.
  // Three ids of 2 words each need 6.
  std::vector<uint64_t> out(6, 99);
  ASSERT_TRUE(map.read_threads_cycles(tids, out).ok());
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 2, 0, 0, 5, 6}));

  EXPECT_EQ(map.read_threads_cycles(tids, std::span(out).first(5)).error(),
            ReadError::buffer_too_small(6));
  const int32_t pids[] = {10};
  ASSERT_TRUE(map.read_processes_cycles(pids, out).ok());
  EXPECT_TRUE(map.read_processes_cycles({}, {}).ok());

  // A held entry fails the batch; the ids before it keep their words.
  set.thread.begin_write(static_cast<uint32_t>(set.thread.home_slot(abi::widen_pid(30))));
  // The entry for 30 now has an odd sequence word. The test relies on 30 sitting in its home slot,
  // away from 10. Ids are handled in order, so 10 is copied and 20 zeroed before 30 fails.
  std::fill(out.begin(), out.end(), 99);
  EXPECT_EQ(map.read_threads_cycles(tids, out).error(), ReadError::contended());
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[2], 0u);
}

TEST(CpuStatsClient, ProcessAndThreadSweeps) {
  MapSet set(abi::MapDimensions::for_test(2, 6), /*capacity=*/8);
  CpuStatsSharedMap map = Open(set);

  std::vector<uint64_t> out(1);
  // The need is worked out for a full table: 2 header words plus 8 slots of 6 words, 50 in all.
  EXPECT_EQ(map.read_all_threads(out).error(), ReadError::buffer_too_small(50));
  out.assign(2, 99);
  EXPECT_EQ(*map.read_all_threads(out), 2u);
  // The header words are the record count and the number of words after id and state in a record:
  // tgid, uid and 2 cycle words make 4.
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 4}));

  const uint64_t a[] = {7, 8}, b[] = {9, 10};
  const int64_t slot_a = set.thread.insert_pid(-5, 40, 10001, abi::LIVE, a);
  const int64_t slot_b = set.thread.insert_pid(6, 40, 10001, 9, b);  // odd state: read as dead
  ASSERT_GE(slot_a, 0);
  ASSERT_GE(slot_b, 0);
  out.assign(2 + 2 * 6, 99);
  ASSERT_EQ(*map.read_all_threads(out), 14u);
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 4u);
  // Records come out in slot order, and which slot each id gets depends on the hash, so both
  // orders are allowed for.
  const bool a_first = slot_a < slot_b;
  // A record is id, state, tgid, uid and then the cycles. Id -5 appears as its 32-bit pattern, not
  // sign-extended to 64 bits.
  const std::vector<uint64_t> record_a = {0xFFFFFFFBu, 1, 40, 10001, 7, 8};
  // The stored state 9 comes out as 2, the value for dead.
  const std::vector<uint64_t> record_b = {6, 2, 40, 10001, 9, 10};
  EXPECT_EQ(std::vector<uint64_t>(out.begin() + 2, out.begin() + 8), a_first ? record_a : record_b);
  EXPECT_EQ(std::vector<uint64_t>(out.begin() + 8, out.end()), a_first ? record_b : record_a);

  // Too small for the second record: the largest need, header words untouched.
  out.assign(2 + 6 + 5, 99);
  EXPECT_EQ(map.read_all_threads(out).error(), ReadError::buffer_too_small(50));
  EXPECT_EQ(out[0], 99u);
  EXPECT_EQ(out[1], 99u);
  // The first record was already copied when the second did not fit, so after a failure the buffer
  // can hold records without a valid count.
  EXPECT_EQ(out[2], a_first ? 0xFFFFFFFBu : 6u);

  out.assign(50, 0);
  // An empty map still yields the 2 header words.
  EXPECT_EQ(*map.read_all_processes(out), 2u);  // the process map is empty
}

TEST(CpuStatsClient, UidSweeps) {
  MapSet set(abi::MapDimensions::for_test(2, 3), /*capacity=*/4);
  const uint64_t words[] = {1, 2, 10, 20, 30};
  set.uid.insert_uid(10001, abi::DEAD, words);
  CpuStatsSharedMap map = Open(set);

  std::vector<uint64_t> out(2 + 4, 99);
  // The record is uid, state and 2 cycle words. The second header word is 2 here because no tgid
  // or uid words follow the state.
  ASSERT_EQ(*map.read_uids_cpu_cycles(out), 6u);
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 2, 10001, 2, 1, 2}));

  out.assign(2 + 5, 99);
  ASSERT_EQ(*map.read_uids_cpu_freq_times_ns(out), 7u);
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 3, 10001, 2, 10, 20, 30}));

  // The fit check comes before the copy: nothing of the record is written.
  out.assign(2 + 4, 99);
  // With 4 slots, a full frequency sweep needs 2 + 4 * 5 = 22 words and a full cycle sweep 2 + 4 *
  // 4 = 18.
  EXPECT_EQ(map.read_uids_cpu_freq_times_ns(out).error(), ReadError::buffer_too_small(22));
  EXPECT_EQ(out, std::vector<uint64_t>(6, 99));
  EXPECT_EQ(map.read_uids_cpu_cycles(std::span(out).first(1)).error(),
            ReadError::buffer_too_small(18));
}

TEST(CpuStatsClient, ClusterFrequencies) {
  abi::MapDimensions dims = abi::MapDimensions::for_test(2, 8);
  // Uneven clusters, so that a wrong start offset would show: cluster 1 begins after the 3 steps
  // of cluster 0 and covers table entries 3 to 7.
  dims.frequencies_per_cluster[0] = 3;
  dims.frequencies_per_cluster[1] = 5;
  MapSet set(dims);
  CpuStatsSharedMap map = Open(set);

  uint32_t out[5] = {};
  EXPECT_EQ(*map.cluster_frequencies_khz(1, out), 5u);
  EXPECT_EQ(out[0], 400000u);  // table entry 3
  EXPECT_EQ(out[4], 800000u);  // table entry 7
  EXPECT_EQ(map.cluster_frequencies_khz(1, std::span(out, 4)).error(),
            ReadError::buffer_too_small(5));
  // A cluster index past the last one gives a count of 0, not an error.
  EXPECT_EQ(*map.cluster_frequencies_khz(2, out), 0u);
  EXPECT_EQ(*map.cluster_frequencies_khz(0, out), 3u);
  EXPECT_EQ(out[0], 100000u);
}

TEST(CpuStatsClient, UidState) {
  MapSet set;
  const uint64_t words[8] = {};
  set.uid.insert_uid(10001, abi::DEAD, words);
  set.uid.insert_uid(10002, abi::DEAD, words);
  // The dead entry for 10002 keeps its slot, so this live one lands further along the probe. The
  // state query has to look past the first match to answer 1.
  set.uid.insert_uid(10002, abi::LIVE, words);
  CpuStatsSharedMap map = Open(set);
  EXPECT_EQ(*map.uid_state(10001), 2u);
  EXPECT_EQ(*map.uid_state(10002), 1u);
  EXPECT_EQ(*map.uid_state(10003), 0u);
}

TEST(CpuStatsClient, HeaderQueriesReadTheWriterNow) {
  MapSet set(abi::MapDimensions::for_test(2, 20));
  set.uid.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 500);
  set.process.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 300);
  set.thread.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 400);
  set.uid.set_header_u32(abi::header::UID_MAP_INFO, 7);
  CpuStatsSharedMap map = Open(set);

  // The answer is the smallest of the three maps' values, 300 out of 500, 300 and 400.
  EXPECT_EQ(map.complete_up_to_ns(), 300u);
  const uint64_t info = map.uid_map_info();
  // The header word sits in the low 32 bits, the cluster count in the next 16 and the frequency
  // count in the top 16.
  EXPECT_EQ(info & 0xFFFFFFFF, 7u);
  EXPECT_EQ((info >> 32) & 0xFFFF, 2u);
  EXPECT_EQ(info >> 48, 20u);

  // These writes come after the client was opened. With the process map at 900, the thread map's
  // 400 becomes the smallest.
  set.process.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 900);
  set.uid.set_header_u32(abi::header::UID_MAP_INFO, 8);
  EXPECT_EQ(map.complete_up_to_ns(), 400u);
  EXPECT_EQ(map.uid_map_info() & 0xFFFFFFFF, 8u);
}

}  // namespace
}  // namespace cpumeter_common
