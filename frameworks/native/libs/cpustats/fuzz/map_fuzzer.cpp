// Arbitrary bytes as a map: opening must refuse or accept without crashing,
// and every read of an accepted map must stay inside it.
//
// Input: byte 0 picks the entry type (bit 0), the mode (bit 1) and the keys
// to look up. Raw mode: the rest is the memfd's content. Patch mode: a sound
// map from the test writer, patched by the rest as (offset lo, offset hi,
// byte) triples, so mutations reach past the header checks.
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <type_traits>

#include <vector>

#include "cpumeter_common/reader.h"
#include "cpumeter_common/testing/map_writer.h"

namespace {

using namespace cpumeter_common;

korvane::base::unique_fd MapOf(const uint8_t* data, size_t size) {
  korvane::base::unique_fd fd(memfd_create("cpustats-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) __builtin_trap();
  while (size > 0) {
    const ssize_t n = write(fd.get(), data, size);
    if (n <= 0) __builtin_trap();
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) __builtin_trap();
  return fd;
}

template <typename E>
void Exercise(const CpuStatsMapReader& reader, uint8_t seed) {
  uint64_t cycles[abi::MAX_CLUSTERS];
  uint64_t frequencies[abi::MAX_TOTAL_FREQUENCIES];
  for (uint32_t slot = 0; slot < reader.capacity(); ++slot) {
    auto snap = EntryView<E>(reader, slot).snapshot_into(cycles, frequencies);
    if (!snap.ok()) continue;
    if constexpr (std::is_same_v<E, abi::HashEntryUid>) {
      (void)key_snapshot_into(reader, snap->key, cycles, frequencies);
      (void)uid_state_probe(reader, snap->key);
    } else {
      (void)key_snapshot_into(reader, static_cast<int32_t>(snap->key), cycles);
    }
  }
  if constexpr (std::is_same_v<E, abi::HashEntryUid>) {
    (void)key_snapshot_into(reader, uint32_t{seed}, cycles, frequencies);
    (void)uid_state_probe(reader, seed);
  } else {
    (void)key_snapshot_into(reader, -int32_t{seed}, cycles);
  }
}

// A sound map of capacity 8 with a few entries, patched by `patches`.
std::vector<uint8_t> PatchedMap(bool uid_map, const uint8_t* patches, size_t size) {
  testing::MapSpec spec;
  spec.type = uid_map ? abi::MapType::Uid : abi::MapType::Thread;
  spec.dims = abi::MapDimensions::for_test(3, 10);
  spec.capacity = 8;
  testing::MapWriter writer(spec);
  const uint64_t words[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (int32_t key = 0; key < 5; ++key) {
    const uint32_t state = key == 4 ? abi::DEAD : abi::LIVE;
    if (uid_map) {
      writer.insert_uid(10000 + static_cast<uint32_t>(key) % 3, state, words);
    } else {
      writer.insert_pid(key - 2, 1, 10000, state, words);
    }
  }
  std::vector<uint8_t> image(writer.data(), writer.data() + writer.length());
  for (size_t i = 0; i + 3 <= size; i += 3) {
    image[(patches[i] | size_t{patches[i + 1]} << 8) % image.size()] = patches[i + 2];
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> patched;
  if ((selector & 2) != 0) patched = PatchedMap((selector & 1) == 0, data + 1, size - 1);
  korvane::base::unique_fd fd = patched.empty() ? MapOf(data + 1, size - 1)
                                                : MapOf(patched.data(), patched.size());
  if ((selector & 1) == 0) {
    auto reader = CpuStatsMapReader::open<abi::HashEntryUid>(std::move(fd));
    if (reader.ok()) Exercise<abi::HashEntryUid>(*reader, selector);
  } else {
    auto reader = CpuStatsMapReader::open<abi::HashEntryPid>(std::move(fd));
    if (reader.ok()) Exercise<abi::HashEntryPid>(*reader, selector);
  }
  return 0;
}
