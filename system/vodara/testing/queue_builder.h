// Builds the shared memory of a queue the way a service would hand it over,
// for tests, benchmarks and the demo. Not part of the library.
#pragma once

#include <stddef.h>

#include <memory>

#include "fmq/MQDescriptor.h"
#include "fmq/MessageQueueBase.h"

namespace korvane::vodara::testing {

// Byte offsets of the regions inside the one shared memory region.
inline constexpr int32_t kReadCounterOffset = 0;
inline constexpr int32_t kWriteCounterOffset = 8;
inline constexpr int32_t kEventFlagOffset = 16;
inline constexpr int32_t kRingOffset = 64;

// A descriptor of a fresh queue of `capacity` elements of `quantum` bytes in
// one sealed shared memory region: 4 grantors, or 3 without event flag.
// Aborts the test binary if the region cannot be made.
MQDescriptor MakeQueueDescriptor(int32_t quantum, size_t capacity, bool withEventFlag = true);

// A queue over `desc`, as the client library builds it.
std::unique_ptr<MessageQueueBase> OpenQueue(const MQDescriptor& desc, bool resetPointers = false);

}  // namespace korvane::vodara::testing
