// Many blocking command/reply round trips and blocking streams, with each
// side pausing for random times before it answers: none, about as long as a
// blocking call polls before it sleeps, or long enough that the other side
// sleeps. A wake-up lost anywhere between polling, going to sleep and being
// woken leaves a call waiting until its (long) time-out, and the call fails.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fmq/ErasedMessageQueue.h"
#include "peer_process.h"
#include "queue_builder.h"

namespace korvane {
namespace {

using vodara::testing::MakeQueueDescriptor;

// Only bounds the run should a wake-up get lost; never reached otherwise.
constexpr int64_t kTimeoutNanos = 10'000'000'000;
constexpr unsigned kWatchdogSeconds = 120;
constexpr uint64_t kStop = 0;

int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A pause before answering, drawn from `rng`: mostly none or a few
// microseconds of work (the peer finds the answer while it polls, or just
// after it gave up), sometimes a yield or a sleep (the peer sleeps first).
void Think(std::mt19937& rng) {
  const uint32_t draw = rng() % 16;
  if (draw < 6) return;
  if (draw < 12) {
    const int64_t until = MonotonicNanos() + static_cast<int64_t>(rng() % 6000);
    while (MonotonicNanos() < until) {
    }
    return;
  }
  if (draw < 14) {
    std::this_thread::yield();
    return;
  }
  usleep(20 + rng() % 100);
}

// The two queues of an exchange, as one side opens them.
struct Channel {
  Channel(const MQDescriptor& commands, const MQDescriptor& replies)
      : commands(commands, false, sizeof(uint64_t)), replies(replies, false, sizeof(uint64_t)) {}
  ErasedMessageQueue commands;
  ErasedMessageQueue replies;
};

// Answers each command c with c + 1 until the stop command; true when every
// call succeeded.
bool Echo(Channel& channel, uint32_t seed) {
  std::mt19937 rng(seed);
  for (;;) {
    uint64_t command = kStop;
    if (!channel.commands.readBlocking(&command, 1, kTimeoutNanos)) return false;
    if (command == kStop) return true;
    Think(rng);
    const uint64_t reply = command + 1;
    if (!channel.replies.writeBlocking(&reply, 1, kTimeoutNanos)) return false;
  }
}

// Sends `rounds` commands, each waiting for its reply; returns the number of
// round trips answered correctly before the first failure, then stops the
// echo side.
uint64_t Request(Channel& channel, uint64_t rounds, uint32_t seed) {
  std::mt19937 rng(seed);
  uint64_t done = 0;
  for (; done < rounds; ++done) {
    const uint64_t command = done * 2 + 1;
    uint64_t reply = 0;
    if (!channel.commands.writeBlocking(&command, 1, kTimeoutNanos) ||
        !channel.replies.readBlocking(&reply, 1, kTimeoutNanos) || reply != command + 1) {
      break;
    }
    Think(rng);
  }
  const uint64_t stop = kStop;
  channel.commands.writeBlocking(&stop, 1, kTimeoutNanos);
  return done;
}

// An echo side on its own thread, over queue objects it shares with the
// requesting thread.
class EchoThread {
 public:
  EchoThread(Channel& channel, uint32_t seed)
      : thread_([this, &channel, seed] { echoed_ = Echo(channel, seed); }) {}
  // Whether every call of the echo side succeeded.
  bool Join() {
    thread_.join();
    return echoed_;
  }

 private:
  bool echoed_ = false;
  std::thread thread_;
};

class RoundTripStressTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm(kWatchdogSeconds); }
  void TearDown() override { alarm(0); }

  const MQDescriptor commands_ = MakeQueueDescriptor(sizeof(uint64_t), 4);
  const MQDescriptor replies_ = MakeQueueDescriptor(sizeof(uint64_t), 4);
};

