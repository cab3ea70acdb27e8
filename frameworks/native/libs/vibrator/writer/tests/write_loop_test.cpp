// The write loop against the fake service: command sequences, pacing, exits
// and the wait limits.
#include "writer_harness.h"

namespace korvane::vibrator_writer {
namespace {

// Play to the end: Start, a Burst per window, Complete, and Stop from the
// completion callback's side.
TEST(WriteLoop, PlaysToTheEndInBothModes) {
  for (bool async_mode : {false, true}) {
    SCOPED_TRACE(async_mode ? "async" : "sync");
    Harness h({.service = {.async_mode = async_mode}, .fetch = {.windows = {2, 3, 1}}});
    ASSERT_OK(h.writer->start());
    ASSERT_TRUE(h.events->WaitFor(1));
    // Playing to the end leaves the writer Idle, not Standby: the service has had Complete but no
    // Stop yet. The stop() below sends it and brings the writer to Standby.
    EXPECT_EQ(h.writer->state(), StreamState::kIdle);
    ASSERT_OK(h.writer->stop());
    EXPECT_EQ(h.writer->state(), StreamState::kStandby);
    EXPECT_EQ(h.service.Commands(),
              Cmds({"Start(true)", "Burst(true)", "Burst(true)", "Complete(true)", "Stop(true)"}));
    // Packets seen with each command, in the order above. The last window (1 packet) travels with
    // Complete, so three windows give two Bursts, and 2 + 3 + 1 makes the 6 packets checked next.
    EXPECT_EQ(h.service.PacketsPerCommand(), (std::vector<size_t>{0, 2, 3, 1, 0}));
    EXPECT_EQ(h.service.Packets().size(), 6u);
    EXPECT_EQ(h.events->events(), Cmds({"complete"}));
  }
}

TEST(WriteLoop, StopInTheMiddle) {
  for (bool async_mode : {false, true}) {
    SCOPED_TRACE(async_mode ? "async" : "sync");
    Harness h({.service = {.async_mode = async_mode}, .fetch = {.windows = {2}, .endless = true}});
    ASSERT_OK(h.writer->start());
    // Four commands are Start and at least three Bursts, so the loop is well under way. How many
    // more follow before stop() takes effect depends on timing, so the checks below fix only the
    // first and last command and require everything between to be a Burst.
    ASSERT_TRUE(h.service.WaitForCommands(4));
    ASSERT_OK(h.writer->stop());
    const auto commands = h.service.Commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands.front(), "Start(true)");
    EXPECT_EQ(commands.back(), "Stop(true)");
    for (size_t i = 1; i + 1 < commands.size(); ++i) EXPECT_EQ(commands[i], "Burst(true)") << i;
    EXPECT_EQ(h.writer->state(), StreamState::kStandby);
    // A stop asked for by the caller is not a completion, so no event may be reported.
    EXPECT_TRUE(h.events->events().empty());
  }
}

// The first window is the last: only Complete is sent.
TEST(WriteLoop, EndOfStreamWithTheFirstWindow) {
  for (bool async_mode : {false, true}) {
    SCOPED_TRACE(async_mode ? "async" : "sync");
    Harness h({.service = {.async_mode = async_mode}, .fetch = {.windows = {1}}});
    ASSERT_OK(h.writer->start());
    ASSERT_TRUE(h.events->WaitFor(1));
    EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Complete(true)"}));
    EXPECT_EQ(h.writer->state(), StreamState::kIdle);
  }
}

// Asynchronous mode, Complete answered IDLE: completes at once, without
// waiting for onCompleteReady.
TEST(WriteLoop, AsyncCompleteAnsweredIdleCompletesAtOnce) {
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}}});
  // With the callback withheld, a loop that waited for onCompleteReady would time out and report
  // "error" instead. The "complete" event thus proves that the IDLE reply alone was enough.
  h.service.Script(CommandTag::kComplete, {.state = kHalIdle, .withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_EQ(h.events->events(), Cmds({"complete"}));
}

TEST(WriteLoop, StandbyReplyEndsTheLoopQuietly) {
  logtest::LogCapture capture;
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  // The 2 makes the second Burst the first one answered STANDBY. By then one Burst has succeeded
  // and the writer is Active, which sets this case apart from the next test, where the very first
  // Burst gets that answer.
  h.service.Script(CommandTag::kBurst, {.state = kHalStandby}, 2);
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(WaitLoopEnded(*h.writer));
  EXPECT_TRUE(Logged(capture, "Received STANDBY or stopped, exiting loop"));
  // The writer stays Active, so a new start is refused.
  const Outcome again = h.writer->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "Invalid transition from Active (thread_running=false)");
  EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Burst(true)", "Burst(true)"}));
  EXPECT_TRUE(h.events->events().empty());
}

