#include "fmq/MessageQueueBase.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "fmq/details.h"
#include "korvane-format/format.h"

namespace korvane {
namespace {

using hardware::details::errorWriteLog;
using hardware::details::kSecurityEventTag;
using hardware::details::logError;

enum GrantorIndex : uint32_t { kReadCounter = 0, kWriteCounter = 1, kRing = 2, kEventFlag = 3 };

// Smallest extent of each grantor that holds a word (0: no minimum).
constexpr uint64_t kMinExtent[] = {sizeof(uint64_t), sizeof(uint64_t), 0, sizeof(uint32_t)};

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the counters must be plain 64-bit words shared with the peer");

}  // namespace

MessageQueueBase::MessageQueueBase(const details::IfgenMQDescriptorShimBase& desc,
                                   bool resetPointers)
    : pageSize_(static_cast<size_t>(getpagesize())) {
  desc_ = new (std::nothrow) details::IfgenMQDescriptorShimBase(desc);
  if (desc_ == nullptr || desc_->grantors().size() <= kRing ||
      desc_->grantors()[kRing].extent == 0) {
    logError("MQDescriptor is invalid or queue size is 0.");
    return;
  }
  // Counters move in whole elements; a ring that is not a whole number of
  // them would let a transfer run past the ring's end.
  const uint64_t ring = desc_->grantors()[kRing].extent;
  if (ring % static_cast<uint64_t>(desc_->quantum()) != 0) {
    logError(fmt::format("MQDescriptor is invalid: queue size {} is not a multiple of quantum {}.",
                         ring, desc_->quantum()));
    return;
  }
  initMemory(resetPointers);
}

MessageQueueBase::~MessageQueueBase() {
  unmapAll();
  delete desc_;
}

void MessageQueueBase::initMemory(bool resetPointers) {
  if (desc_->handle() == nullptr || desc_->grantors().size() <= kRing) return;

  readCounter_ = static_cast<std::atomic<uint64_t>*>(mapGrantorDescr(kReadCounter));
  if (readCounter_ != nullptr) {
    writeCounter_ = static_cast<std::atomic<uint64_t>*>(mapGrantorDescr(kWriteCounter));
  }
  if (writeCounter_ != nullptr) {
    if (resetPointers) {
      readCounter_->store(0, std::memory_order_release);
      writeCounter_->store(0, std::memory_order_release);
    }
    ring_ = static_cast<uint8_t*>(mapGrantorDescr(kRing));
  }
  bool mapped = ring_ != nullptr;
  if (mapped && desc_->grantors().size() > kEventFlag) {
    eventFlagWord_ = static_cast<std::atomic<uint32_t>*>(mapGrantorDescr(kEventFlag));
    mapped = eventFlagWord_ != nullptr;
    if (mapped) hardware::EventFlag::createEventFlag(eventFlagWord_, &eventFlag_);
  }
  // All or nothing: a queue is never half usable.
  if (!mapped) {
    unmapAll();
    return;
  }
  ringSize_ = static_cast<size_t>(desc_->grantors()[kRing].extent);
  quantum_ = static_cast<size_t>(desc_->quantum());
  capacity_ = ringSize_ / quantum_;
  if ((quantum_ & (quantum_ - 1)) == 0) {
    quantumShift_ = static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(quantum_)));
  }
}

void* MessageQueueBase::mapGrantorDescr(uint32_t index) {
  const native_handle_t* handle = desc_->handle();
  if (handle == nullptr) {
    logError("mDesc->handle is null");
    return nullptr;
  }
  const auto& grantors = desc_->grantors();
  if (index >= grantors.size()) {
    logError(fmt::format("grantorIdx must be less than {}", grantors.size()));
    return nullptr;
  }
  const hardware::GrantorDescriptor& g = grantors[index];
  if (g.fdIndex >= static_cast<uint32_t>(handle->numFds)) {
    logError(fmt::format(
        "fdIndex ({}) from grantor (index {}) must be smaller than the number of fds in the "
        "handle: {}",
        g.fdIndex, index, handle->numFds));
    return nullptr;
  }
  if (g.offset % 8 != 0) {
    logError(fmt::format("Grantor (index {}) offset needs to be aligned to word boundary but is: {}",
                         index, g.offset));
    return nullptr;
  }
  for (uint32_t i : {kReadCounter, kWriteCounter, kEventFlag}) {
    if (i < grantors.size() && grantors[i].extent < kMinExtent[i]) return nullptr;
  }
  if (g.extent > static_cast<uint64_t>(INT32_MAX) - pageSize_) {
    logError(fmt::format("Grantor (index {}) extent value is too large or negative: {}", index,
                         g.extent));
    return nullptr;
  }
  const int fd = handle->data[g.fdIndex];
  // Touching a mapped page past the end of a file raises SIGBUS, so a region
  // must lie inside its file.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(g.offset) + g.extent > static_cast<uint64_t>(st.st_size)) {
    logError(fmt::format("Grantor (index {}) reaches past the end of its file: offset {}, extent "
                         "{}, file size {}",
                         index, g.offset, g.extent, static_cast<int64_t>(st.st_size)));
    return nullptr;
  }
  const size_t pageOffset = g.offset % pageSize_;
  void* base = mmap(nullptr, pageOffset + static_cast<size_t>(g.extent), PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd, static_cast<off_t>(g.offset - pageOffset));
  if (base == MAP_FAILED) {
    logError(fmt::format("mmap failed: {}", errno));
    return nullptr;
  }
  return static_cast<uint8_t*>(base) + pageOffset;
}

