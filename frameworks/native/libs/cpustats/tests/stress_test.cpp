// Readers against a writer that keeps changing the maps, in another thread or
// another process. Every write sets all payload words of an entry to one
// value, so any accepted snapshot whose words differ is torn. The writer only
// ever writes live entries and empties them, so a "dead" result means an
// emptied slot was passed off as an entry. Bounded by iteration counts.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpumeter_common/client.h"
#include "cpumeter_common/testing/map_writer.h"

namespace cpumeter_common {
namespace {

using testing::MapSet;

constexpr uint16_t kClusters = 4;
constexpr uint16_t kFrequencies = 8;
constexpr int32_t kKeys = 16;
constexpr uint32_t kFirstUid = 10000;

int32_t Tid(int k) { return 100 + k; }
uint32_t Tgid(int32_t tid) { return static_cast<uint32_t>(tid) + 1000; }
uint32_t UidOf(int32_t tid) { return static_cast<uint32_t>(tid) + 2000; }

// The slots the writer placed each key in.
struct Placed {
  uint32_t thread[kKeys];
  uint32_t uid[kKeys];
};

Placed Populate(MapSet& set) {
  Placed placed;
  const uint64_t zeros[kClusters + kFrequencies] = {};
  for (int k = 0; k < kKeys; ++k) {
    placed.thread[k] = static_cast<uint32_t>(
        set.thread.insert_pid(Tid(k), Tgid(Tid(k)), UidOf(Tid(k)), abi::LIVE, zeros));
    placed.uid[k] = static_cast<uint32_t>(set.uid.insert_uid(kFirstUid + k, abi::LIVE, zeros));
  }
  return placed;
}

// Changes every entry once per round, and keeps one thread entry at a time
// emptied for two rounds.
void WriteRounds(MapSet& set, const Placed& placed, const std::atomic<uint32_t>& stop,
                 uint64_t max_rounds) {
  uint64_t value[kClusters + kFrequencies];
  for (uint64_t round = 1; round <= max_rounds && stop.load(std::memory_order_relaxed) == 0;
       ++round) {
    for (int k = 0; k < kKeys; ++k) {
      const uint64_t v = round * kKeys + static_cast<uint64_t>(k);
      set.thread.fill_payload(placed.thread[k], v);
      set.uid.fill_payload(placed.uid[k], v);
    }
    // Empty one thread entry for a while, then put it back in its slot.
    const int k = static_cast<int>(round / 4 % kKeys);
    if (round % 4 == 0) set.thread.remove(placed.thread[k]);
    if (round % 4 == 2) {
      std::fill(std::begin(value), std::end(value), round);
      set.thread.put_pid(placed.thread[k], Tid(k), Tgid(Tid(k)), UidOf(Tid(k)), abi::LIVE, value);
    }
  }
}

struct Tally {
  uint64_t accepted = 0;
  uint64_t not_found = 0;
  uint64_t contended = 0;
  uint64_t bad = 0;  // torn, dead, or wrong prefix fields
};

bool AllEqual(std::span<const uint64_t> words) {
  for (uint64_t w : words) {
    if (w != words[0]) return false;
  }
  return true;
}

void Count(Tally& t, const ReadError& e) {
  if (e.kind == ReadError::Kind::NotFound) {
    ++t.not_found;
  } else if (e.kind == ReadError::Kind::Contended) {
    ++t.contended;
  } else {
    ++t.bad;
  }
}

Tally ReadRounds(const CpuStatsSharedMap& map, int rounds) {
  Tally t;
  uint64_t words[kFrequencies];
  std::vector<uint64_t> sweep(2 + 64 * (kFrequencies + 4));
  for (int round = 0; round < rounds; ++round) {
    const int k = round % kKeys;
    auto entry = map.read_thread_entry(Tid(k), words);
    if (entry.ok()) {
      const bool good = AllEqual(std::span(words, kClusters)) && entry->state == abi::LIVE &&
                        entry->tgid == Tgid(Tid(k)) && entry->uid == UidOf(Tid(k));
      ++(good ? t.accepted : t.bad);
    } else {
      Count(t, entry.error());
    }
    auto times = map.read_uid_cpu_freq_times_ns(kFirstUid + k, words);
    if (times.ok()) {
      ++(AllEqual(words) && times->state == abi::LIVE ? t.accepted : t.bad);
    } else {
      Count(t, times.error());
    }
    if (round % 16 != 0) continue;
    auto threads = map.read_all_threads(sweep);
    if (threads.ok()) {
      for (size_t p = 2; p < *threads; p += kClusters + 4) {
        const int32_t tid = static_cast<int32_t>(sweep[p]);
        const bool good = sweep[p + 1] == abi::LIVE && sweep[p + 2] == Tgid(tid) &&
                          sweep[p + 3] == UidOf(tid) &&
                          AllEqual(std::span(&sweep[p + 4], kClusters));
        ++(good ? t.accepted : t.bad);
      }
    } else {
      Count(t, threads.error());
    }
    auto uids = map.read_uids_cpu_freq_times_ns(sweep);
    if (uids.ok()) {
      for (size_t p = 2; p < *uids; p += kFrequencies + 2) {
        const bool good =
            sweep[p + 1] == abi::LIVE && AllEqual(std::span(&sweep[p + 2], kFrequencies));
        ++(good ? t.accepted : t.bad);
      }
    } else {
      Count(t, uids.error());
    }
  }
  return t;
}

// Reads from several threads at once and checks the sum of their tallies.
void ReadInThreads(const CpuStatsSharedMap& map, int threads, int rounds) {
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&, i] { tallies[i] = ReadRounds(map, rounds); });
  }
  for (auto& r : readers) r.join();
  Tally sum;
  for (const Tally& t : tallies) {
    sum.accepted += t.accepted;
    sum.not_found += t.not_found;
    sum.contended += t.contended;
    sum.bad += t.bad;
  }
  printf("accepted %llu, not found %llu, contended %llu, bad %llu\n",
         static_cast<unsigned long long>(sum.accepted),
         static_cast<unsigned long long>(sum.not_found),
         static_cast<unsigned long long>(sum.contended), static_cast<unsigned long long>(sum.bad));
  EXPECT_EQ(sum.bad, 0u);
  EXPECT_GT(sum.accepted, 0u);
  // A reader may meet an entry the writer has just emptied, never most of them.
  EXPECT_LT(sum.not_found + sum.contended, sum.accepted);
}

