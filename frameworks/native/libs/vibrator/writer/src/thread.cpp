/*
 * Runs a function on a pthread and lets the owner ask whether it has returned. Launching hands the
 * new thread its own reference to a shared state, so owner and thread may let go in either order.
 * The thread takes the body out of that state, runs it, destroys it and then sets the finished
 * flag. An owner gives up its thread by joining or detaching, and the state pointer doubles as the
 * mark that a thread is still owned.
 */
#include "vibrator_writer/thread.h"

#include <string.h>

#include <utility>

namespace korvane::vibrator_writer {

struct Thread::State {
  std::function<void()> body;
  char name[16] = {};
  std::atomic<bool> finished{false};
};

namespace {
void* ThreadMain(void* arg) {
  // The thread's reference keeps the state alive for the owner's finished().
  auto* holder = static_cast<std::shared_ptr<Thread::State>*>(arg);
  std::shared_ptr<Thread::State> state = std::move(*holder);
  delete holder;
  Thread::SetCurrentName(state->name);
  std::function<void()> body = std::move(state->body);
  body();
  body = nullptr;  // what the body captured goes before the thread counts as finished
  state->finished.store(true, std::memory_order_release);
  return nullptr;
}

int Launch(const char* name, std::function<void()> body, pthread_t* thread,
           std::shared_ptr<Thread::State>* out_state) {
  auto state = std::make_shared<Thread::State>();
  state->body = std::move(body);
  // Copies at most 15 bytes into a zeroed array, so the name stays terminated when cut.
  memcpy(state->name, name, strnlen(name, sizeof(state->name) - 1));
  auto* holder = new std::shared_ptr<Thread::State>(state);
  const int error = pthread_create(thread, nullptr, &ThreadMain, holder);
  if (error != 0) {
    // No thread exists to free the holder after a failed create; otherwise ThreadMain deletes it.
    delete holder;
    return error;
  }
  if (out_state != nullptr) *out_state = std::move(state);
  return 0;
}
}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Detach();
    thread_ = other.thread_;
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() { Detach(); }

int Thread::Start(const char* name, std::function<void()> body, Thread* out) {
  Thread thread;
  const int error = Launch(name, std::move(body), &thread.thread_, &thread.state_);
  // On failure `out` keeps whatever thread it had; on success the assignment detaches a thread it
  // still owned.
  if (error == 0) *out = std::move(thread);
  return error;
}

int Thread::StartDetached(const char* name, std::function<void()> body) {
  pthread_t thread;
  const int error = Launch(name, std::move(body), &thread, nullptr);
  if (error == 0) pthread_detach(thread);
  return error;
}

bool Thread::finished() const {
  // Acquire pairs with the release store in ThreadMain, so a caller seeing true also sees the
  // body's effects. No owned thread counts as finished.
  return state_ == nullptr || state_->finished.load(std::memory_order_acquire);
}

void Thread::Join() {
  if (state_ == nullptr) return;
  pthread_join(thread_, nullptr);
  state_.reset();
}

void Thread::Detach() {
  if (state_ == nullptr) return;
  pthread_detach(thread_);
  state_.reset();
}

void Thread::SetCurrentName(const char* name) {
  char os_name[16] = {};
  memcpy(os_name, name, strnlen(name, sizeof(os_name) - 1));
  pthread_setname_np(pthread_self(), os_name);
}

}  // namespace korvane::vibrator_writer
