// Two-way calls between two real processes over the socket transport,
// each printed against a raw socketpair ping-pong of the same bytes between
// two processes, measured in the same run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <korvane/binder_ndk.h>

#include "echo_service.h"
#include "korvane-bench/ratio_reporter.h"
#include "socket_world.h"

namespace {

using korvane::binder::testing::EchoClass;
using korvane::binder::testing::SocketWorld;
namespace codes = korvane::binder::testing;

constexpr size_t kLargePayload = size_t{1} << 20;

// Loops because a stream socket may accept fewer bytes than asked. A size of 0 succeeds without a
// system call.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Also returns false when the peer closes, since read then gives 0; PingPong's child relies on
// this to leave its loop.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The yardstick: `request` bytes there and `reply` bytes back between this
// process and a forked one, over a socketpair.
void PingPong(benchmark::State& state, size_t request, size_t reply) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    // The child drops its copy of the parent's end; while that copy stayed open, its own read
    // would never see end of file.
    close(fds[0]);
    std::vector<char> in(request), out(reply, 1);
    while (ReadAll(fds[1], in.data(), request) && WriteAll(fds[1], out.data(), reply)) {
    }
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed twice.
    _exit(0);
  }
  // With this copy closed, a child that dies shows up as a failed read instead of an endless wait.
  close(fds[1]);
  std::vector<char> out(request, 2), in(reply);
  for (auto _ : state) {
    if (!WriteAll(fds[0], out.data(), request) || !ReadAll(fds[0], in.data(), reply)) {
      state.SkipWithError("ping-pong");
      break;
    }
  }
  // Has to come before waitpid: closing this end is what ends the child's loop, and the wait would
  // otherwise never return.
  close(fds[0]);
  waitpid(child, nullptr, 0);
}

// The subject: a daemon and the echo service in processes of their own.
struct Remote {
  SocketWorld world;
  KIBinder* echo = nullptr;

  bool Start() {
    if (!world.Start() || world.StartEcho("bench-echo") < 0) return false;
    echo = KServiceManager_checkService("bench-echo");
    return echo != nullptr && KIBinder_associateClass(echo, EchoClass());
  }
  // The body of the destructor runs before the members are destroyed, so the proxy is released
  // while `world` still exists.
  ~Remote() { KIBinder_decStrong(echo); }
};

// Set in main before the benchmarks run, as the registered functions receive nothing but the
// state. Points to a local of main.
Remote* g_remote = nullptr;

// kEchoInt: the token and an int32 there, an int32 back.
size_t SmallRequestBytes() {
  // Builds a real request just to measure it, so the yardstick moves the same number of parcel
  // bytes as the call.
  KParcel* in = nullptr;
  KIBinder_prepareTransaction(g_remote->echo, &in);
  KParcel_writeInt32(in, 1);
  size_t size = static_cast<size_t>(KParcel_getDataSize(in));
  KParcel_delete(in);
  return size;
}

void BM_PingPongSmall(benchmark::State& state) { PingPong(state, SmallRequestBytes(), 4); }

void BM_SocketCallSmall(benchmark::State& state) {
  for (auto _ : state) {
    int32_t result = 0;
    if (korvane::binder::testing::CallEchoInt(g_remote->echo, 1, &result) != STATUS_OK) {
      state.SkipWithError("call");
      break;
    }
  }
}

// kReadFds with a 1 MiB byte array and no descriptors: 1 MiB there, the
// int32 count 0 back.
size_t LargeRequestBytes() {
  KParcel* in = nullptr;
  KIBinder_prepareTransaction(g_remote->echo, &in);
  // The 4 stands for the array's int32 length. The payload is added as a number and never written:
  // token bytes + 4 + 1048576.
  size_t size = static_cast<size_t>(KParcel_getDataSize(in)) + 4 + kLargePayload;
  KParcel_delete(in);
  return size;
}

void BM_PingPongLarge(benchmark::State& state) { PingPong(state, LargeRequestBytes(), 4); }

void BM_SocketCallLarge(benchmark::State& state) {
  std::vector<int8_t> payload(kLargePayload, 3);
  for (auto _ : state) {
    KParcel* in = nullptr;
    KIBinder_prepareTransaction(g_remote->echo, &in);
    KParcel_writeByteArray(in, payload.data(), static_cast<int32_t>(payload.size()));
    KParcel* out = nullptr;
    // The call takes the request and nulls `in`, so only the reply is left to delete.
    binder_status_t s = KIBinder_transact(g_remote->echo, codes::kReadFds, &in, &out, 0);
    KParcel_delete(out);
    if (s != STATUS_OK) {
      state.SkipWithError("call");
      break;
    }
  }
}

// Wall time is what counts, since the thread spends part of each iteration waiting for another
// process. It also gives the names the /real_time suffix that main looks up.
BENCHMARK(BM_PingPongSmall)->UseRealTime();
BENCHMARK(BM_SocketCallSmall)->UseRealTime();
BENCHMARK(BM_PingPongLarge)->UseRealTime();
BENCHMARK(BM_SocketCallLarge)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has died then returns an error, which WriteAll reports, instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Remote remote;
  if (!remote.Start()) {
    std::fprintf(stderr, "could not start the daemon and the echo service\n");
    return 1;
  }
  g_remote = &remote;
  korvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (time per iteration against the yardstick of the same run):\n");
  reporter.PrintRatio("two-way call, small", "BM_SocketCallSmall/real_time",
                      "BM_PingPongSmall/real_time", korvane::bench::Goal::AtMost(2.0));
  reporter.PrintRatio("two-way call, 1 MiB payload", "BM_SocketCallLarge/real_time",
                      "BM_PingPongLarge/real_time", korvane::bench::Goal::AtMost(1.5));
  benchmark::Shutdown();
  return 0;
}
