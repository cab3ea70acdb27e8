// Context switches per iteration of a measured loop, for benchmarks whose
// cost is a hand-off between threads: on a virtual machine a sleep and a
// wake cost microseconds each, so a round trip that sleeps more often than
// its yardstick loses to it whatever its own code costs.
//
//   ContextSwitches switches;      // just before the loop
//   for (auto _ : state) { ... }
//   switches.Report(state);        // just after it
//
// Counts the whole process (every thread, those that ended meanwhile
// included), so both sides of an in-process round trip are in, and every
// child process it reaped meanwhile: for a round trip with a forked peer,
// construct it before the fork and report after reaping the peer.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <string_view>

#include <benchmark/benchmark.h>
#include "korvane-bench/ratio_reporter.h"

namespace korvane::bench {

class ContextSwitches {
 public:
  // Counter names: all switches, and those of them that were preemptions
  // rather than sleeps.
  static constexpr const char* kTotal = "ctx_switches";
  static constexpr const char* kInvoluntary = "ctx_involuntary";

  ContextSwitches() : start_(Now()) {}

  void Report(benchmark::State& state) const {
    const Count end = Now();
    const double voluntary = static_cast<double>(end.voluntary - start_.voluntary);
    const double involuntary = static_cast<double>(end.involuntary - start_.involuntary);
    state.counters[kTotal] =
        benchmark::Counter(voluntary + involuntary, benchmark::Counter::kAvgIterations);
    state.counters[kInvoluntary] =
        benchmark::Counter(involuntary, benchmark::Counter::kAvgIterations);
  }

  // Prints the subject's and the yardstick's switches per iteration, to stand
  // beside their ratio; nothing when either did not report them.
  static void Print(const RatioReporter& reporter, std::string_view subject,
                    std::string_view yardstick) {
    // A subject that never switched still prints its 0.
    if (reporter.Seconds(subject) <= 0 || reporter.Seconds(yardstick) <= 0) return;
    const double s = reporter.Counter(subject, kTotal), y = reporter.Counter(yardstick, kTotal);
    std::printf("  %-48s %5.2f vs %.2f  (of them preempted: %.2f vs %.2f)\n",
                "  context switches per iteration", s, y,
                reporter.Counter(subject, kInvoluntary), reporter.Counter(yardstick, kInvoluntary));
  }

 private:
  struct Count {
    long voluntary, involuntary;
  };

  static Count Now() {
    Count count{0, 0};
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage usage{};
      getrusage(who, &usage);
      count.voluntary += usage.ru_nvcsw;
      count.involuntary += usage.ru_nivcsw;
    }
    return count;
  }

  const Count start_;
};

}  // namespace korvane::bench
