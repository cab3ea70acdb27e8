// The descriptor of one fast message queue, as the service hands it over
// (the platform's generated `MQDescriptor`): its shared regions (grantors),
// the descriptors and integers behind them, the element size and a flags
// word.
//
// The queue never holds on to a descriptor: it reads the fields once
// through `DescriptorFields` (a flat, borrowed view) and keeps its own
// duplicates of the descriptors.
#pragma once

#include <stdint.h>

#include <vector>

#include <ifgen/korvane/hardware/common/fmq.h>

namespace korvane {

// Element type of a queue whose elements are `quantum` raw bytes.
struct MQErased {};

namespace vodara {

namespace common = ::ifgen::korvane::hardware::common;

using GrantorDescriptor = common::fmq::GrantorDescriptor;
using NativeHandle = common::NativeHandle;
// The descriptor of an erased-element queue of the synchronized read-write
// flavor, the only kind this library builds.
using MQDescriptor = common::fmq::MQDescriptor<MQErased, common::fmq::SynchronizedReadWrite>;

// The fields of a descriptor as the queue reads them. `fds` are borrowed
// from the descriptor the view was taken of.
struct DescriptorFields {
  std::vector<GrantorDescriptor> grantors;
  std::vector<int> fds;
  std::vector<int32_t> ints;
  int32_t quantum = 0;
  int32_t flags = 0;
};

// The view of a descriptor of any element type and flavor (neither of which
// the descriptor itself carries).
template <typename T, typename Flavor>
DescriptorFields FieldsOf(const common::fmq::MQDescriptor<T, Flavor>& desc) {
  DescriptorFields fields;
  fields.grantors = desc.grantors;
  fields.fds.reserve(desc.handle.fds.size());
  for (const auto& fd : desc.handle.fds) fields.fds.push_back(fd.get());
  fields.ints = desc.handle.ints;
  fields.quantum = desc.quantum;
  fields.flags = desc.flags;
  return fields;
}

}  // namespace vodara
}  // namespace korvane
