// An unbounded first-in first-out channel with many senders and one
// receiver. Sending never blocks; the receiver sees the end of the channel
// once every sender is gone and nothing is left to receive. Senders are
// counted, so a thread that only receives ends by itself when the last
// owner of a sender lets go.
//
//   auto [tx, rx] = MakeChannel<Event>();
//   std::thread([rx = std::move(rx)]() mutable { while (auto e = rx.Receive()) use(*e); });
//   tx.Send(Event{...});   // false once the receiver is gone
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::vibrator_writer {

namespace internal {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace internal

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { Reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues `value`; false (dropping it) when there is no receiver.
  bool Send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  void Reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { Reset(); }

  // The next value; none once every sender is gone and nothing is queued.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Drops what is queued; later sends fail.
  void Reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> MakeChannel() {
  auto state = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvane::vibrator_writer
