// The writer's speed against yardsticks measured in the same run:
//   * one command/reply exchange (send_cmd_locked against the fake service,
//     which answers at once from its own thread) against a raw futex
//     ping-pong between two threads;
//   * the write loop's own work per data element (the window's playing
//     time, the element buffer and the one blocking write; no pacing wait,
//     no rendering) against a plain queue write of the same 68-byte
//     elements. Both empty the ring after each window the same way.
// The ratios are printed after the table.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "korvane-bench/futex_ping_pong.h"
#include "korvane-bench/ratio_reporter.h"
#include "queue_builder.h"
#include "vibrator_writer/haptic_output_stream_writer.h"
#include "vibrator_writer/testing/fake_haptic_service.h"

namespace {

using namespace korvane::vibrator_writer;  // NOLINT: the subject of this file
using korvane::vodara::testing::MakeQueueDescriptor;
using korvane::vodara::testing::OpenQueue;
using korvane::bench::AwaitChange;
using korvane::bench::Post;

void BM_CommandExchange(benchmark::State& state) {
  testing::FakeHapticService service({.record = false, .drain_data = false});
  const vib::HapticOutputStreamSession session = service.OpenSession();
  WriterShared shared(OpenSessionQueue(session.commandQueue, kCommandSize),
                      OpenSessionQueue(session.replyQueue, kReplySize),
                      OpenSessionQueue(session.dataQueue, kDataSize));
  const HapticStreamCommand burst = HapticStreamCommand::WithFlag(CommandTag::kBurst, true);
  std::lock_guard<std::mutex> lock(shared.mu);
  for (auto _ : state) {
    const CommandResult reply = send_cmd_locked(shared.op, burst, Duration::FromMillis(300));
    if (!reply.ok()) {
      state.SkipWithError(reply.error.c_str());
      break;
    }
  }
}

// The yardstick: one word per direction (shared futexes, as the queues'
// event flags), a store and a wake per message, a wait per answer.
void BM_FutexPingPongThreads(benchmark::State& state) {
  alignas(64) std::atomic<uint32_t> ping{0};
  alignas(64) std::atomic<uint32_t> pong{0};
  std::thread peer([&] {
    for (uint32_t last = 0;;) {
      last = AwaitChange(&ping, last);
      if (last == UINT32_MAX) return;
      Post(&pong, last);
    }
  });
  uint32_t n = 0;
  for (auto _ : state) {
    Post(&ping, ++n);
    AwaitChange(&pong, n - 1);
  }
  Post(&ping, UINT32_MAX);
  peer.join();
}

// A data queue and its reader in this thread; the reader empties the ring
// after each window so that every write finds room.
struct DataQueue {
  explicit DataQueue(size_t capacity)
      : desc(MakeQueueDescriptor(kDataSize, capacity)),
        writer(desc, /*resetPointers=*/true, kDataSize),
        reader(OpenQueue(desc)) {}
  MQDescriptor desc;
  ErasedMessageQueue writer;
  std::unique_ptr<korvane::MessageQueueBase> reader;
};

std::vector<HapticPacket> Window(size_t count) {
  std::vector<HapticPacket> packets;
  for (size_t i = 0; i < count; ++i) packets.push_back(HapticPacket::Pwle(0.5f, 150.0f, 2));
  return packets;
}

void BM_LoopWindowWork(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  DataQueue queue(count);
  const std::vector<HapticPacket> rendered = Window(count);
  std::vector<HapticStreamData> drained(count);
  for (auto _ : state) {
    // The fetch callback's rendering is not the loop's: the window is given.
    const DataWindow elements(rendered, std::nullopt);
    benchmark::DoNotOptimize(elements.playing_time());
    if (!elements.WriteTo(queue.writer) || !queue.reader->read(drained.data(), count)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_QueuePlainWrite(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  DataQueue queue(count);
  std::vector<HapticStreamData> elements(count);
  for (auto& e : elements) e.packet = HapticPacket::Pwle(0.5f, 150.0f, 2);
  std::vector<HapticStreamData> drained(count);
  for (auto _ : state) {
    if (!queue.writer.writeBlocking(elements.data(), count, 10'000'000) ||
        !queue.reader->read(drained.data(), count)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

BENCHMARK(BM_CommandExchange)->UseRealTime();
BENCHMARK(BM_FutexPingPongThreads)->UseRealTime();
BENCHMARK(BM_LoopWindowWork)->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_QueuePlainWrite)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nTime ratios (goals: exchange at most 2x, per element at most 1.5x):\n");
  reporter.PrintRatio("command/reply exchange vs futex ping-pong", "BM_CommandExchange/real_time",
                      "BM_FutexPingPongThreads/real_time", korvane::bench::Goal::AtMost(2.0));
  for (const char* n : {"1", "16", "64"}) {
    reporter.PrintRatio(std::string("loop work per element vs plain write, window ") + n,
                        std::string("BM_LoopWindowWork/") + n,
                        std::string("BM_QueuePlainWrite/") + n, korvane::bench::Goal::AtMost(1.5));
  }
  benchmark::Shutdown();
  return 0;
}
