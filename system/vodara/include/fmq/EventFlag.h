// A set of 32 notification bits in one shared word, with futex sleeps and
// wake-ups that work across processes.
//
//   EventFlag* ef = nullptr;
//   EventFlag::createEventFlag(word, &ef);
//   ef->wake(0x2);                                  // set bit 1, wake its waiters
//   uint32_t state;
//   ef->wait(0x2, &state, 10'000'000, /*retry=*/true);  // consume bit 1
//   EventFlag::deleteEventFlag(&ef);
//
// Statuses are 0 or a negative errno (-EINVAL, -ENOMEM, -EINTR, -EAGAIN,
// -ETIMEDOUT).
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

namespace korvane::hardware {

class EventFlag {
 public:
  // A flag over `word`, which stays mapped by the caller.
  static int32_t createEventFlag(std::atomic<uint32_t>* word, EventFlag** flag);
  // Destroys *flag (never unmapping the word) and sets *flag to null.
  static int32_t deleteEventFlag(EventFlag** flag);

  // Sets `bits`. Only a bit that was clear wakes anyone: setting bits that
  // are all set already makes no system call.
  int32_t wake(uint32_t bits);

  // Waits until one of `bits` is set, clears the bits that were and reports
  // them in *state. `timeoutNanos` 0 waits without limit. With `retry`,
  // wake-ups for other bits are slept through, within the same time budget.
  int32_t wait(uint32_t bits, uint32_t* state, int64_t timeoutNanos = 0, bool retry = false);

  // As wait, until an absolute CLOCK_MONOTONIC `deadline` (null: without
  // limit), so that a caller that waits again and again reads the clock once.
  int32_t waitUntil(uint32_t bits, uint32_t* state, const timespec* deadline, bool retry);
  // The deadline `nanos` from now (saturating; negative: already past), and
  // whether it has passed.
  static timespec deadlineAfter(int64_t nanos);
  static bool hasPassed(const timespec& deadline);

  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

 private:
  explicit EventFlag(std::atomic<uint32_t>* word) : word_(word) {}
  ~EventFlag() = default;

  // One sleep at most; -EINTR when woken for other bits.
  int32_t waitHelper(uint32_t bits, uint32_t* state, int64_t timeoutNanos);
  // waitHelper without its checks, until `deadline` when there is one, else
  // for `timeoutNanos` (0: without limit).
  int32_t waitOnce(uint32_t bits, uint32_t* state, int64_t timeoutNanos, const timespec* deadline);

  std::atomic<uint32_t>* word_;
};

}  // namespace korvane::hardware
