/*
 * Puts a plain interface over MessageQueueBase: descriptors are built from raw arrays, and each
 * queue call is forwarded through a handle. The constructor leaves queue_ null when the element
 * size differs or allocation fails, and the methods turn that null into 0, false or a null
 * pointer. A queue refused further down exists but is unmapped, and its transfers fail there.
 */
#include "fmq/ErasedMessageQueue.h"

#include <new>

#include "dup.h"
#include "fmq/details.h"
#include "korvane-format/format.h"
#include "korvane-base/unique_fd.h"

using korvane::MessageQueueBase;
using korvane::details::IfgenMQDescriptorShimBase;

GrantorDescriptor convertGrantor(int32_t fdIndex, int32_t offset, int64_t extent) {
  return GrantorDescriptor{fdIndex, offset, extent};
}

NativeHandle convertHandle(const int* fds, size_t numFds, const int32_t* ints, size_t numInts) {
  NativeHandle handle;
  if (fds != nullptr) {
    handle.fds.reserve(numFds);
    for (size_t i = 0; i < numFds; ++i) {
      // An entry is added for every input, so grantor fdIndex values keep their meaning; unique_fd
      // owns the duplicate.
      handle.fds.emplace_back(korvane::base::unique_fd(korvane::vodara::internal::DupCloexec(fds[i])));
    }
  }
  if (ints != nullptr) handle.ints.assign(ints, ints + numInts);
  return handle;
}

MQDescriptor* convertDesc(const GrantorDescriptor* grantors, size_t numGrantors, const int* fds,
                          size_t numFds, const int32_t* ints, size_t numInts, int32_t quantum,
                          int32_t flags) {
  auto* desc = new MQDescriptor;
  if (grantors != nullptr) desc->grantors.assign(grantors, grantors + numGrantors);
  desc->handle = convertHandle(fds, numFds, ints, numInts);
  desc->quantum = quantum;
  desc->flags = flags;
  return desc;
}

// May run as soon as the queue is constructed, since the queue works on its own duplicates.
void freeDesc(MQDescriptor* desc) { delete desc; }

ErasedMessageQueue::ErasedMessageQueue(const MQDescriptor& desc, bool resetPointers,
                                       size_t elementSize) {
  // A quantum of 0 or less passes this test and is refused, with its own log line, by the shim
  // below. With 8-byte elements, a quantum of 16 would make each element copy 16 bytes.
  if (desc.quantum > 0 && static_cast<size_t>(desc.quantum) != elementSize) {
    korvane::hardware::details::logError(korvane::fmt::format(
        "MQDescriptor quantum {} does not match the element size {}.", desc.quantum, elementSize));
    return;
  }
  // Lives only for this constructor: MessageQueueBase duplicates the descriptors again for itself.
  const IfgenMQDescriptorShimBase copy(korvane::vodara::FieldsOf(desc));
  queue_.reset(new (std::nothrow) MessageQueueBase(copy, resetPointers));
}

size_t ErasedMessageQueue::availableToWrite() const {
  return queue_ != nullptr ? queue_->availableToWrite() : 0;
}

size_t ErasedMessageQueue::availableToRead() const {
  return queue_ != nullptr ? queue_->availableToRead() : 0;
}

bool ErasedMessageQueue::writeBlocking(const void* data, size_t count, int64_t timeoutNanos) {
  // A write sleeps on kReadNotification and raises kWriteNotification on success.
  return queue_ != nullptr && queue_->writeBlocking(data, count, kReadNotification,
                                                    kWriteNotification, timeoutNanos);
}

bool ErasedMessageQueue::readBlocking(void* buffer, size_t count, int64_t timeoutNanos) {
  // The bits go in the same order as for a write; MessageQueueBase::readBlocking swaps their
  // roles.
  return queue_ != nullptr && queue_->readBlocking(buffer, count, kReadNotification,
                                                   kWriteNotification, timeoutNanos);
}

std::atomic<uint32_t>* ErasedMessageQueue::getEventFlagWord() const {
  // The pointer leads into the queue's mapping, so it must not be used once the queue is
  // destroyed.
  return queue_ != nullptr ? queue_->getEventFlagWord() : nullptr;
}

void ErasedMessageQueue_dtor(ErasedMessageQueue& queue) { queue.queue_.reset(); }
