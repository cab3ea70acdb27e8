// Start, stop, close and the command/reply exchange against the fake service.
#include "writer_harness.h"

namespace korvane::vibrator_writer {
namespace {

// With no start before it there is no play to end, so the stop succeeds without an exchange and
// the state stays Standby.
TEST(WriterProtocol, StopOnAFreshWriterSendsNothing) {
  Harness h;
  ASSERT_TRUE(h.writer);
  EXPECT_OK(h.writer->stop());
  EXPECT_EQ(h.writer->state(), StreamState::kStandby);
  EXPECT_TRUE(h.service.Commands().empty());
}

// A Start answered wrongly leaves the writer in Error, which it never leaves.
TEST(WriterProtocol, StartReplyFaults) {
  const struct {
    ReplyScript script;
    const char* message;
  } cases[] = {
      {{.tag = 0}, "Unexpected reply type"},
      {{.tag = 7}, "Timeout waiting for reply to Start(true)"},
      {{.status = -5}, "HAL returned error status: -5"},
      {{.state = kHalActive}, "Unexpected HAL state"},
  };
  for (const auto& c : cases) {
    // The capture is made before the harness so that lines logged during start are caught. Each
    // case needs its own harness because the first fault spoils the writer for good.
    logtest::LogCapture capture;
    Harness h;
    h.service.Script(CommandTag::kStart, c.script);
    const Outcome started = h.writer->start();
    ASSERT_FALSE(started.ok()) << c.message;
    EXPECT_EQ(started.message(), c.message);
    EXPECT_EQ(h.writer->state(), StreamState::kError);
    const Outcome again = h.writer->start();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "Cannot start from ERROR state");
    const Outcome stopped = h.writer->stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.message(), "Cannot stop from ERROR state");
    // The second start and the stop are refused inside the writer: the list still holds just the
    // first Start.
    EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)"}));
    // A reply with status 0 but the wrong state logs the state it found; the other three cases log
    // the outcome's message behind a "Start failed" prefix.
    if (c.script.state) {
      EXPECT_TRUE(Logged(capture, "HAL reported unexpected state r#ACTIVE after start"));
    } else {
      EXPECT_TRUE(Logged(capture, std::string("HapticOutputStreamWriter: Start failed: ") + c.message));
    }
  }
}

TEST(WriterProtocol, StopAnsweredWithAnotherStateThanStandby) {
  // The endless fetch keeps the play from finishing by itself, so the stop meets a running stream
  // and a Stop is really exchanged.
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  h.service.Script(CommandTag::kStop, {.state = kHalIdle});
  ASSERT_OK(h.writer->start());
  const Outcome stopped = h.writer->stop();
  ASSERT_FALSE(stopped.ok());
  // The status here is 0 and the stop still fails: an OK status is not enough, the reply must also
  // carry Standby.
  EXPECT_EQ(stopped.message(), "HAL returned error status 0 on Stop (currentState: r#IDLE)");
  EXPECT_EQ(h.writer->state(), StreamState::kError);
}

TEST(WriterProtocol, StopReplyWithErrorStatus) {
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  // A positive status counts as an error just as the -5 of the Start case does, and the message
  // then names the status alone.
  h.service.Script(CommandTag::kStop, {.status = 3});
  ASSERT_OK(h.writer->start());
  const Outcome stopped = h.writer->stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "HAL returned error status: 3");
  EXPECT_EQ(h.writer->state(), StreamState::kError);
}

// Starting while the loop still runs is an invalid transition.
TEST(WriterProtocol, StartTwiceWhileTheLoopRuns) {
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}, .endless = true}});
  // Without its callback the first Burst stays unanswered, which holds the loop thread in place
  // and makes thread_running=true certain when the second start comes.
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.service.WaitForCommands(2));  // Start, Burst: the loop now waits
  const Outcome again = h.writer->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "Invalid transition from Active (thread_running=true)");
  // The refused start is not harmless to the running play: it moves the writer from Active to
  // Error.
  EXPECT_EQ(h.writer->state(), StreamState::kError);
}

// After a completed stream the writer is Idle: a new start sends nothing and
// plays again.
TEST(WriterProtocol, RestartAfterCompletionSendsNoStart) {
  Harness h({.fetch = {.windows = {2, 1}}});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  // The completion event alone does not prove that the loop thread has ended, and a start while it
  // still runs is refused, so the test waits for both.
  ASSERT_TRUE(WaitLoopEnded(*h.writer));
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(2));
  EXPECT_EQ(h.service.Commands(),
            Cmds({"Start(true)", "Burst(true)", "Complete(true)", "Burst(true)", "Complete(true)"}));
  EXPECT_EQ(h.events->events(), Cmds({"complete", "complete"}));
}

