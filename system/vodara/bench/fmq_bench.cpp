// Queue speed against its yardsticks, measured in the same run:
//   * a write plus a read of a batch through the ring against memcpy of the
//     same bytes in and out;
//   * a two-process command/reply round trip over two blocking queues
//     against a raw futex ping-pong between the same two kinds of process,
//     each with its context switches per round trip (both processes), since
//     a sleep or wake-up more than the ping-pong needs is what a round trip
//     costs beyond it.
// The ratios are printed after the table.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "cutils/kshmem.h"
#include "fmq/ErasedMessageQueue.h"
#include "queue_builder.h"
#include "korvane-bench/context_switches.h"
#include "korvane-bench/futex_ping_pong.h"
#include "korvane-bench/ratio_reporter.h"

namespace {

using korvane::vodara::testing::MakeQueueDescriptor;
using korvane::vodara::testing::OpenQueue;
using korvane::bench::AwaitChange;
using korvane::bench::ContextSwitches;
using korvane::bench::Post;

constexpr int32_t kQuantum = 64;
constexpr size_t kCapacity = 1024;
constexpr int64_t kTimeout = 5'000'000'000;

void BM_QueueWriteRead(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  MQDescriptor desc = MakeQueueDescriptor(kQuantum, kCapacity, false);
  auto queue = OpenQueue(desc, true);
  std::vector<uint8_t> in(batch * kQuantum, 0x5a), out(batch * kQuantum);
  for (auto _ : state) {
    if (!queue->write(in.data(), batch) || !queue->read(out.data(), batch)) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_MemcpyInOut(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * kQuantum;
  std::vector<uint8_t> in(bytes, 0x5a), ring(kCapacity * kQuantum), out(bytes);
  for (auto _ : state) {
    memcpy(ring.data(), in.data(), bytes);
    benchmark::ClobberMemory();
    memcpy(out.data(), ring.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The peer of the queue round trip: answers each command with a reply until
// it reads a command of 0.
[[noreturn]] void EchoServer(const MQDescriptor& commands, const MQDescriptor& replies) {
  ErasedMessageQueue in(commands, false, sizeof(uint64_t));
  ErasedMessageQueue out(replies, false, sizeof(uint64_t));
  for (uint64_t value;;) {
    if (!in.readBlocking(&value, 1, kTimeout)) _exit(1);
    if (value == 0) _exit(0);
    ++value;
    if (!out.writeBlocking(&value, 1, kTimeout)) _exit(1);
  }
}

void BM_QueueRoundTrip(benchmark::State& state) {
  MQDescriptor commands = MakeQueueDescriptor(sizeof(uint64_t), 16);
  MQDescriptor replies = MakeQueueDescriptor(sizeof(uint64_t), 16);
  const ContextSwitches switches;  // both processes: this one and, once reaped, the peer
  const pid_t child = fork();
  if (child == 0) EchoServer(commands, replies);
  ErasedMessageQueue out(commands, false, sizeof(uint64_t));
  ErasedMessageQueue in(replies, false, sizeof(uint64_t));
  uint64_t value = 1;
  for (auto _ : state) {
    uint64_t reply = 0;
    if (!out.writeBlocking(&value, 1, kTimeout) || !in.readBlocking(&reply, 1, kTimeout) ||
        reply != value + 1) {
      state.SkipWithError("round trip failed");
      break;
    }
    value = reply;
  }
  uint64_t stop = 0;
  if (!out.writeBlocking(&stop, 1, kTimeout)) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  switches.Report(state);
}

// The yardstick: one shared word per direction, a store and a futex wake
// for each message, a futex wait for each answer.
void BM_FutexPingPong(benchmark::State& state) {
  const int fd = kshmem_create_region("pingpong", 4096);
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  auto* ping = static_cast<std::atomic<uint32_t>*>(mem);
  auto* pong = ping + 16;  // another cache line
  const ContextSwitches switches;
  const pid_t child = fork();
  if (child == 0) {
    for (uint32_t last = 0;;) {
      last = AwaitChange(ping, last);
      if (last == UINT32_MAX) _exit(0);
      Post(pong, last);
    }
  }
  uint32_t n = 0;
  for (auto _ : state) {
    Post(ping, ++n);
    AwaitChange(pong, n - 1);
  }
  Post(ping, UINT32_MAX);
  waitpid(child, nullptr, 0);
  switches.Report(state);
  munmap(mem, 4096);
}

BENCHMARK(BM_QueueWriteRead)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_MemcpyInOut)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();
BENCHMARK(BM_FutexPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  korvane::bench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nTime ratios (lower is better for the queue):\n");
  // Small batches pay the counter checks once per call; bulk ones only copy.
  const std::pair<const char*, double> goals[] = {{"1", 3.0}, {"16", 1.3}, {"256", 1.1}};
  for (const auto& [batch, goal] : goals) {
    reporter.PrintRatio(std::string("queue write+read vs memcpy in+out, batch ") + batch,
                        std::string("BM_QueueWriteRead/") + batch,
                        std::string("BM_MemcpyInOut/") + batch, korvane::bench::Goal::AtMost(goal));
  }
  reporter.PrintRatio("two-process round trip vs raw futex ping-pong",
                      "BM_QueueRoundTrip/real_time", "BM_FutexPingPong/real_time",
                      korvane::bench::Goal::AtMost(1.3));
  ContextSwitches::Print(reporter, "BM_QueueRoundTrip/real_time", "BM_FutexPingPong/real_time");
  benchmark::Shutdown();
  return 0;
}
