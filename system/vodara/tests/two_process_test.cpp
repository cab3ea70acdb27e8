// One writer process and one reader process on one shared queue: about a
// million sequence-stamped elements in random batches through a ring whose
// odd capacity makes transfers wrap at ever different places.
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fmq/ErasedMessageQueue.h"
#include "peer_process.h"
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

// Runs `transfer(first, n)` over random batches that cover `total` elements
// in order; returns how many went through before a transfer failed.
template <typename Transfer>
uint64_t InRandomBatches(uint32_t seed, uint64_t total, Transfer transfer) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> batch(1, kMaxBatch);
  uint64_t next = 0;
  while (next < total) {
    const size_t n = std::min<uint64_t>(batch(rng), total - next);
    if (!transfer(next, n)) break;
    next += n;
  }
  return next;
}

// The writer's side: stamped elements in random batches.
uint64_t WriteAll(ErasedMessageQueue& queue, uint64_t total) {
  std::vector<Element> buffer(kMaxBatch);
  return InRandomBatches(1234, total, [&](uint64_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) buffer[i] = Stamp(first + i);
    return queue.writeBlocking(buffer.data(), n, kTimeoutNanos);
  });
}

// The reader's side, in batches of other sizes; stops at the first element
// that is missing, repeated, out of order or torn.
uint64_t ReadAll(ErasedMessageQueue& queue, uint64_t total) {
  std::vector<Element> buffer(kMaxBatch);
  return InRandomBatches(5678, total, [&](uint64_t first, size_t n) {
    if (!queue.readBlocking(buffer.data(), n, kTimeoutNanos)) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!Intact(buffer[i], first + i)) return false;
    }
    return true;
  });
}

TEST(ExchangeTest, TwoProcessesEveryElementOnceInOrderIntact) {
  MQDescriptor desc = vodara::testing::MakeQueueDescriptor(sizeof(Element), kCapacity);
  // Watchdog: a hung reader ends the whole test binary, the writer as well.
  vodara::testing::PeerProcess writer(kWatchdogSeconds, [&] {
    ErasedMessageQueue queue(desc, false, sizeof(Element));
    return WriteAll(queue, kElements) == kElements;
  });
  ASSERT_TRUE(writer.started());

  ErasedMessageQueue queue(desc, false, sizeof(Element));
  const uint64_t read = ReadAll(queue, kElements);
  EXPECT_EQ(read, kElements) << "failed in the batch from element " << read;
  EXPECT_EQ(queue.availableToRead(), 0u);
  EXPECT_TRUE(writer.Join(/*kill=*/read != kElements));
}

// The same exchange between two threads of one process, so that the thread
// sanitizer sees the counters' release and acquire pairs.
TEST(ExchangeTest, TwoThreadsOnOneQueue) {
  constexpr uint64_t kThreadElements = 100'000;
  MQDescriptor desc = vodara::testing::MakeQueueDescriptor(sizeof(Element), kCapacity);
  ErasedMessageQueue queue(desc, false, sizeof(Element));
  alarm(kWatchdogSeconds);
  uint64_t written = 0;
  std::thread writer([&] { written = WriteAll(queue, kThreadElements); });
  EXPECT_EQ(ReadAll(queue, kThreadElements), kThreadElements);
  writer.join();
  alarm(0);
  EXPECT_EQ(written, kThreadElements);
}

}  // namespace
}  // namespace korvane
