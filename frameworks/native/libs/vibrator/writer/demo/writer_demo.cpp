// The showcase's haptic stream: a writer plays a short stream through the
// fake vibrator service in synchronous and asynchronous mode, and the
// service prints the commands it received with the packets that came with
// each. A second run stops in the middle, a third meets a failing service.
#include <stdio.h>

#include <condition_variable>
#include <mutex>

#include "vibrator_writer/haptic_output_stream_writer.h"
#include "vibrator_writer/testing/fake_haptic_service.h"

namespace {

using namespace korvane::vibrator_writer;  // NOLINT: the demo's subject

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  const char* what = nullptr;
  void Set(const char* w) {
    {
      std::lock_guard<std::mutex> lock(mu);
      what = w;
    }
    cv.notify_all();
  }
  const char* Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return what != nullptr; });
    return what != nullptr ? what : "nothing";
  }
};

void Play(const char* title, bool async_mode, size_t windows, bool stop_early,
          testing::ReplyScript burst_script = {}) {
  printf("%s\n", title);
  testing::FakeServiceOptions options;
  options.async_mode = async_mode;
  options.play_packets = true;
  testing::FakeHapticService service(options);
  service.Script(CommandTag::kBurst, burst_script, 2);
  auto done = std::make_shared<Done>();
  auto raw = HapticOutputStreamWriter::prepare([done] { done->Set("error callback"); }, nullptr);
  service.SetCallback(raw.callback_binder());
  vib::HapticOutputStreamSpec spec;
  spec.packetDataDurationMillis = 20;
  auto fetched = std::make_shared<size_t>(0);
  auto built = HapticOutputStreamWriterRaw::build(
      std::move(raw), 1, service.OpenSession(), spec,
      [fetched, windows, stop_early](int32_t ms, std::optional<size_t>, std::vector<HapticPacket>& out) {
        ++*fetched;
        // A window of two PWLE points that together last the window.
        out.push_back(HapticPacket::Pwle(0.8f, 160.0f, ms / 2));
        out.push_back(HapticPacket::Pwle(0.4f, 150.0f, ms - ms / 2));
        return !stop_early && *fetched >= windows;
      },
      [done] { done->Set("completion callback"); }, async_mode, std::nullopt);
  const Outcome started = built.writer->start();
  if (!started.ok()) printf("  start failed: %s\n", started.message().c_str());
  if (stop_early) {
    service.WaitForCommands(1 + windows);
  } else {
    printf("  the dispatcher ran the %s\n", done->Wait());
  }
  const Outcome stopped = built.writer->stop();
  printf("  stop: %s\n", stopped.ok() ? "ok" : stopped.message().c_str());
  const auto commands = service.Commands();
  const auto packets = service.PacketsPerCommand();
  printf("  the service received:\n");
  for (size_t i = 0; i < commands.size(); ++i) {
    printf("    %-15s %zu packets\n", commands[i].c_str(), packets[i]);
  }
  built.writer.reset();
  printf("  control session closed %d time(s)\n\n", service.control_closes());
}

}  // namespace

int main() {
  Play("A stream of 3 windows, synchronous mode (paced by the replies):", false, 3, false);
  Play("The same stream, asynchronous mode (paced by onBurstReady / onCompleteReady):", true, 3,
       false);
  Play("An endless stream, stopped once 4 windows were sent:", false, 4, true);
  testing::ReplyScript refuse;
  refuse.status = 7;
  Play("A service that refuses the second Burst with status 7:", false, 5, false, refuse);
  return 0;
}
