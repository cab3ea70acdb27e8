// A counting semaphore: a mutex-guarded permit count and a condition
// variable.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace aotseed {

class Semaphore {
 public:
  explicit Semaphore(unsigned permits) : permits_(permits), initial_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a permit is free and takes it.
  void acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    while (permits_ == 0) cv_.wait(lock);
    --permits_;
    peak_held_ = std::max(peak_held_, initial_ - permits_);
  }

  // Gives a permit back and wakes one waiter.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++permits_;
    }
    cv_.notify_one();
  }

  // The most permits held at one moment so far.
  unsigned peak_held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_held_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned permits_;
  const unsigned initial_;
  unsigned peak_held_ = 0;
};

// Holds one permit for a scope.
class Permit {
 public:
  explicit Permit(Semaphore& semaphore) : semaphore_(semaphore) { semaphore_.acquire(); }
  ~Permit() { semaphore_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  Semaphore& semaphore_;
};

}  // namespace aotseed
