// The yardstick of a round trip: one word per direction on a shared futex,
// a store and a wake for each message, a wait for each answer.
//
//   Post(ping, ++n);          // one side sends
//   AwaitChange(pong, n - 1); // and waits for the other's answer
#pragma once

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace korvane::bench {

inline long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Waits (shared futex) until the word no longer reads `old`; returns it.
inline uint32_t AwaitChange(std::atomic<uint32_t>* word, uint32_t old) {
  uint32_t seen;
  while ((seen = word->load(std::memory_order_acquire)) == old) Futex(word, FUTEX_WAIT, old);
  return seen;
}

inline void Post(std::atomic<uint32_t>* word, uint32_t value) {
  word->store(value, std::memory_order_release);
  Futex(word, FUTEX_WAKE, 1);
}

}  // namespace korvane::bench
