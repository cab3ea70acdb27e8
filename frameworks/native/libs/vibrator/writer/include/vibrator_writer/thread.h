// Threads whose creation can fail without exceptions: the error number is
// returned to the caller, which reports it in its own words.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>

namespace korvane::vibrator_writer {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept { *this = std::move(other); }
  Thread& operator=(Thread&& other) noexcept;
  // A thread still owned here is detached.
  ~Thread();

  // Runs `body` on a new thread named `name` (the kernel keeps the first
  // 15 bytes). 0, or the error number when no thread could be made.
  static int Start(const char* name, std::function<void()> body, Thread* out);
  // As Start, for a thread nobody joins.
  static int StartDetached(const char* name, std::function<void()> body);

  bool joinable() const { return state_ != nullptr; }
  // Whether the body has returned (the thread may still be ending).
  bool finished() const;
  void Join();
  void Detach();

  // The OS name for `name`: at most 15 bytes.
  static void SetCurrentName(const char* name);

  struct State;  // shared by the owner and the running thread

 private:
  pthread_t thread_{};
  std::shared_ptr<State> state_;
};

}  // namespace korvane::vibrator_writer