// The loop ends before any Burst has succeeded, so the writer is still Idle and can be started
// again, unlike after a STANDBY reply later in the stream.
TEST(WriteLoop, StandbyReplyToTheFirstBurstLeavesTheWriterIdle) {
  logtest::LogCapture capture;
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  h.service.Script(CommandTag::kBurst, {.state = kHalStandby});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(WaitLoopEnded(*h.writer));
  EXPECT_EQ(h.writer->state(), StreamState::kIdle);
  ASSERT_OK(h.writer->start());  // Idle: no Start, a new loop
  // The scripted answer holds for the second loop's Burst as well, so each loop exits after one
  // Burst. That gives two exit lines and two Bursts, but a single Start.
  ASSERT_TRUE(WaitLogged(capture, "Exiting write loop for vibrator 1", 2));
  EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Burst(true)", "Burst(true)"}));
}

// A complete-ready that arrives while the loop waits for burst-ready ends the loop, yet is not
// treated as the end of the stream: the state stays Active and no completion is logged or
// delivered.
TEST(WriteLoop, CompleteReadyDuringTheBurstWaitEndsWithoutEvent) {
  logtest::LogCapture capture;
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}, .endless = true}});
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.service.WaitForCommands(2));
  ASSERT_TRUE(WaitLogged(capture, "sending Burst"));
  h.service.SendCompleteReady();
  // The exit line is awaited first, because the checks for missing lines and events below mean
  // little while the loop may still be running.
  ASSERT_TRUE(WaitLogged(capture, "Exiting write loop for vibrator 1"));
  EXPECT_EQ(h.writer->state(), StreamState::kActive);
  EXPECT_FALSE(Logged(capture, "Stream completed"));
  EXPECT_TRUE(h.events->events().empty());
  EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Burst(true)"}));
}

// The service never sends onBurstReady, so the loop is held in its wait when stop() comes. The
// stop must end that wait without an error event, and Stop must follow the single Burst.
TEST(WriteLoop, StopDuringTheAsyncBurstWait) {
  logtest::LogCapture capture;
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}, .endless = true}});
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.service.WaitForCommands(2));
  ASSERT_OK(h.writer->stop());
  EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Burst(true)", "Stop(true)"}));
  EXPECT_FALSE(Logged(capture, "total_packets_duration"));
  EXPECT_TRUE(h.events->events().empty());
}

