// The client side of a synchronized read-write fast message queue: one
// writer and one reader, usually in two processes, sharing a ring and two
// byte counters; a write never overwrites unread data. Elements are erased:
// each is `quantum` raw bytes.
//
// Shared memory, by grantor index:
//   0  read counter  (uint64, total bytes ever read; stored by the reader)
//   1  write counter (uint64, total bytes ever written; stored by the writer)
//   2  data ring     (the byte at counter value c sits at c mod ring size)
//   3  event-flag word (optional; needed by the blocking calls)
//
// The layout, counters and sizes come from the peer, so every one of them is
// checked before it is used: a queue that fails a check stays constructed
// but unmapped, and all its transfers fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "cutils/native_handle.h"
#include "fmq/EventFlag.h"
#include "fmq/MQDescriptor.h"

namespace korvane {

namespace hardware {

enum MQFlavor : uint32_t { kSynchronizedReadwrite = 0x01, kUnsynchronizedWrite = 0x02 };

// One region of a queue as the queue keeps it.
struct GrantorDescriptor {
  uint32_t flags = 0;
  uint32_t fdIndex = 0;
  uint32_t offset = 0;
  uint64_t extent = 0;
};

}  // namespace hardware

namespace details {

// The queue's private copy of a descriptor: its checked grantors and a
// native handle that owns close-on-exec duplicates of the descriptors
// (-1 where duplication failed), followed by the integers.
class IfgenMQDescriptorShimBase {
 public:
  IfgenMQDescriptorShimBase() = default;
  // Checks and copies; a descriptor that fails a check gives a copy without
  // handle, which no queue will map.
  explicit IfgenMQDescriptorShimBase(const vodara::DescriptorFields& fields);
  IfgenMQDescriptorShimBase(const IfgenMQDescriptorShimBase& other);
  IfgenMQDescriptorShimBase& operator=(const IfgenMQDescriptorShimBase&) = delete;
  ~IfgenMQDescriptorShimBase();

  const std::vector<hardware::GrantorDescriptor>& grantors() const { return grantors_; }
  const native_handle_t* handle() const { return handle_; }
  int32_t quantum() const { return quantum_; }
  int32_t flags() const { return flags_; }

 private:
  std::vector<hardware::GrantorDescriptor> grantors_;
  native_handle_t* handle_ = nullptr;
  int32_t quantum_ = 0;
  int32_t flags_ = 0;
};

}  // namespace details

// Up to two spans of the ring that one transfer covers: the first from the
// current position towards the ring's end, the second from the ring's start.
struct MemRegion {
  uint8_t* address = nullptr;
  size_t length = 0;  // in elements
};
struct MemTransaction {
  MemRegion first;
  MemRegion second;
};

class MessageQueueBase {
 public:
  static constexpr hardware::MQFlavor kFlavor = hardware::kSynchronizedReadwrite;

  // Maps the queue described by `desc` (keeping its own copy of it).
  // `resetPointers` zeroes both counters, for the side that creates a queue.
  MessageQueueBase(const details::IfgenMQDescriptorShimBase& desc, bool resetPointers);
  ~MessageQueueBase();
  MessageQueueBase(const MessageQueueBase&) = delete;
  MessageQueueBase& operator=(const MessageQueueBase&) = delete;

  // Whether the counters and the ring are mapped.
  bool isValid() const { return ring_ != nullptr; }
  // Element size in bytes (0 when unmapped).
  size_t getQuantumSize() const { return quantum_; }
  // Capacity in elements (0 when unmapped).
  size_t getQuantumCount() const { return capacity_; }
  // The mapped event-flag word, or null.
  std::atomic<uint32_t>* getEventFlagWord() const { return eventFlagWord_; }

  size_t availableToReadBytes() const;
  size_t availableToWriteBytes() const;
  size_t availableToRead() const;
  size_t availableToWrite() const;

  bool beginWrite(size_t count, MemTransaction* tx) const;
  bool beginRead(size_t count, MemTransaction* tx) const;

  // Non-blocking transfers of `count` elements; they wake no one.
  bool write(const void* data, size_t count);
  bool read(void* buffer, size_t count);

