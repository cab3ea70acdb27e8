// A CPU statistics reader that serves maps built by the test writer, as the
// service outside the system serves its own: each getter hands out a
// duplicate of one map's sealed memfd. Shared by the tests and the demo.
#pragma once

#include <atomic>
#include <vector>

#include <cpumeter_stubs/ifgen/com/korvane/cpustats.h>

#include "cpumeter_common/testing/map_writer.h"

namespace cpumeter_stubs::testing {

namespace cs = ::cpumeter_stubs::ifgen::com::korvane::cpustats;

class MapReader : public cs::ICpuStatsReader::ICpuStatsReader {
 public:
  using Handle = cs::SharedMapHandle::SharedMapHandle;
  using Dead = std::vector<cs::DeadEntityData::DeadEntityData>;

  explicit MapReader(const cpumeter_common::testing::MapSet& maps) : maps_(maps) {}

  binder_safe::Status getUidStatsSharedMap(Handle* ret) override { return Hand(maps_.uid, ret); }
  binder_safe::Status getProcessStatsSharedMap(Handle* ret) override {
    return Hand(maps_.process, ret);
  }
  binder_safe::Status getThreadStatsSharedMap(Handle* ret) override {
    return Hand(maps_.thread, ret);
  }
  binder_safe::Status getDeadProcesses(Dead* ret) override { return List(dead_processes, ret); }
  binder_safe::Status getDeadThreads(Dead* ret) override { return List(dead_threads, ret); }
  binder_safe::Status getDeadUids(Dead* ret) override { return List(dead_uids, ret); }

  // Set before the reader is served.
  Dead dead_processes, dead_threads, dead_uids;
  // Hands out handles that lack their descriptor.
  std::atomic<bool> without_descriptor{false};

 private:
  binder_safe::Status Hand(const cpumeter_common::testing::MapWriter& map, Handle* ret) {
    if (!without_descriptor) ret->memFd = binder_safe::ParcelFileDescriptor(map.dup_fd());
    ret->size = static_cast<int64_t>(map.length());
    return binder_safe::Status::ok();
  }
  static binder_safe::Status List(const Dead& list, Dead* ret) {
    *ret = list;
    return binder_safe::Status::ok();
  }

  const cpumeter_common::testing::MapSet& maps_;
};

}  // namespace cpumeter_stubs::testing
