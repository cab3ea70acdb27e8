// Once-initialised slots for the lazy flag accessors.
//
// OnceGate runs an initialisation exactly once: the first caller runs it,
// concurrent callers wait for it, and afterwards `done()` is one acquire
// load, so readers of a filled slot share no written cache line.
#pragma once

#include <stdint.h>

#include <atomic>
#include <new>
#include <optional>
#include <utility>

namespace flagstore_codegen {

class OnceGate {
 public:
  constexpr OnceGate() = default;
  OnceGate(const OnceGate&) = delete;
  OnceGate& operator=(const OnceGate&) = delete;

  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

  // Runs `init` unless it has run; returns once it has run on some thread.
  template <typename F>
  void run(F&& init) {
    uint32_t state = kEmpty;
    if (state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
      std::forward<F>(init)();
      state_.store(kDone, std::memory_order_release);
      state_.notify_all();
      return;
    }
    while (state != kDone) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
  }

  // For moves of an owner that nobody else uses.
  void mark_done() { state_.store(kDone, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kEmpty = 0, kRunning = 1, kDone = 2;
  std::atomic<uint32_t> state_{kEmpty};
};

// A value computed on first use and kept. Movable only while nobody else
// uses it (a provider being moved is not shared yet).
template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(OnceCell&& other) noexcept {
    if (other.gate_.done()) {
      value_.emplace(std::move(*other.value_));
      gate_.mark_done();
    }
  }
  OnceCell& operator=(OnceCell&&) = delete;

  template <typename F>
  const T& get_or_init(F&& init) const {
    if (!gate_.done()) gate_.run([&] { value_.emplace(std::forward<F>(init)()); });
    return *value_;
  }

  // The value, or null while it has not been computed.
  const T* get() const { return gate_.done() ? &*value_ : nullptr; }

 private:
  mutable OnceGate gate_;
  mutable std::optional<T> value_;
};

// A process-wide value made by `Make` on first use and never destroyed:
// constant-initialised, so it is usable from any static initialiser, and
// alive while other threads still read it at exit.
template <typename T, T (*Make)()>
class Lazy {
 public:
  constexpr Lazy() = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const {
    if (!gate_.done()) gate_.run([this] { ::new (static_cast<void*>(storage_)) T(Make()); });
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

 private:
  mutable OnceGate gate_;
  alignas(T) mutable unsigned char storage_[sizeof(T)] = {};
};

}  // namespace flagstore_codegen
