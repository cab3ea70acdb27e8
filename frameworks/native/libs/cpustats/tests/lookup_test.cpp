// Consistent copies, hashed lookups and the UID state probe.
#include <vector>

#include <gtest/gtest.h>

#include "cpumeter_common/reader.h"
#include "cpumeter_common/seqlock.h"
#include "cpumeter_common/testing/map_writer.h"

namespace cpumeter_common {
namespace {

using abi::MapType;
using testing::MapSpec;
using testing::MapWriter;

// These tests place entries in chosen slots of a map and check which one a lookup settles on. The
// writer and the reader share the same memory through a duplicated descriptor, so a test can open
// the reader first and change the map under it afterwards. Slots are worked out from the key's
// home slot, the point where a probe starts. The seqlock tests need no map: they drive the retry
// loop with a local sequence word and count its callbacks.
constexpr uint32_t kCapacity = 16;

struct PidMap {
  PidMap(uint32_t capacity = kCapacity) : writer(Spec(capacity)) {}
  static MapSpec Spec(uint32_t capacity) {
    MapSpec spec;
    spec.type = MapType::Thread;
    spec.capacity = capacity;
    return spec;
  }
  CpuStatsMapReader Reader() {
    auto r = CpuStatsMapReader::open<abi::HashEntryPid>(writer.dup_fd());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  uint32_t Home(int32_t tid) const { return writer.home_slot(abi::widen_pid(tid)); }
  // Wraps past the last slot as a probe does: with capacity 16, home 15 and step 2 give slot 1.
  uint32_t At(int32_t tid, uint32_t step) const { return (Home(tid) + step) % writer.capacity(); }
  // Writes straight into the given slot without probing, which lets a test store one key twice or
  // leave a gap in front of it. The two payload words differ by one, so a swapped or half-filled
  // copy shows.
  void Put(uint32_t slot, int32_t tid, uint32_t state, uint64_t value) {
    const uint64_t words[] = {value, value + 1};
    writer.put_pid(slot, tid, /*tgid=*/100, /*uid=*/10001, state, words);
  }
  MapWriter writer;
};

Result<Snapshot, ReadError> Lookup(const CpuStatsMapReader& reader, int32_t tid,
                                   uint64_t (&cycles)[2]) {
  return key_snapshot_into(reader, tid, cycles);
}

TEST(CpuStatsLookup, LiveWinsOverDeadFirstDeadWinsOverLaterDead) {
  PidMap map;
  const int32_t tid = 4242;
  map.Put(map.At(tid, 0), tid, abi::DEAD, 10);
  map.Put(map.At(tid, 1), tid + 1, abi::LIVE, 20);  // another key on the path
  map.Put(map.At(tid, 2), tid, abi::DEAD, 30);
  CpuStatsMapReader reader = map.Reader();
  uint64_t cycles[2];

  auto dead = Lookup(reader, tid, cycles);
  ASSERT_TRUE(dead.ok());
  EXPECT_EQ(dead->state, abi::DEAD);
  EXPECT_EQ(cycles[0], 10u);
  EXPECT_EQ(dead->tgid, 100u);
  EXPECT_EQ(dead->uid, 10001u);
  EXPECT_EQ(dead->cycles_copied, 2u);

  // The live entry lies behind both dead ones, so a dead match may only be remembered while the
  // probe goes on. Before this write the probe ended at the empty step 3 and fell back to the
  // first dead entry, value 10 rather than 30.
  map.Put(map.At(tid, 3), tid, abi::LIVE, 40);
  auto live = Lookup(reader, tid, cycles);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->state, abi::LIVE);
  EXPECT_EQ(cycles[0], 40u);
  EXPECT_EQ(cycles[1], 41u);
}

TEST(CpuStatsLookup, OddStateWordsAreSteppedOverAndReadAsDeadInACopy) {
  PidMap map;
  const int32_t tid = 7;
  // State 3 is neither dead nor live, so the lookup must pass over the home slot although its key
  // matches, and return the 20 behind it.
  map.Put(map.At(tid, 0), tid, 3, 10);
  map.Put(map.At(tid, 1), tid, abi::LIVE, 20);
  CpuStatsMapReader reader = map.Reader();
  uint64_t cycles[2];
  auto snap = Lookup(reader, tid, cycles);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(cycles[0], 20u);

  // A direct copy of that slot reports any non-empty state but 1 as dead.
  auto copy = EntryView<abi::HashEntryPid>(reader, map.At(tid, 0)).snapshot_into(cycles);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->state, abi::DEAD);
}

TEST(CpuStatsLookup, EmptySlotEndsTheProbeAndFullMapEndsAfterCapacity) {
  PidMap map(8);
  const int32_t tid = 99;
  map.Put(map.At(tid, 1), tid, abi::LIVE, 5);  // behind an empty home slot
  CpuStatsMapReader reader = map.Reader();
  uint64_t cycles[2];
  EXPECT_EQ(Lookup(reader, tid, cycles).error(), ReadError::not_found());

  // Overwrites all eight slots, including the one that held key 99. With no empty slot left, only
  // the capacity limit can end the probe for an absent key.
  for (uint32_t s = 0; s < 8; ++s) map.Put(s, 1000 + static_cast<int32_t>(s), abi::LIVE, s);
  EXPECT_EQ(Lookup(reader, tid, cycles).error(), ReadError::not_found());
  // Key 1003 sits in slot 3 wherever its home is. In a full map a probe from any start still
  // reaches it, which shows the limit does not cut the walk short.
  ASSERT_TRUE(Lookup(reader, 1003, cycles).ok());
  EXPECT_EQ(cycles[0], 3u);
}

TEST(CpuStatsLookup, NegativeIdsHashWithTheirSign) {
  PidMap map;
  const uint64_t words[] = {1, 2};
  // In an empty map the insert must land on the home slot, so writer and test agree on how -1 is
  // widened before the reader is tried.
  ASSERT_EQ(map.writer.insert_pid(-1, 0, 0, abi::LIVE, words), map.Home(-1));
  CpuStatsMapReader reader = map.Reader();
  uint64_t cycles[2];
  EXPECT_TRUE(Lookup(reader, -1, cycles).ok());
}

// The entry stays locked while short buffers are passed. Getting a size error instead of contended
// proves that the lengths are checked before the copy loop starts.
TEST(CpuStatsLookup, ShortDestinationFailsBeforeAnyAttempt) {
  MapSpec spec;
  spec.type = MapType::Uid;
  MapWriter writer(spec);  // 2 clusters, 6 frequency steps
  const uint64_t words[8] = {};
  const uint32_t slot = static_cast<uint32_t>(writer.insert_uid(10000, abi::LIVE, words));
  writer.begin_write(slot);  // held: an attempt would end in Contended
  auto reader = CpuStatsMapReader::open<abi::HashEntryUid>(writer.dup_fd());
  ASSERT_TRUE(reader.ok());
  uint64_t cycles[2], frequencies[6];
  EXPECT_EQ(key_snapshot_into(*reader, 10000, std::span(cycles, 1), frequencies).error(),
            ReadError::buffer_too_small(2));
  EXPECT_EQ(key_snapshot_into(*reader, 10000, cycles, std::span(frequencies, 5)).error(),
            ReadError::buffer_too_small(6));
  // The cluster buffer is long enough here, so the error carries the frequency count, 6.
  EXPECT_EQ(EntryView<abi::HashEntryUid>(*reader, slot).snapshot_into(cycles, {}).error(),
            (SnapshotError{SnapshotError::Kind::BufferTooSmall, 6}));
  EXPECT_EQ(key_snapshot_into(*reader, 10000, cycles, frequencies).error(),
            ReadError::contended());
  writer.end_write(slot);
  EXPECT_TRUE(key_snapshot_into(*reader, 10000, cycles, frequencies).ok());
}

// The writer empties or reuses the slot after the probe chose it: the client
// must not hand back left-over counters as a dead entry's.
TEST(CpuStatsLookup, SlotEmptiedOrReusedAfterTheProbeIsNotFound) {
  PidMap map;
  const int32_t tid = 31337;
  map.Put(map.At(tid, 0), tid, abi::LIVE, 10);
  CpuStatsMapReader reader = map.Reader();
  uint64_t cycles[2];

  // Calls the two halves of a lookup separately, so that a write can be placed between choosing
  // the slot and copying it.
  auto slot = find_candidate<abi::HashEntryPid>(reader, abi::widen_pid(tid), tid);
  ASSERT_TRUE(slot.ok());
  map.writer.remove(*slot);
  EXPECT_EQ(snapshot_candidate<abi::HashEntryPid>(reader, *slot, tid, cycles, {}).error(),
            ReadError::not_found());
  // A direct copy has no key to compare, so it succeeds and leaves the caller to notice the EMPTY
  // state.
  auto copy = EntryView<abi::HashEntryPid>(reader, *slot).snapshot_into(cycles);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->state, abi::EMPTY);