  // Transfers, sleeping on the event flag (`flag`, else the queue's own)
  // until the peer signals `readNotification` (space freed) or
  // `writeNotification` (elements added). `timeoutNanos` 0 waits without
  // limit. On success the other side's bit is raised.
  bool writeBlocking(const void* data, size_t count, uint32_t readNotification,
                     uint32_t writeNotification, int64_t timeoutNanos = 0,
                     hardware::EventFlag* flag = nullptr);
  bool readBlocking(void* buffer, size_t count, uint32_t readNotification,
                    uint32_t writeNotification, int64_t timeoutNanos = 0,
                    hardware::EventFlag* flag = nullptr);

 private:
  void initMemory(bool resetPointers);
  void* mapGrantorDescr(uint32_t index);
  void unmapGrantorDescr(void* address, uint32_t index);
  void unmapAll();
  // Unread bytes; false (and 0) when unmapped or when the counters are corrupt.
  bool loadUnreadBytes(size_t* unread) const;
  // Unread bytes between counter values `w` and `r`; false (logged) when
  // they are corrupt.
  bool unreadBytes(uint64_t w, uint64_t r, size_t* unread) const;

  // A counter value and the ring offset of the byte it points at.
  struct Cursor {
    uint64_t counter = 0;
    size_t offset = 0;
  };
  // Elements in `bytes`, and whether `bytes` is a whole number of them;
  // `bytes` is at most the ring size.
  size_t elements(size_t bytes) const;
  bool wholeElements(size_t bytes) const;
  // beginWrite and beginRead, also giving where the transfer starts.
  bool placeWrite(size_t count, MemTransaction* tx, Cursor* at) const;
  bool placeRead(size_t count, MemTransaction* tx, Cursor* at) const;
  // The regions of `count` elements from ring offset `offset`.
  MemTransaction regions(size_t offset, size_t count) const;
  // `at` moved on by `bytes` (at most the ring size).
  Cursor advance(Cursor at, size_t bytes) const;

  enum class Direction { kWrite, kRead };
  // The loop both blocking calls share: `transfer` is write or read, `waitBit`
  // the peer's bit that may make it succeed, `wakeBit` the bit to raise after.
  template <typename Transfer>
  bool blockingTransfer(Transfer transfer, Direction direction, size_t count, uint32_t waitBit,
                        uint32_t wakeBit, int64_t timeoutNanos, hardware::EventFlag* flag);
  // Polls for up to kSpinNanos (and never past `deadline`) until a transfer
  // of `count` elements would succeed, then makes it; false when the time is
  // up or the transfer failed.
  template <typename Transfer>
  bool spinBriefly(Transfer& transfer, Direction direction, size_t count,
                   const timespec* deadline) const;
  // Whether the counters show the data or room for `count` elements; true
  // as well when the transfer would fail for another reason, so that it runs
  // and reports it.
  bool couldTransfer(Direction direction, size_t count) const;

  // Well below the cost of one sleep and wake-up; the clock is read every
  // few polls only.
  static constexpr int64_t kSpinNanos = 2'000;
  static constexpr uint32_t kPollsPerClockRead = 4;

  details::IfgenMQDescriptorShimBase* desc_ = nullptr;
  std::atomic<uint64_t>* readCounter_ = nullptr;
  std::atomic<uint64_t>* writeCounter_ = nullptr;
  uint8_t* ring_ = nullptr;
  std::atomic<uint32_t>* eventFlagWord_ = nullptr;
  hardware::EventFlag* eventFlag_ = nullptr;
  size_t pageSize_ = 0;

  // Fixed once the queue is mapped (all 0 before), so that transfers need
  // not derive them again. The ring is below 2^31 bytes.
  size_t ringSize_ = 0;
  size_t quantum_ = 0;
  size_t capacity_ = 0;
  static constexpr uint32_t kNoShift = UINT32_MAX;
  uint32_t quantumShift_ = kNoShift;  // log2 of a power-of-two quantum

  // The counter value each side stored last, with its offset: while its own
  // counter still reads so, a transfer knows the counter is whole elements
  // and where it points without dividing a 64-bit counter. Each is touched
  // only by its own side (the writer, the reader).
  Cursor writeAt_;
  Cursor readAt_;

  // Whether the last blocking call that had to wait was answered in time;
  // a call polls before it sleeps only then. A hint, shared by whichever
  // threads use this queue object.
  std::atomic<bool> peerAnswered_{true};
};

}  // namespace korvane