void MessageQueueBase::unmapGrantorDescr(void* address, uint32_t index) {
  if (address == nullptr) return;
  const hardware::GrantorDescriptor& g = desc_->grantors()[index];
  const size_t pageOffset = g.offset % pageSize_;
  munmap(static_cast<uint8_t*>(address) - pageOffset, pageOffset + static_cast<size_t>(g.extent));
}

void MessageQueueBase::unmapAll() {
  if (eventFlag_ != nullptr) hardware::EventFlag::deleteEventFlag(&eventFlag_);
  unmapGrantorDescr(readCounter_, kReadCounter);
  unmapGrantorDescr(writeCounter_, kWriteCounter);
  unmapGrantorDescr(ring_, kRing);
  unmapGrantorDescr(eventFlagWord_, kEventFlag);
  readCounter_ = writeCounter_ = nullptr;
  ring_ = nullptr;
  eventFlagWord_ = nullptr;
}

[[gnu::always_inline]] inline size_t MessageQueueBase::elements(size_t bytes) const {
  if (quantumShift_ != kNoShift) return bytes >> quantumShift_;
  return static_cast<uint32_t>(bytes) / static_cast<uint32_t>(quantum_);
}

[[gnu::always_inline]] inline bool MessageQueueBase::wholeElements(size_t bytes) const {
  if (quantumShift_ != kNoShift) return (bytes & (quantum_ - 1)) == 0;
  return static_cast<uint32_t>(bytes) % static_cast<uint32_t>(quantum_) == 0;
}

bool MessageQueueBase::loadUnreadBytes(size_t* unread) const {
  *unread = 0;
  if (!isValid()) return false;
  const uint64_t w = writeCounter_->load(std::memory_order_acquire);
  const uint64_t r = readCounter_->load(std::memory_order_acquire);
  return unreadBytes(w, r, unread);
}

namespace {

[[gnu::cold]] void LogCorruptCounters(uint64_t w, uint64_t r, size_t ring) {
  logError(fmt::format(
      "The write or read pointer has become corrupted. Reading from the queue is no longer "
      "possible. Write pointer: {}, read pointer: {}, queue size: {}",
      w, r, ring));
}

[[gnu::cold]] void LogMisalignedWrite(uint64_t w, size_t quantum) {
  logError(fmt::format(
      "The write pointer has become misaligned. Writing to the queue is not possible. Pointer: "
      "{}, quantum: {}",
      w, quantum));
  errorWriteLog(kSecurityEventTag, "184963385");
}

[[gnu::cold]] void LogMisalignedRead() {
  logError(
      "The write or read pointer has become misaligned. Reading from the queue is no longer "
      "possible.");
  errorWriteLog(kSecurityEventTag, "184963385");
}

[[gnu::cold]] void LogReadOverCapacity(size_t count, size_t capacity) {
  logError(fmt::format("Attempting to read {} from a queue that is only set up for {}", count,
                       capacity));
  errorWriteLog(kSecurityEventTag, "514861024");
}

}  // namespace

[[gnu::always_inline]] inline bool MessageQueueBase::unreadBytes(uint64_t w, uint64_t r, size_t* unread) const {
  *unread = 0;
  if (w < r || w - r > ringSize_) {
    LogCorruptCounters(w, r, ringSize_);
    return false;
  }
  *unread = static_cast<size_t>(w - r);
  return true;
}

size_t MessageQueueBase::availableToReadBytes() const {
  size_t unread;
  loadUnreadBytes(&unread);
  return unread;
}

// Corrupt counters leave no room either, so writes fail as reads do.
size_t MessageQueueBase::availableToWriteBytes() const {
  size_t unread;
  return loadUnreadBytes(&unread) ? ringSize_ - unread : 0;
}

size_t MessageQueueBase::availableToRead() const {
  return isValid() ? elements(availableToReadBytes()) : 0;
}

size_t MessageQueueBase::availableToWrite() const {
  return isValid() ? elements(availableToWriteBytes()) : 0;
}

