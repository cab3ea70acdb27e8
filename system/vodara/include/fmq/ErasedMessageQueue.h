// The plain interface through which the haptic stream writer builds and uses
// its queues: descriptor conversion from the session's raw fields, and a
// queue handle with the blocking calls.
//
//   GrantorDescriptor g[] = {convertGrantor(0, 0, 8), ...};
//   MQDescriptor* desc = convertDesc(g, 4, fds, 1, nullptr, 0, quantum, flags);
//   ErasedMessageQueue queue(*desc, /*resetPointers=*/false, sizeof(Element));
//   freeDesc(desc);
//   queue.writeBlocking(elements, n, 10'000'000);
//   ErasedMessageQueue_dtor(queue);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "fmq/MQDescriptor.h"
#include "fmq/MessageQueueBase.h"

using korvane::vodara::GrantorDescriptor;
using korvane::vodara::MQDescriptor;
using korvane::vodara::NativeHandle;

GrantorDescriptor convertGrantor(int32_t fdIndex, int32_t offset, int64_t extent);

// Close-on-exec duplicates of `fds` (the caller keeps its own) and a copy of
// `ints`. A null array counts as empty.
NativeHandle convertHandle(const int* fds, size_t numFds, const int32_t* ints, size_t numInts);

// A new descriptor built from copies; release it with freeDesc.
MQDescriptor* convertDesc(const GrantorDescriptor* grantors, size_t numGrantors, const int* fds,
                          size_t numFds, const int32_t* ints, size_t numInts, int32_t quantum,
                          int32_t flags);

// Closes the descriptor's duplicates and frees it; null is ignored.
void freeDesc(MQDescriptor* desc);

// A synchronized read-write queue of `elementSize`-byte elements. The
// descriptor is only read; the queue keeps duplicates of its descriptors.
// A descriptor whose quantum is not `elementSize` is refused (logged), so a
// peer can never make a transfer copy more bytes per element than the
// caller's buffers hold. A refused or unmappable queue fails every call.
class ErasedMessageQueue {
 public:
  // Notification bits on the queue's event-flag word.
  static constexpr uint32_t kReadNotification = 0x1;   // a reader freed space
  static constexpr uint32_t kWriteNotification = 0x2;  // a writer added elements

  ErasedMessageQueue(const MQDescriptor& desc, bool resetPointers, size_t elementSize);

  // Free space in elements; 0 for an unmapped queue.
  size_t availableToWrite() const;
  // Unread elements; 0 for an unmapped queue.
  size_t availableToRead() const;

  // `count` elements from `data`, waiting up to `timeoutNanos` (0: without
  // limit) for room. Fails at once when `count` exceeds the capacity.
  bool writeBlocking(const void* data, size_t count, int64_t timeoutNanos);
  // `count` elements into `buffer`, waiting up to `timeoutNanos` for them.
  bool readBlocking(void* buffer, size_t count, int64_t timeoutNanos);

  // The mapped event-flag word, or null when the queue has none.
  std::atomic<uint32_t>* getEventFlagWord() const;

 private:
  friend void ErasedMessageQueue_dtor(ErasedMessageQueue& queue);
  std::unique_ptr<korvane::MessageQueueBase> queue_;
};

// Destroys the queue (unmapping it and closing its descriptors) and leaves
// the handle empty.
void ErasedMessageQueue_dtor(ErasedMessageQueue& queue);