// Loop failures: the line, the Error state and one error event each.
TEST(WriteLoop, FailuresReportOneErrorEvent) {
  // Rows with kReserved pair it with a default ReplyScript, so the service answers normally and
  // the fault lies in the fetched window. The refused Burst needs two windows, since a lone window
  // would be sent as Complete and the script would never apply.
  const struct {
    const char* what;
    FetchScript fetch;
    FakeServiceOptions service;
    CommandTag scripted;
    ReplyScript script;
    const char* line;
  } cases[] = {
      {"no packet", {.windows = {0}}, {}, CommandTag::kReserved, {},
       "Fetched 0 packets from callback for vibrator 1"},
      {"over the limit", {.windows = {3}}, {.data_capacity = 2}, CommandTag::kReserved, {},
       "Callback returned 3 packets exceeding max_packets 2 for vibrator 1"},
      {"Burst refused", {.windows = {1, 1}}, {}, CommandTag::kBurst, {.status = 9},
       "Command Burst(true) failed in loop_write: HAL returned error status: 9"},
      {"Complete answered with tag 0", {.windows = {1}}, {}, CommandTag::kComplete, {.tag = 0},
       "Command Complete(true) failed in loop_write: Unexpected reply type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logtest::LogCapture capture;
    Harness h({.service = c.service, .fetch = c.fetch});
    h.service.Script(c.scripted, c.script);
    // start() succeeds in every row, even when the first window is bad: the failure happens in the
    // loop and reaches the caller only through the error event.
    ASSERT_OK(h.writer->start());
    ASSERT_TRUE(h.events->WaitFor(1));
    EXPECT_EQ(h.events->events(), Cmds({"error"}));
    EXPECT_EQ(h.writer->state(), StreamState::kError);
    EXPECT_TRUE(Logged(capture, c.line));
  }
}

TEST(WriteLoop, FullDataQueueFailsTheWrite) {
  logtest::LogCapture capture;
  // The service reads no data: the second window finds one free slot.
  Harness h({.service = {.data_capacity = 4, .drain_data = false}, .fetch = {.windows = {3, 3}}});
  ASSERT_OK(h.writer->start());
  // The first window fills 3 of the 4 slots and the second needs 3 more. The expected line is the
  // write's, not the "exceeding max_packets" one, so the limit in force is not lowered to the one
  // slot left.
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_TRUE(Logged(capture, "Failed to write packet to Data FMQ!"));
  EXPECT_EQ(h.events->events(), Cmds({"error"}));
}

// The limit handed to the fetch callback is the number of free slots: 16 - 10 = 6. A full queue
// would give 0, which is raised to 1, and a data queue without an event flag gives no limit at
// all.
TEST(WriteLoop, PacketLimitFollowsTheDataQueue) {
  const struct {
    FakeServiceOptions service;
    size_t filled;
    std::optional<size_t> limit;
  } cases[] = {
      {{.data_capacity = 16}, 0, 16},
      {{.data_capacity = 16}, 10, 6},
      {{.data_capacity = 4}, 4, 1},  // no free slot still allows one
      {{.data_capacity = 16, .data_event_flag = false}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    logtest::LogCapture capture;
    // The harness is not used because the queue must be filled before the writer is built. The
    // service is declared before `built`, so the writer is destroyed first and closes while the
    // service still exists.
    FakeHapticService service(c.service);
    if (c.filled > 0) service.FillData(c.filled);
    auto log = std::make_shared<FetchLog>(FetchScript{});
    vib::HapticOutputStreamSpec spec;
    spec.packetDataDurationMillis = 20;
    auto built = HapticOutputStreamWriterRaw::build(
        HapticOutputStreamWriter::prepare(nullptr, nullptr), 1, service.OpenSession(), spec,
        [log](int32_t ms, std::optional<size_t> max, std::vector<HapticPacket>& out) {
          return log->Fetch(ms, max, out);
        },
        nullptr, false, std::nullopt);
    ASSERT_OK(built.writer->start());
    // The test needs the loop to get only as far as the fetch, which records the limit. What
    // becomes of the window afterwards is not checked.
    ASSERT_TRUE(WaitLogged(capture, "fetched 1 packets"));
    EXPECT_EQ(log->max_packets(), c.limit);
  }
}

// The wait limits, each at least its nominal time and well under twice it.
class WaitLimit : public ::testing::Test {
 protected:
  // The lower bound catches a wait that gives up early, the upper one a wait that is too long
  // while leaving room for scheduling. For 300 ms the accepted range is 300 up to, but not
  // including, 600.
  void ExpectWithin(double elapsed_ms, double nominal_ms) {
    EXPECT_GE(elapsed_ms, nominal_ms);
    EXPECT_LT(elapsed_ms, 2 * nominal_ms);
  }
};

TEST_F(WaitLimit, StartReplyIsAwaited300Ms) {
  Harness h;
  h.service.Script(CommandTag::kStart, {.withhold_reply = true});
  const auto t0 = Clock::now();
  // The Start reply is awaited inside start() itself, on the caller's thread. The time around the
  // call therefore measures the wait, and the timeout comes back in the Outcome.
  const Outcome started = h.writer->start();
  ExpectWithin(MillisSince(t0), 300);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Timeout waiting for reply to Start(true)");
}

// Synchronous mode: three 20 ms points play 60 ms; the reply is awaited
// 560 ms.
TEST_F(WaitLimit, SyncBurstReplyIsAwaitedThePlayingTimePlus500Ms) {
  logtest::LogCapture capture;
  // The second window is there so that the first is sent as a Burst, the command whose reply is
  // withheld; alone it would go out with Complete.
  Harness h({.fetch = {.windows = {3, 1}}});
  h.service.Script(CommandTag::kBurst, {.withhold_reply = true});
  const auto t0 = Clock::now();  // the wait is part of what follows
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  ExpectWithin(MillisSince(t0), 560);
  EXPECT_TRUE(Logged(capture,
                     "Command Burst(true) failed in loop_write: Timeout waiting for reply to Burst(true)"));
}

// Asynchronous mode: the reply wait is 300 ms whatever the window plays.
TEST_F(WaitLimit, AsyncReplyIsAwaited300Ms) {
  logtest::LogCapture capture;
  // One packet plays 5000 ms, so a wait that added the playing time would last over five seconds
  // and break the 600 ms upper bound. The short window of the synchronous test could not tell the
  // two rules apart so clearly.
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1, 1}, .packet_ms = 5000}});
  h.service.Script(CommandTag::kBurst, {.withhold_reply = true});
  const auto t0 = Clock::now();
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  ExpectWithin(MillisSince(t0), 300);
}

TEST_F(WaitLimit, BurstReadyIsAwaitedThePlayingTimePlus500Ms) {
  logtest::LogCapture capture;
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {2, 1}}});
  // The Burst itself is answered; only the callback is missing, so the reply limit plays no part.
  // Two 20 ms points give 40 + 500 = 540 ms.
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true});
  const auto t0 = Clock::now();
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  ExpectWithin(MillisSince(t0), 540);
  EXPECT_TRUE(Logged(capture, "Timeout waiting for onBurstReady for vibrator 1"));
  EXPECT_EQ(h.writer->state(), StreamState::kError);
}

TEST(WriteLoop, CompleteReadyWithheldFailsTheStream) {
  logtest::LogCapture capture;
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}, .packet_ms = 1}});
  // The Complete reply arrives but is not scripted as IDLE, so the loop has to wait for
  // onCompleteReady. When that never comes the stream fails: the one event is "error", and no
  // "complete" is delivered although the last window was sent.
  h.service.Script(CommandTag::kComplete, {.withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_EQ(h.events->events(), Cmds({"error"}));
  EXPECT_TRUE(Logged(capture, "Timeout waiting for onCompleteReady for vibrator 1"));
}

}  // namespace
}  // namespace korvane::vibrator_writer
