// The stream session without the JVM, so that the sanitizers watch it: a
// stream over a ring, a fake vibrator manager of this process, and the
// listener channel read directly.
#include <gtest/gtest.h>
#include <korvane/binder_manager.h>
#include <korvane/binder_test.h>

#include <chrono>
#include <thread>

#include "haptic_output_stream.h"
#include "vibrator_chunking/testing/ring_script.h"
#include "vibrator_writer/testing/fake_vibrator_manager.h"

namespace korvane::hapticflow {
namespace {

using vibrator_chunking::RingMode;
using vibrator_chunking::testing::RingScript;
using vibrator_writer::CommandTag;
using vibrator_writer::testing::FakeManagerOptions;
using vibrator_writer::testing::FakeVibratorManager;
using vibrator_writer::testing::ReplyScript;
namespace vib = ::ifgen::korvane::hardware::vibrator;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KServiceManagerTest_reset();
    FakeManagerOptions options;
    options.service.play_packets = true;
    manager_ = std::make_shared<FakeVibratorManager>(options);
    local_ = vib::BnVibratorManager::make(manager_);
    KServiceManager_declareService(vibrator_writer::testing::kManagerServiceName);
    KServiceManager_addService(local_->as_binder().get(), vibrator_writer::testing::kManagerServiceName);
  }
  void TearDown() override { KServiceManagerTest_reset(); }

  // A stream over `ring` whose events arrive in `events_`.
  std::shared_ptr<HapticOutputStream> Stream(const RingScript& ring, RingMode mode) {
    auto [tx, rx] = vibrator_writer::MakeChannel<ListenerEvent>();
    events_ = std::move(rx);
    return std::make_shared<HapticOutputStream>(std::shared_ptr<ChunkingEngine>(ring.engine(mode)), tx, tx, tx);
  }
  // The next completion or error, as text ("complete", "error(3)").
  std::string NextOutcome() {
    while (std::optional<ListenerEvent> e = events_.Receive()) {
      if (e->kind == ListenerEvent::kComplete) return "complete";
      if (e->kind == ListenerEvent::kError) return "error(" + std::to_string(e->code) + ")";
    }
    return "channel closed";
  }

  std::shared_ptr<FakeVibratorManager> manager_;
  std::shared_ptr<vib::IVibratorManager> local_;
  ListenerReceiver events_;
};

RingScript Effect(int64_t ms) {
  RingScript ring(128);
  for (int64_t t = 0; t < ms; t += 20) ring.physical(t, (t / 20) % 2 ? 0.4f : 0.8f, 150.0f);
  ring.end_marker(ms);
  return ring;
}

TEST_F(SessionTest, PlaysToCompletionInBothModes) {
  for (bool async_mode : {false, true}) {
    RingScript ring = Effect(100);
    auto stream = Stream(ring, RingMode::kSeekable);
    ASSERT_TRUE(stream->open_hal_stream(1, async_mode));
    ASSERT_TRUE(stream->start().ok());
    EXPECT_EQ(NextOutcome(), "complete");
    const auto commands = manager_->latest()->Commands();
    EXPECT_EQ(commands.front(), "Start(true)");
    EXPECT_EQ(commands.back(), "Stop(true)");
    stream->close();
    EXPECT_EQ(manager_->latest()->control_closes(), 1);
  }
}

TEST_F(SessionTest, StopRampsDownAndReportsNothing) {
  RingScript ring = Effect(2000);
  auto stream = Stream(ring, RingMode::kSeekable);
  ASSERT_TRUE(stream->open_hal_stream(1, false));
  ASSERT_TRUE(stream->start().ok());
  ASSERT_TRUE(manager_->latest()->WaitForCommands(4));
  ASSERT_TRUE(stream->stop().ok());
  const auto packets = manager_->latest()->Packets();
  // The last packet handed out is the silent ramp-down point.
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back().amplitude(), 0.0f);
  EXPECT_EQ(manager_->latest()->Commands().back(), "Stop(true)");
  stream->close();
  stream.reset();  // the last senders go: the channel ends without an event
  EXPECT_EQ(NextOutcome(), "channel closed");
}

TEST_F(SessionTest, ServiceErrorIsReportedAndStartRefusedUntilReopened) {
  manager_->Script(CommandTag::kBurst, ReplyScript{.error_after_reply = true}, 2);
  RingScript ring = Effect(2000);
  auto stream = Stream(ring, RingMode::kSeekable);
  ASSERT_TRUE(stream->open_hal_stream(1, false));
  ASSERT_TRUE(stream->start().ok());
  EXPECT_EQ(NextOutcome(), "error(3)");
  const Outcome again = stream->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "Cannot start from ERROR state");
  stream->close();
}

// Two opens of one stream that overlap while plays complete: the writer an
// open replaces is destroyed outside the slot mutex, which its completion
// callback may be waiting for.
TEST_F(SessionTest, OverlappingOpensWhilePlayingNeverDeadlock) {
  RingScript ring = Effect(20);
  auto stream = Stream(ring, RingMode::kSeekable);
  std::thread drain([this] { while (events_.Receive()) {} });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([stream] {
      for (int i = 0; i < 20; ++i) {
        if (stream->open_hal_stream(1, false)) {
          stream->engine()->seek_to(0);
          (void)stream->start();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stream->close();
  stream.reset();
  drain.join();
}

}  // namespace
}  // namespace korvane::hapticflow
