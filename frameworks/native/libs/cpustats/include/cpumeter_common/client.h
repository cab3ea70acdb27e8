// The CPU statistics client: the UID, process and thread maps of one
// generation, opened together and read without locks or allocation.
//
//   auto map = CpuStatsSharedMap::open(std::move(uid_fd), std::move(pid_fd),
//                                      std::move(tid_fd));
//   if (!map.ok()) { ... map.error().describe() ... }
//   uint64_t cycles[4];
//   auto r = map->read_thread_cycles(tid, cycles);
//
// Every read copies straight into the caller's buffer and reports a buffer
// that is too small as ReadError::BufferTooSmall with the size it needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "cpumeter_common/error.h"
#include "cpumeter_common/export.h"
#include "cpumeter_common/read_error.h"
#include "cpumeter_common/reader.h"
#include "cpumeter_common/result.h"
#include "korvane-base/unique_fd.h"

namespace cpumeter_common {

// A single process or thread entry: the words written and the prefix fields.
struct EntryRead {
  size_t words = 0;
  uint32_t tgid = 0;
  uint32_t uid = 0;
  uint32_t state = 0;  // abi::LIVE or abi::DEAD
};

// A single cycles or frequency-times read.
struct CyclesRead {
  size_t words = 0;
  uint32_t state = 0;  // abi::LIVE or abi::DEAD
};

class CPUMETER_EXPORT CpuStatsSharedMap {
 public:
  // Maps and checks the three maps handed out together by the service, in
  // the order UID, process, thread. Owns the three descriptors from the call
  // on: they are closed by the time a failed open returns, and by the
  // object's destruction otherwise.
  static Result<CpuStatsSharedMap, Error> open(korvane::base::unique_fd uid_map,
                                               korvane::base::unique_fd process_map,
                                               korvane::base::unique_fd thread_map);

  CpuStatsSharedMap(CpuStatsSharedMap&&) = default;
  CpuStatsSharedMap& operator=(CpuStatsSharedMap&&) = default;

  // Header word 12 of the UID map as the writer holds it now (bits 0-31),
  // num_clusters (bits 32-47), total_frequencies (bits 48-63).
  uint64_t uid_map_info() const;
  // The smallest complete_up_to_ns of the three maps, read now.
  uint64_t complete_up_to_ns() const;

  uint16_t num_clusters() const { return uid_.num_clusters(); }
  uint16_t total_frequencies() const { return uid_.total_frequencies(); }

  Result<EntryRead, ReadError> read_thread_entry(int32_t tid, std::span<uint64_t> cycles) const;
  Result<EntryRead, ReadError> read_process_entry(int32_t pid, std::span<uint64_t> cycles) const;
  Result<CyclesRead, ReadError> read_thread_cycles(int32_t tid, std::span<uint64_t> cycles) const;
  Result<CyclesRead, ReadError> read_process_cycles(int32_t pid,
                                                    std::span<uint64_t> cycles) const;

  // num_clusters words per id, in order; ids without an entry read as zeros.
  Result<void, ReadError> read_threads_cycles(std::span<const int32_t> tids,
                                              std::span<uint64_t> out) const;
  Result<void, ReadError> read_processes_cycles(std::span<const int32_t> pids,
                                                std::span<uint64_t> out) const;

  Result<CyclesRead, ReadError> read_uid_cpu_cycles(uint32_t uid, std::span<uint64_t> out) const;
  Result<CyclesRead, ReadError> read_uid_cpu_freq_times_ns(uint32_t uid,
                                                           std::span<uint64_t> out) const;

  // Sweeps: out[0] = records, out[1] = words per record after its first two,
  // records from out[2] in slot order. Return the words used. A buffer found
  // too small while writing reports capacity * record width + 2.
  Result<size_t, ReadError> read_all_threads(std::span<uint64_t> out) const;
  Result<size_t, ReadError> read_all_processes(std::span<uint64_t> out) const;
  Result<size_t, ReadError> read_uids_cpu_cycles(std::span<uint64_t> out) const;
  Result<size_t, ReadError> read_uids_cpu_freq_times_ns(std::span<uint64_t> out) const;

  // The frequency steps of `cluster` in kHz, from the table copied at open;
  // 0 for a cluster the maps do not have.
  Result<size_t, ReadError> cluster_frequencies_khz(uint16_t cluster,
                                                    std::span<uint32_t> out) const;

  // 0 no entry, 1 a live entry, 2 only dead entries.
  Result<uint32_t, ReadError> uid_state(uint32_t uid) const;

 private:
  CpuStatsSharedMap(CpuStatsMapReader uid, CpuStatsMapReader process, CpuStatsMapReader thread)
      : uid_(std::move(uid)), process_(std::move(process)), thread_(std::move(thread)) {}

  Result<EntryRead, ReadError> read_entry(const CpuStatsMapReader& reader, int32_t id,
                                          std::span<uint64_t> cycles) const;
  Result<void, ReadError> read_cycles_batch(const CpuStatsMapReader& reader,
                                            std::span<const int32_t> ids,
                                            std::span<uint64_t> out) const;
  Result<size_t, ReadError> sweep_pids(const CpuStatsMapReader& reader,
                                       std::span<uint64_t> out) const;
  Result<size_t, ReadError> sweep_uids(bool frequencies, std::span<uint64_t> out) const;

  CpuStatsMapReader uid_;
  CpuStatsMapReader process_;
  CpuStatsMapReader thread_;
};

}  // namespace cpumeter_common