  // The slot is live again but belongs to another key, so the state alone cannot reject it; the
  // key has to be compared again with the copy.
  map.Put(*slot, tid + 5, abi::LIVE, 11);
  EXPECT_EQ(snapshot_candidate<abi::HashEntryPid>(reader, *slot, tid, cycles, {}).error(),
            ReadError::not_found());
}

TEST(CpuStatsSeqlock, OddSequenceYieldsUntilTheBudgetIsSpent) {
  uint32_t sequence = 7;
  int reads = 0, yields = 0;
  EXPECT_FALSE(seqlock_read(&sequence, [&] { ++reads; }, [&] { ++yields; }));
  EXPECT_EQ(reads, 0);
  // One less than the 10000 attempts, as there is no yield after the last one.
  EXPECT_EQ(yields, 9999);
}

TEST(CpuStatsSeqlock, ChangingSequenceRetriesAtOnceUntilTheBudgetIsSpent) {
  uint32_t sequence = 2;
  int reads = 0, yields = 0;
  // Adding 2 keeps the sequence even, so every attempt runs the read and then fails the comparison
  // afterwards. That path retries without yielding.
  EXPECT_FALSE(seqlock_read(&sequence, [&] { ++reads; sequence += 2; }, [&] { ++yields; }));
  EXPECT_EQ(reads, 10000);
  EXPECT_EQ(yields, 0);
}

