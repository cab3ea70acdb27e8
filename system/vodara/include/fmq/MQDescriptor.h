// The descriptor of one fast message queue, as the service hands it over:
// its shared regions (grantors), the descriptors and integers behind them,
// the element size and a flags word.
//
// The queue itself never holds on to one of these: it reads the fields once
// through `DescriptorFields` (a flat, borrowed view) and keeps its own
// duplicates. So any descriptor type with these fields joins the queue with
// one `FieldsOf` overload.
#pragma once

#include <stdint.h>

#include <vector>

#include "korvane-base/unique_fd.h"

namespace korvane::vodara {

struct GrantorDescriptor {
  int32_t fdIndex = 0;  // index into the handle's fds
  int32_t offset = 0;   // byte offset of the region in that descriptor
  int64_t extent = 0;   // length of the region in bytes
};

struct NativeHandle {
  std::vector<base::unique_fd> fds;  // owned
  std::vector<int32_t> ints;
};

struct MQDescriptor {
  std::vector<GrantorDescriptor> grantors;  // read counter, write counter, ring, [event flag]
  NativeHandle handle;
  int32_t quantum = 0;  // element size in bytes
  int32_t flags = 0;    // carried, not interpreted
};

// The fields of a descriptor as the queue reads them. `fds` are borrowed
// from the descriptor the view was taken of.
struct DescriptorFields {
  std::vector<GrantorDescriptor> grantors;
  std::vector<int> fds;
  std::vector<int32_t> ints;
  int32_t quantum = 0;
  int32_t flags = 0;
};

DescriptorFields FieldsOf(const MQDescriptor& desc);

}  // namespace korvane::vodara
