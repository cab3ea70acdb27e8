// Publishes a UID, a process and a thread map the way the service does, opens
// them through the client library and prints what a client sees: header
// queries, per-UID, per-process and per-thread readings, a batch, a sweep,
// and the refusal of mismatched maps.
#include <inttypes.h>
#include <stdio.h>

#include <vector>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"

using namespace cpumeter_common;

namespace {

// Callers print the start of the line first and let the label continue it; the newline is added
// here, even when `words` is empty.
void PrintWords(const char* label, std::span<const uint64_t> words) {
  printf("%s", label);
  for (uint64_t w : words) printf(" %" PRIu64, w);
  printf("\n");
}

// Any value other than LIVE prints as "dead", so this does not reveal an unexpected state.
const char* StateName(uint32_t state) { return state == abi::LIVE ? "live" : "dead"; }

}  // namespace

int main() {
  // Two clusters: four steps on the little one, three on the big one.
  abi::MapDimensions dims = abi::MapDimensions::for_test(2, 7);
  // The per-cluster counts have to add up to the total given to for_test(): 4 + 3 = 7.
  dims.frequencies_per_cluster[0] = 4;
  dims.frequencies_per_cluster[1] = 3;
  testing::MapSet set(dims, /*capacity=*/16, /*generation=*/3);
  set.uid.set_header_u32(abi::header::UID_MAP_INFO, 1);
  // The three maps get different stamps, 5.0 s, 4.99 s and 4.995 s, so the single value printed
  // after opening cannot belong to all of them.
  set.uid.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 5'000'000'000);
  set.process.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 4'990'000'000);
  set.thread.set_header_u64(abi::header::COMPLETE_UP_TO_NS, 4'995'000'000);

  // A UID payload is the cycles of each cluster followed by the time per step, 2 + 7 = 9 words.
  // Here 10 to 40 belong to the first cluster's steps and 5 to 7 to the second's.
  const uint64_t system_uid[] = {900'000, 300'000, 10, 20, 30, 40, 5, 6, 7};
  const uint64_t app_uid[] = {120'000, 80'000, 1, 2, 3, 4, 50, 60, 70};
  set.uid.insert_uid(1000, abi::LIVE, system_uid);
  set.uid.insert_uid(10042, abi::DEAD, app_uid);
  const uint64_t launcher[] = {50'000, 25'000}, render[] = {30'000, 20'000},
                 ui[] = {15'000, 4'000};
  set.process.insert_pid(1200, 1200, 10042, abi::LIVE, launcher);
  // The slot number is kept because begin_write() near the end addresses the entry by slot, not by
  // tid.
  const int64_t ui_slot = set.thread.insert_pid(1200, 1200, 10042, abi::LIVE, ui);
  set.thread.insert_pid(1234, 1200, 10042, abi::DEAD, render);

  auto opened = set.open_client();
  if (!opened.ok()) {
    fprintf(stderr, "open failed: %s\n", opened.error().describe().c_str());
    return 1;
  }
  const CpuStatsSharedMap& map = *opened;
  printf("opened generation 3: %u clusters, %u frequency steps\n", map.num_clusters(),
         map.total_frequencies());
  printf("uid_map_info 0x%016" PRIx64 ", complete up to %" PRIu64 " ns\n", map.uid_map_info(),
         map.complete_up_to_ns());

  uint32_t khz[8];
  // Goes one past the two clusters that exist, so the loop also asks for cluster 2; a count of 0
  // prints "(none)".
  for (uint16_t cluster = 0; cluster < 3; ++cluster) {
    auto n = map.cluster_frequencies_khz(cluster, khz);
    printf("cluster %u:", cluster);
    for (size_t i = 0; i < *n; ++i) printf(" %u", khz[i]);
    printf("%s\n", *n == 0 ? " (none)" : " kHz");
  }

  // One buffer serves all the single reads below. Each read overwrites it, so the cycles must be
  // printed before the step times are fetched. Its 8 words hold the longest result, 7 step times.
  uint64_t words[8];
  // UID 10077 was never inserted and takes the error branch, which also prints what uid_state()
  // reports for it.
  for (uint32_t uid : {1000u, 10042u, 10077u}) {
    auto cycles = map.read_uid_cpu_cycles(uid, words);
    if (!cycles.ok()) {
      printf("uid %u: %s (uid_state %u)\n", uid, cycles.error().text().c_str(),
             *map.uid_state(uid));
      continue;
    }
    printf("uid %u (%s):", uid, StateName(cycles->state));
    PrintWords(" cycles", std::span(words, cycles->words));
    auto times = map.read_uid_cpu_freq_times_ns(uid, words);
    PrintWords("  time per step (ns):", std::span(words, times->words));
  }

  auto process = map.read_process_entry(1200, words);
  printf("process 1200: tgid %u uid %u %s,", process->tgid, process->uid,
         StateName(process->state));
  PrintWords(" cycles", std::span(words, process->words));
  for (int32_t tid : {1200, 1234, 4321}) {
    auto thread = map.read_thread_entry(tid, words);
    if (!thread.ok()) {
      printf("thread %d: %s\n", tid, thread.error().text().c_str());
      continue;
    }
    printf("thread %d: tgid %u %s,", tid, thread->tgid, StateName(thread->state));
    PrintWords(" cycles", std::span(words, thread->words));
  }

  const int32_t tids[] = {1200, 4321, 1234};
  // Three threads with two clusters each need 3 * 2 = 6 words; the second call below offers 5 to
  // provoke the size error.
  uint64_t batch[6];
  if (map.read_threads_cycles(tids, batch).ok()) PrintWords("batch 1200,4321,1234:", batch);
  auto too_small = map.read_threads_cycles(tids, std::span(batch, 5));
  printf("batch into 5 words: %s\n", too_small.error().text().c_str());

  // Sized for the worst case of 16 occupied slots: two leading words plus 16 records of 4 + 2
  // words, 98 in all.
  std::vector<uint64_t> sweep(2 + 16 * 6);
  auto used = map.read_all_threads(sweep);
  printf("thread sweep: %" PRIu64 " records of %" PRIu64 "+2 words, %zu words used\n", sweep[0],
         sweep[1], *used);
  // Records start after the two leading words and are 6 words long. With two records `*used` is 14
  // and p takes the values 2 and 8.
  for (size_t p = 2; p < *used; p += 6) {
    printf("  tid %" PRIu64 " %s tgid %" PRIu64 " uid %" PRIu64 " cycles %" PRIu64 " %" PRIu64 "\n",
           sweep[p], StateName(static_cast<uint32_t>(sweep[p + 1])), sweep[p + 2], sweep[p + 3],
           sweep[p + 4], sweep[p + 5]);
  }

  // A writer caught inside an entry: the client gives up after its retry budget.
  set.thread.begin_write(static_cast<uint32_t>(ui_slot));
  printf("thread 1200 while the writer holds it: %s\n",
         map.read_thread_cycles(1200, words).error().text().c_str());

  // Maps handed over in the wrong order are refused.
  auto swapped =
      CpuStatsSharedMap::open(set.uid.dup_fd(), set.thread.dup_fd(), set.process.dup_fd());
  // The client takes its descriptors in the order UID, process, thread; the last two changed
  // places in the call above. The error is read directly because this open is expected to fail.
  printf("open with process and thread swapped: %s\n", swapped.error().describe().c_str());
  return 0;
}