[[gnu::always_inline]] inline MemTransaction MessageQueueBase::regions(size_t offset, size_t count) const {
  // Counters and the ring are whole elements, so is the room up to the end.
  const size_t room = ringSize_ - offset;
  MemTransaction tx;
  if (count * quantum_ <= room) {
    tx.first = {ring_ + offset, count};
    return tx;
  }
  const size_t contiguous = elements(room);
  tx.first = {ring_ + offset, contiguous};
  tx.second = {ring_, count - contiguous};
  return tx;
}

[[gnu::always_inline]] inline MessageQueueBase::Cursor MessageQueueBase::advance(Cursor at, size_t bytes) const {
  const size_t offset = at.offset + bytes;  // below 2^32: both parts are below 2^31
  return {at.counter + bytes, offset >= ringSize_ ? offset - ringSize_ : offset};
}

namespace {

void CopyOut(const MemTransaction& tx, size_t quantum, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  memcpy(out, tx.first.address, tx.first.length * quantum);
  if (tx.second.length != 0) {
    memcpy(out + tx.first.length * quantum, tx.second.address, tx.second.length * quantum);
  }
}

void CopyIn(const MemTransaction& tx, size_t quantum, const void* data) {
  const auto* in = static_cast<const uint8_t*>(data);
  memcpy(tx.first.address, in, tx.first.length * quantum);
  if (tx.second.length != 0) {
    memcpy(tx.second.address, in + tx.first.length * quantum, tx.second.length * quantum);
  }
}

}  // namespace

[[gnu::always_inline]] inline bool MessageQueueBase::placeWrite(size_t count, MemTransaction* tx, Cursor* at) const {
  *tx = MemTransaction{};
  if (!isValid()) return false;
  const uint64_t w = writeCounter_->load(std::memory_order_acquire);
  const uint64_t r = readCounter_->load(std::memory_order_acquire);
  size_t unread;
  // count is checked against the capacity first, so count * quantum cannot overflow.
  if (!unreadBytes(w, r, &unread) || count > capacity_ ||
      ringSize_ - unread < count * quantum_) {
    return false;
  }
  if (w == writeAt_.counter) {
    *at = writeAt_;
  } else {
    // A value this side did not store: check and place it the long way.
    if (w % quantum_ != 0) {
      LogMisalignedWrite(w, quantum_);
      return false;
    }
    *at = {w, static_cast<size_t>(w % ringSize_)};
  }
  *tx = regions(at->offset, count);
  return true;
}

[[gnu::always_inline]] inline bool MessageQueueBase::placeRead(size_t count, MemTransaction* tx, Cursor* at) const {
  *tx = MemTransaction{};
  if (!isValid()) return false;
  if (count > capacity_) {
    LogReadOverCapacity(count, capacity_);
    return false;
  }
  const uint64_t w = writeCounter_->load(std::memory_order_acquire);
  const uint64_t r = readCounter_->load(std::memory_order_relaxed);
  // With the read counter as this side stored it (whole elements) and the
  // write counter in range, the write counter is whole elements exactly
  // when the unread bytes are; anything else takes the long way.
  const bool known = r == readAt_.counter;
  const bool aligned = (known && w >= r && w - r <= ringSize_)
                           ? wholeElements(static_cast<size_t>(w - r))
                           : (w % quantum_ == 0 && r % quantum_ == 0);
  if (!aligned) {
    LogMisalignedRead();
    return false;
  }
  // Counters that claim more than the ring holds (or a write counter behind
  // the read counter) would hand out stale or never-written bytes.
  size_t unread;
  if (!unreadBytes(w, r, &unread) || unread < count * quantum_) return false;
  *at = known ? readAt_ : Cursor{r, static_cast<size_t>(r % ringSize_)};
  *tx = regions(at->offset, count);
  return true;
}

bool MessageQueueBase::beginWrite(size_t count, MemTransaction* tx) const {
  Cursor at;
  return placeWrite(count, tx, &at);
}

bool MessageQueueBase::beginRead(size_t count, MemTransaction* tx) const {
  Cursor at;
  return placeRead(count, tx, &at);
}

bool MessageQueueBase::write(const void* data, size_t count) {
  MemTransaction tx;
  Cursor at;
  if (data == nullptr || !placeWrite(count, &tx, &at)) return false;
  CopyIn(tx, quantum_, data);
  writeAt_ = advance(at, count * quantum_);
  // Publishes the copied bytes to the reader.
  writeCounter_->store(writeAt_.counter, std::memory_order_release);
  return true;
}

bool MessageQueueBase::read(void* buffer, size_t count) {
  MemTransaction tx;
  Cursor at;
  if (buffer == nullptr || !placeRead(count, &tx, &at)) return false;
  CopyOut(tx, quantum_, buffer);
  readAt_ = advance(at, count * quantum_);
  // Hands the space back to the writer only after the bytes are out.
  readCounter_->store(readAt_.counter, std::memory_order_release);
  return true;
}