TEST(WriterProtocol, CloseNeverSendsStopAndClosesTheControlOnce) {
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  ASSERT_OK(h.writer->start());
  // Start and the first Burst have arrived by now, so the close interrupts a play that is under
  // way.
  ASSERT_TRUE(h.service.WaitForCommands(2));
  h.writer->close();
  h.writer->close();
  EXPECT_EQ(h.service.control_closes(), 1);
  const auto commands = h.service.Commands();
  // Stops are counted instead of comparing the whole list, because the number of Bursts sent
  // before the close depends on timing.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "Stop(true)"), 0);
  const Outcome started = h.writer->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Cannot start a closed stream");
  h.writer.reset();  // destruction closes again, but not the control
  EXPECT_EQ(h.service.control_closes(), 1);
}

TEST(WriterProtocol, DestructionClosesTheControl) {
  Harness h;
  h.writer.reset();
  EXPECT_EQ(h.service.control_closes(), 1);
}

TEST(WriterProtocol, FailedControlCloseIsOnlyLogged) {
  logtest::LogCapture capture;
  Harness h({.service = {.control_close_error = 4}});
  // close() returns nothing, so the error the control gives back can be seen in the log alone. The
  // close still counts as made.
  h.writer->close();
  EXPECT_EQ(h.service.control_closes(), 1);
  EXPECT_TRUE(Logged(capture, "vibrator_v5_writer::stream: Error closing haptic stream control in Safe: "));
}

// A peer that declares other element sizes is refused at build.
TEST(WriterProtocol, BuildRefusesPeerChosenElementSizes) {
  const struct {
    int32_t command, reply, data;
    const char* error;
  } cases[] = {
      {36, 36, 72, "The data queue has 72-byte elements where 68 are exchanged"},
      {40, 36, 68, "The command queue has 40-byte elements where 36 are exchanged"},
      {36, 4, 68, "The reply queue has 4-byte elements where 36 are exchanged"},
  };
  // Each row changes one size away from the accepted 36, 36 and 68, so the error must name exactly
  // that queue.
  for (const auto& c : cases) {
    Harness h({.service = {.command_quantum = c.command, .reply_quantum = c.reply, .data_quantum = c.data}});
    EXPECT_FALSE(h.writer);
    EXPECT_EQ(h.build_error, c.error);
    EXPECT_EQ(h.service.control_closes(), 1);  // the refused session is ended
  }
}

// The reply queue is never drained: a late reply answers the next exchange.
TEST(WriterProtocol, ZeroReplyTimeoutIsOneNanosecondAndLateRepliesStay) {
  // The exchange is driven on bare queues, without a writer or its loop, so that the only commands
  // are the two sent here and the late reply can be placed by hand.
  FakeHapticService service;
  service.Script(CommandTag::kStop, {.withhold_reply = true});
  const vib::HapticOutputStreamSession session = service.OpenSession();
  WriterShared shared(OpenSessionQueue(session.commandQueue, kCommandSize),
                      OpenSessionQueue(session.replyQueue, kReplySize),
                      OpenSessionQueue(session.dataQueue, kDataSize));
  // The lock stays held over both exchanges, since send_cmd_locked leaves the locking to its
  // caller.
  std::lock_guard<std::mutex> lock(shared.mu);
  // "No limit" would wait here for ever.
  const CommandResult stop = send_cmd_locked(
      shared.op, HapticStreamCommand::WithFlag(CommandTag::kStop, true), Duration{});
  EXPECT_EQ(stop.error, "Timeout waiting for reply to Stop(true)");
  // The fake must have taken the Stop, and so withheld its own reply, before the late one is
  // pushed in its place.
  ASSERT_TRUE(service.WaitForCommands(1));
  HapticStreamReply late;
  late.tag = 1;
  late.current_state = kHalStandby;
  service.PushReply(late);
  // The reply pushed before this Start is first in the queue and is taken as its answer, which is
  // why Standby comes back from a Start that the script gave no reply of its own.
  const CommandResult start = send_cmd_locked(
      shared.op, HapticStreamCommand::WithFlag(CommandTag::kStart, true), Duration::FromMillis(300));
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(*start.current_state, kHalStandby);
}

}  // namespace
}  // namespace korvane::vibrator_writer