TEST_F(RoundTripStressTest, TwoThreadsEveryRoundTripAnswered) {
  constexpr uint64_t kRounds = 20'000;
  // One set of queue objects for both threads, so that the thread sanitizer
  // sees every access to the ring, the counters and the event-flag word.
  Channel channel(commands_, replies_);
  EchoThread echo(channel, 7);
  EXPECT_EQ(Request(channel, kRounds, 11), kRounds);
  EXPECT_TRUE(echo.Join());
}

TEST_F(RoundTripStressTest, TwoProcessesEveryRoundTripAnswered) {
  constexpr uint64_t kRounds = 20'000;
  vodara::testing::PeerProcess echo(kWatchdogSeconds, [&] {
    Channel channel(commands_, replies_);
    return Echo(channel, 13);
  });
  ASSERT_TRUE(echo.started());
  Channel channel(commands_, replies_);
  const uint64_t done = Request(channel, kRounds, 17);
  EXPECT_EQ(done, kRounds) << "round trip " << done << " failed";
  EXPECT_TRUE(echo.Join(/*kill=*/done != kRounds));
}

// A stream through a ring of three elements in batches of one or two (a
// larger pair could wait on each other for good: all-or-nothing transfers of
// r and w elements need r + w <= capacity + 1), so that the writer waits for
// room (read notifications) as often as the reader waits for data (write
// notifications), each at random moments.
TEST_F(RoundTripStressTest, TinyRingStreamWaitsOnBothBits) {
  constexpr uint64_t kElements = 60'000;
  constexpr size_t kCapacity = 3;
  constexpr size_t kMaxBatch = 2;
  const MQDescriptor desc = MakeQueueDescriptor(sizeof(uint64_t), kCapacity);
  ErasedMessageQueue queue(desc, false, sizeof(uint64_t));
  uint64_t written = 0;
  std::thread writer([&] {
    std::mt19937 rng(19);
    uint64_t batch[kMaxBatch];
    while (written < kElements) {
      const size_t n = std::min<uint64_t>(1 + rng() % kMaxBatch, kElements - written);
      for (size_t i = 0; i < n; ++i) batch[i] = written + i;
      if (!queue.writeBlocking(batch, n, kTimeoutNanos)) return;
      written += n;
      if (rng() % 4 == 0) Think(rng);
    }
  });
  std::mt19937 rng(23);
  uint64_t read = 0;
  uint64_t batch[kMaxBatch];
  bool inOrder = true;
  while (read < kElements && inOrder) {
    const size_t n = std::min<uint64_t>(1 + rng() % kMaxBatch, kElements - read);
    if (!queue.readBlocking(batch, n, kTimeoutNanos)) break;
    for (size_t i = 0; i < n; ++i) inOrder = inOrder && batch[i] == read + i;
    read += n;
    if (rng() % 4 == 0) Think(rng);
  }
  writer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(read, kElements);
  EXPECT_EQ(written, kElements);
}

// A call that ran out of time makes the next one go to sleep at once; the
// exchange after it must still be answered, whether the answer comes early
// or late.
TEST_F(RoundTripStressTest, RoundTripsAfterTimeOutsAreAnswered) {
  Channel channel(commands_, replies_);
  EchoThread echo(channel, 29);
  std::mt19937 rng(31);
  uint64_t round = 0;
  for (; round < 200; ++round) {
    uint64_t reply = 0;
    // Nothing is on its way: this read runs out of time.
    if (channel.replies.readBlocking(&reply, 1, 50'000)) break;
    const uint64_t command = round * 2 + 1;
    if (!channel.commands.writeBlocking(&command, 1, kTimeoutNanos)) break;
    Think(rng);
    if (!channel.replies.readBlocking(&reply, 1, kTimeoutNanos) || reply != command + 1) break;
  }
  EXPECT_EQ(round, 200u) << "round " << round << " failed";
  const uint64_t stop = kStop;
  EXPECT_TRUE(channel.commands.writeBlocking(&stop, 1, kTimeoutNanos));
  EXPECT_TRUE(echo.Join());
}

}  // namespace
}  // namespace korvane
