// One writer process and one reader process on one shared queue: about a
// million sequence-stamped elements in random batches through a ring whose
// odd capacity makes transfers wrap at ever different places.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fmq/ErasedMessageQueue.h"
#include "queue_builder.h"

namespace korvane {
namespace {

struct Element {
  uint64_t sequence;
  uint64_t check;  // derived from the sequence, so a torn element shows
  uint32_t payload[4];
};

constexpr uint64_t kElements = 1'000'000;
constexpr size_t kCapacity = 1021;  // prime: wraps land everywhere
constexpr size_t kMaxBatch = 300;
constexpr int64_t kTimeoutNanos = 5'000'000'000;
constexpr unsigned kWatchdogSeconds = 60;

Element Stamp(uint64_t sequence) {
  Element e{sequence, sequence * 0x9E3779B97F4A7C15ull ^ 0xA5A5A5A5u, {}};
  for (uint32_t i = 0; i < 4; ++i) e.payload[i] = static_cast<uint32_t>(sequence) * 31u + i;
  return e;
}

bool Intact(const Element& e, uint64_t expected) {
  const Element want = Stamp(expected);
  return memcmp(&e, &want, sizeof(e)) == 0;
}

// Runs `transfer(first, n)` over random batches that cover every element in
// order; returns how many elements went through before a transfer failed.
template <typename Transfer>
uint64_t InRandomBatches(uint32_t seed, Transfer transfer) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> batch(1, kMaxBatch);
  uint64_t next = 0;
  while (next < kElements) {
    const size_t n = std::min<uint64_t>(batch(rng), kElements - next);
    if (!transfer(next, n)) break;
    next += n;
  }
  return next;
}

// The writer's whole life in the child; its exit status tells how it went.
[[noreturn]] void RunWriter(const MQDescriptor& desc) {
  alarm(kWatchdogSeconds);
  ErasedMessageQueue queue(desc, false, sizeof(Element));
  std::vector<Element> buffer(kMaxBatch);
  const uint64_t written = InRandomBatches(1234, [&](uint64_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) buffer[i] = Stamp(first + i);
    return queue.writeBlocking(buffer.data(), n, kTimeoutNanos);
  });
  _exit(written == kElements ? 0 : 2);
}

TEST(TwoProcessTest, EveryElementArrivesOnceInOrderIntact) {
  MQDescriptor desc = vodara::testing::MakeQueueDescriptor(sizeof(Element), kCapacity);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunWriter(desc);

  // Watchdog: a hung reader ends the whole test binary, the writer as well.
  alarm(kWatchdogSeconds);
  ErasedMessageQueue queue(desc, false, sizeof(Element));
  std::vector<Element> buffer(kMaxBatch);
  const uint64_t read = InRandomBatches(5678, [&](uint64_t first, size_t n) {
    if (!queue.readBlocking(buffer.data(), n, kTimeoutNanos)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!Intact(buffer[i], first + i)) return false;
    }
    return true;
  });
  const bool ok = read == kElements;
  EXPECT_TRUE(ok) << "failed in the batch from element " << read;
  EXPECT_EQ(queue.availableToRead(), 0u);

  if (!ok) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  alarm(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
}

}  // namespace
}  // namespace korvane