MapSet MakeSet() { return MapSet(abi::MapDimensions::for_test(kClusters, kFrequencies), 64); }

// A stop flag shared with a forked writer.
struct SharedFlag {
  SharedFlag() {
    void* p = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    flag = new (p) std::atomic<uint32_t>(0);
  }
  ~SharedFlag() { munmap(flag, sizeof(*flag)); }
  std::atomic<uint32_t>* flag;
};

// Forks a child that runs `body` and exits; an alarm kills it if the parent
// never lets it finish.
template <typename Body>
pid_t ForkWriter(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    body();
    _exit(0);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

void ExpectCleanExit(pid_t pid) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CpuStatsStress, WriterThreadAgainstReaders) {
  MapSet set = MakeSet();
  const Placed placed = Populate(set);
  auto map = set.open_client();
  ASSERT_TRUE(map.ok());
  std::atomic<uint32_t> stop{0};
  std::thread writer([&] { WriteRounds(set, placed, stop, 1'000'000); });
  ReadInThreads(*map, 3, 100000);
  stop = 1;
  writer.join();
}

TEST(CpuStatsStress, ForkedWriterAgainstReaders) {
  MapSet set = MakeSet();
  const Placed placed = Populate(set);
  auto map = set.open_client();
  ASSERT_TRUE(map.ok());
  SharedFlag stop;
  const pid_t child = ForkWriter([&] { WriteRounds(set, placed, *stop.flag, 1'000'000); });
  ReadInThreads(*map, 3, 100000);
  stop.flag->store(1);
  ExpectCleanExit(child);
}

TEST(CpuStatsStress, EntryHeldOddByAnotherProcessIsContended) {
  MapSet set = MakeSet();
  const Placed placed = Populate(set);
  auto map = set.open_client();
  ASSERT_TRUE(map.ok());
  SharedFlag held, release;
  const pid_t child = ForkWriter([&] {
    set.thread.begin_write(placed.thread[3]);
    held.flag->store(1);
    while (release.flag->load() == 0) usleep(1000);
    set.thread.end_write(placed.thread[3]);
  });
  for (int i = 0; i < 100000 && held.flag->load() == 0; ++i) usleep(1000);
  ASSERT_EQ(held.flag->load(), 1u);

  uint64_t words[kClusters];
  EXPECT_EQ(map->read_thread_cycles(Tid(3), words).error(), ReadError::contended());
  const int32_t tids[] = {Tid(2), Tid(3)};
  uint64_t batch[2 * kClusters];
  EXPECT_EQ(map->read_threads_cycles(tids, batch).error(), ReadError::contended());
  std::vector<uint64_t> sweep(2 + 64 * (kClusters + 4));
  EXPECT_EQ(map->read_all_threads(sweep).error(), ReadError::contended());
  EXPECT_TRUE(map->read_thread_cycles(Tid(2), words).ok());

  release.flag->store(1);
  ExpectCleanExit(child);
  EXPECT_TRUE(map->read_thread_cycles(Tid(3), words).ok());
}

}  // namespace
}  // namespace cpumeter_common
