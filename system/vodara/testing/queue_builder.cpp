/*
 * Builds a queue's counters, flag word and ring inside one shared memory region, then opens queue
 * objects over the descriptor.
 */
#include "queue_builder.h"

#include <stdio.h>
#include <stdlib.h>

#include "cutils/kshmem.h"
#include "korvane-base/unique_fd.h"

namespace korvane::vodara::testing {

MQDescriptor MakeQueueDescriptor(int32_t quantum, size_t capacity, bool withEventFlag) {
  // Widened before multiplying; quantum 4 and capacity 8 give 32 bytes, so the region is 96.
  const int64_t ring = static_cast<int64_t>(quantum) * static_cast<int64_t>(capacity);
  int fd = kshmem_create_region("fmq", static_cast<size_t>(kRingOffset + ring));
  if (fd < 0) {
    perror("kshmem_create_region");
    abort();
  }
  MQDescriptor desc;
  desc.grantors = {{0, kReadCounterOffset, 8}, {0, kWriteCounterOffset, 8}, {0, kRingOffset, ring}};
  // Added last, so leaving it out keeps the other grantors' indexes 0 to 2.
  if (withEventFlag) desc.grantors.push_back({0, kEventFlagOffset, 4});
  desc.handle.fds.emplace_back(base::unique_fd(fd));
  desc.quantum = quantum;
  return desc;
}

std::unique_ptr<MessageQueueBase> OpenQueue(const MQDescriptor& desc, bool resetPointers) {
  return std::make_unique<MessageQueueBase>(details::IfgenMQDescriptorShimBase(FieldsOf(desc)),
                                            resetPointers);
}

}  // namespace korvane::vodara::testing