TEST(CpuStatsSeqlock, AcceptsTheFirstStableReadAfterTheWriterLeaves) {
  uint32_t sequence = 3;
  int reads = 0, yields = 0;
  EXPECT_TRUE(seqlock_read(&sequence, [&] { ++reads; }, [&] {
    // The fifth yield makes the sequence even, so the sixth attempt is the first to run the read,
    // and it is accepted.
    if (++yields == 5) sequence = 4;
  }));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(yields, 5);
}

TEST(CpuStatsUidState, LiveDeadAndAbsent) {
  MapSpec spec;
  spec.type = MapType::Uid;
  MapWriter writer(spec);
  const uint64_t words[8] = {};
  const uint32_t home = writer.home_slot(abi::widen_uid(10010));
  writer.put_uid(home, 10010, abi::DEAD, words);
  writer.put_uid((home + 1) % kCapacity, 10010, 5, words);  // neither live nor dead
  auto reader = CpuStatsMapReader::open<abi::HashEntryUid>(writer.dup_fd());
  ASSERT_TRUE(reader.ok());
  // The probe answers 2 for dead, 1 for live and 0 for absent. The slot with state 5 changes
  // nothing.
  EXPECT_EQ(*uid_state_probe(*reader, 10010), 2u);
  EXPECT_EQ(*uid_state_probe(*reader, 10011), 0u);

  writer.put_uid((home + 2) % kCapacity, 10010, abi::LIVE, words);
  EXPECT_EQ(*uid_state_probe(*reader, 10010), 1u);

  // A locked slot on the path fails the whole probe, even though a live entry for the key lies two
  // slots further on.
  writer.begin_write(home);
  EXPECT_EQ(uid_state_probe(*reader, 10010).error(), ReadError::contended());
}

}  // namespace
}  // namespace cpumeter_common