namespace {

// Lets a sibling hardware thread run while this one polls.
[[gnu::always_inline]] inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool MessageQueueBase::couldTransfer(Direction direction, size_t count) const {
  if (!isValid()) return true;  // the transfer itself fails and says why
  const uint64_t w = writeCounter_->load(std::memory_order_acquire);
  const uint64_t r = readCounter_->load(std::memory_order_acquire);
  if (w < r || w - r > ringSize_) return true;  // corrupt: likewise
  const uint64_t unread = w - r;
  const uint64_t needed = static_cast<uint64_t>(count) * quantum_;
  return direction == Direction::kRead ? unread >= needed : ringSize_ - unread >= needed;
}

template <typename Transfer>
bool MessageQueueBase::spinBriefly(Transfer& transfer, Direction direction, size_t count,
                                   const timespec* deadline) const {
  timespec end = hardware::EventFlag::deadlineAfter(kSpinNanos);
  if (deadline != nullptr && Before(*deadline, end)) end = *deadline;
  for (uint32_t polls = 1;; ++polls) {
    CpuRelax();
    // Polls the counters without the transfer's checks and log lines; the
    // transfer then checks everything once.
    if (couldTransfer(direction, count)) return transfer();
    if (polls % kPollsPerClockRead == 0 && hardware::EventFlag::hasPassed(end)) return false;
  }
}

template <typename Transfer>
bool MessageQueueBase::blockingTransfer(Transfer transfer, Direction direction, size_t count,
                                        uint32_t waitBit, uint32_t wakeBit, int64_t timeoutNanos,
                                        hardware::EventFlag* flag) {
  hardware::EventFlag* ef = flag != nullptr ? flag : eventFlag_;
  if (ef == nullptr) {
    logError(fmt::format(
        "{} failed: called on MessageQueue with no Eventflagconfigured or provided",
        direction == Direction::kRead ? "readBlocking" : "writeBlocking"));
    return false;
  }
  if (waitBit == 0 || count > capacity_) return false;

  bool done = transfer();
  if (!done && timeoutNanos < 0) {
    done = transfer();  // no time to wait: the last attempt
  } else if (!done) {
    // One deadline for the whole call, read once: the sleeps and wake-ups
    // on the way read no clock.
    timespec deadline{};
    const timespec* until = nullptr;
    if (timeoutNanos != 0) {
      deadline = hardware::EventFlag::deadlineAfter(timeoutNanos);
      until = &deadline;
    }
    // A peer that is awake answers within a microsecond or so. Going
    // straight to sleep would cost a sleep here and a wake-up there for
    // every message, each some microseconds (more on a virtual machine), and
    // would put the peer to sleep in turn; a short poll first keeps a busy
    // exchange awake on both sides. Bounded, never past the deadline, and
    // skipped after a call that ran out of time, so an idle queue polls
    // nothing.
    if (peerAnswered_.load(std::memory_order_relaxed)) {
      done = spinBriefly(transfer, direction, count, until);
    }
    while (!done) {
      uint32_t state = 0;
      const int32_t status = ef->waitUntil(waitBit, &state, until, /*retry=*/true);
      if (status != 0) {
        if (status != -ETIMEDOUT) {
          logError(fmt::format("Unexpected error code from EventFlag Wait status {}", status));
        }
        break;
      }
      if ((state & waitBit) != 0 && transfer()) {
        done = true;
        break;
      }
      // Woken, but the peer's bit did not bring enough: with the time up,
      // one last attempt.
      if (until != nullptr && hardware::EventFlag::hasPassed(*until)) {
        done = transfer();
        break;
      }
    }
    if (peerAnswered_.load(std::memory_order_relaxed) != done) {
      peerAnswered_.store(done, std::memory_order_relaxed);
    }
  }
  if (!done) return false;
  if (wakeBit != 0) ef->wake(wakeBit);
  return true;
}

bool MessageQueueBase::writeBlocking(const void* data, size_t count, uint32_t readNotification,
                                     uint32_t writeNotification, int64_t timeoutNanos,
                                     hardware::EventFlag* flag) {
  return blockingTransfer([&] { return write(data, count); }, Direction::kWrite, count,
                          readNotification, writeNotification, timeoutNanos, flag);
}

bool MessageQueueBase::readBlocking(void* buffer, size_t count, uint32_t readNotification,
                                    uint32_t writeNotification, int64_t timeoutNanos,
                                    hardware::EventFlag* flag) {
  return blockingTransfer([&] { return read(buffer, count); }, Direction::kRead, count,
                          writeNotification, readNotification, timeoutNanos, flag);
}

}  // namespace korvane
