// The service's callbacks, the writer slot and the dispatcher thread.
#include "writer_harness.h"

namespace korvane::vibrator_writer {
namespace {

TEST(WriterCallbacks, ErrorBeforeBuildIsRunAtBuild) {
  Harness h({.before_build = [](const auto& cb) { (void)cb->onError(); }});
  ASSERT_TRUE(h.writer);
  EXPECT_EQ(h.writer->state(), StreamState::kError);
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_EQ(h.events->events(), Cmds({"error"}));
  const Outcome started = h.writer->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Cannot start from ERROR state");
}

TEST(WriterCallbacks, CloseBeforeBuildMarksTheWriterClosed) {
  Harness h({.before_build = [](const auto& cb) { (void)cb->onClose(); }});
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_EQ(h.events->events(), Cmds({"close"}));
  const Outcome started = h.writer->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Cannot start a closed stream");
  // The service closed the stream itself: on_close leaves the control
  // session alone, and close() later does not close it either.
  h.writer->close();
  EXPECT_EQ(h.service.control_closes(), 0);
}

TEST(WriterCallbacks, ReadyCallbacksBeforeBuildAreIgnored) {
  Harness h({.service = {.async_mode = true},
             .fetch = {.windows = {1}, .endless = true},
             .before_build = [](const auto& cb) {
               (void)cb->onBurstReady();
               (void)cb->onCompleteReady();
             }});
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.service.WaitForCommands(2));
  h.service.SendBurstReady();  // one burst ready: exactly one more Burst
  ASSERT_TRUE(h.service.WaitForCommands(3));
  ASSERT_OK(h.writer->stop());
  EXPECT_EQ(h.service.Commands(), Cmds({"Start(true)", "Burst(true)", "Burst(true)", "Stop(true)"}));
}

TEST(WriterCallbacks, TwoErrorsRunTheErrorCallbackTwice) {
  logtest::LogCapture capture;
  Harness h;
  h.service.SendError();
  h.service.SendError();
  ASSERT_TRUE(h.events->WaitFor(2));
  EXPECT_EQ(h.events->events(), Cmds({"error", "error"}));
  EXPECT_TRUE(WaitLogged(capture, "HapticOutputStreamWriter: on_error called for vibrator 1", 2));
}

TEST(WriterCallbacks, ErrorDuringPlayEndsTheLoopWithOneEvent) {
  Harness h({.service = {.async_mode = true}, .fetch = {.windows = {1}, .endless = true}});
  h.service.Script(CommandTag::kBurst, {.withhold_callback = true, .error_after_reply = true}, 2);
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  h.writer->close();  // joins the loop
  EXPECT_EQ(h.events->events(), Cmds({"error"}));
  EXPECT_EQ(h.writer->state(), StreamState::kError);
}

TEST(WriterCallbacks, CloseFromTheServiceStopsWithoutStop) {
  Harness h({.fetch = {.windows = {1}, .endless = true}});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.service.WaitForCommands(2));
  h.service.SendClose();
  ASSERT_TRUE(h.events->WaitFor(1));
  EXPECT_EQ(h.events->events(), Cmds({"close"}));
  const auto commands = h.service.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "Stop(true)"), 0);
}

// Callbacks run on the dispatcher, never on the caller's or a binder thread.
TEST(WriterCallbacks, EventsRunOnTheDispatcherThread) {
  Harness h({.fetch = {.windows = {1}}});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  h.service.SendError();
  ASSERT_TRUE(h.events->WaitFor(2));
  const auto threads = h.events->threads();
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

// The completion callback may stop the writer: stop does not wait for the
// callback it runs in.
TEST(WriterCallbacks, CompletionCallbackStopsTheWriter) {
  std::shared_ptr<HapticOutputStreamWriter>* writer_ref = nullptr;
  auto stopped = std::make_shared<std::atomic<int>>(0);
  auto slot = std::make_shared<std::weak_ptr<HapticOutputStreamWriter>>();
  Harness h({.fetch = {.windows = {2, 1}}, .in_completion = [slot, stopped] {
               if (auto w = slot->lock()) *stopped = w->stop().ok() ? 1 : 2;
             }});
  (void)writer_ref;
  *slot = h.writer;
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));
  ASSERT_OK(h.writer->stop());  // waits for the running callback
  EXPECT_EQ(stopped->load(), 1);
  EXPECT_EQ(h.service.Commands(),
            Cmds({"Start(true)", "Burst(true)", "Complete(true)", "Stop(true)"}));
  EXPECT_EQ(h.writer->state(), StreamState::kStandby);
}

// A completion that a later start overtook carries a stale generation and
// is dropped.
TEST(WriterCallbacks, StaleCompletionIsDropped) {
  auto gate = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  std::shared_future<void> open = gate->get_future().share();
  Harness h({.fetch = {.windows = {1}}, .in_completion = [open, first] {
               if (first->exchange(false)) open.wait();  // hold the dispatcher
             }});
  ASSERT_OK(h.writer->start());
  ASSERT_TRUE(h.events->WaitFor(1));  // the first completion runs, held
  ASSERT_TRUE(WaitLoopEnded(*h.writer));
  logtest::LogCapture capture;
  ASSERT_OK(h.writer->start());  // second run: completes, event queued
  ASSERT_TRUE(WaitLogged(capture, "Stream completed for vibrator 1"));
  ASSERT_TRUE(WaitLoopEnded(*h.writer));
  h.fetch->set_script({.windows = {1}, .endless = true});
  ASSERT_OK(h.writer->start());  // third run: a new generation, never ends
  gate->set_value();
  h.service.SendError();  // an event behind the stale completion
  ASSERT_TRUE(h.events->WaitFor(2));
  EXPECT_EQ(h.events->events(), Cmds({"complete", "error"}));
}

TEST(WriterCallbacks, InterfaceVersionAndHash) {
  auto raw = HapticOutputStreamWriter::prepare(nullptr, nullptr);
  int32_t version = 0;
  ASSERT_TRUE(raw.callback_binder()->getInterfaceVersion(&version).is_ok());
  EXPECT_EQ(version, 4);
  std::string hash;
  ASSERT_TRUE(raw.callback_binder()->getInterfaceHash(&hash).is_ok());
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The callback object outlives the writer: its calls then find nothing.
TEST(WriterCallbacks, CallbacksAfterTheWriterIsGoneDoNothing) {
  Harness h;
  auto binder = h.service.OpenSession();  // keeps nothing of the writer
  (void)binder;
  h.writer.reset();
  h.service.SendError();
  h.service.SendClose();
  h.service.SendBurstReady();
  EXPECT_TRUE(h.events->events().empty());
}

}  // namespace
}  // namespace korvane::vibrator_writer
