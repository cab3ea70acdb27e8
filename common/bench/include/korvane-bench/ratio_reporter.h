// Benchmarks show speed as ratios against a yardstick measured in the same
// run (memcpy, a raw system call, a plain tool), never as absolute times to
// compare across machines. This reporter prints Google Benchmark's usual
// table and remembers each benchmark's time per iteration and counters, so
// that main() can print the ratios after the run.
//
// With KORVANE_BENCH_TABLE naming a file, each printed ratio is also appended
// to it as one tab-separated row (program, hot path, yardstick, ratio, goal),
// which scripts/bench.sh gathers into one table.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

// The goal an issue set for a ratio: at most (a cost) or at least (a speed-up).
struct Goal {
  enum Kind { kNone, kAtMost, kAtLeast } kind = kNone;
  double value = 0;

  static Goal AtMost(double v) { return {kAtMost, v}; }
  static Goal AtLeast(double v) { return {kAtLeast, v}; }

  std::string Text() const {
    if (kind == kNone) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %.2fx", kind == kAtMost ? "<=" : ">=", value);
    return buf;
  }
  bool Met(double ratio) const {
    return kind == kNone || (kind == kAtMost ? ratio <= value : ratio >= value);
  }
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The options are honoured as given, except that colour follows
  // --benchmark_color (false/no/0 off, true/yes/1 on, auto or absent: on a
  // terminal only), which Google Benchmark applies only to its own reporter.
  explicit RatioReporter(OutputOptions options = OO_Defaults)
      : benchmark::ConsoleReporter(WithColorFlag(options)) {}

  // With --benchmark_repetitions the median stands for the benchmark.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      auto [it, inserted] = entries_.try_emplace(name);
      if (inserted) order_.push_back(name);
      Entry& e = it->second;
      if (e.median && !aggregate) continue;
      e.median = aggregate;
      e.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      e.counters.clear();
      for (const auto& [counter, value] : run.counters) e.counters[counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration, in seconds, of the benchmark named `name` (or,
  // failing that, of the first whose name starts with `name` and '/'); 0
  // when it did not run.
  double Seconds(std::string_view name) const {
    const Entry* e = Find(name);
    return e != nullptr ? e->seconds : 0.0;
  }

  // A counter of that benchmark, or 0.
  double Counter(std::string_view name, const std::string& counter) const {
    const Entry* e = Find(name);
    if (e == nullptr) return 0.0;
    auto it = e->counters.find(counter);
    return it != e->counters.end() ? it->second : 0.0;
  }

  // The names of the benchmarks that ran, in the order they reported.
  const std::vector<std::string>& Names() const { return order_; }

  // Prints "  WHAT  1.23x  (SUBJECT / YARDSTICK)" for the time ratio, with
  // the goal when there is one, or nothing when either did not run.
  void PrintRatio(std::string_view what, std::string_view subject,
                  std::string_view yardstick, Goal goal = {}) const {
    const double s = Seconds(subject), y = Seconds(yardstick);
    if (s <= 0 || y <= 0) return;
    PrintValue(what, s / y, subject, yardstick, goal);
  }

  // Prints an already computed ratio (a speed-up, a per-thread cost) the same
  // way.
  void PrintValue(std::string_view what, double ratio, std::string_view subject,
                  std::string_view yardstick, Goal goal = {}) const {
    std::printf("  %-48.*s %8.2fx  (%.*s / %.*s)", static_cast<int>(what.size()), what.data(),
                ratio, static_cast<int>(subject.size()), subject.data(),
                static_cast<int>(yardstick.size()), yardstick.data());
    if (goal.kind != Goal::kNone) {
      std::printf("  goal %s%s", goal.Text().c_str(), goal.Met(ratio) ? "" : "  NOT MET");
    }
    std::printf("\n");
    AppendTableRow(what, ratio, yardstick, goal);
  }

 private:
  static OutputOptions WithColorFlag(OutputOptions options) {
    bool color = isatty(STDOUT_FILENO) != 0;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) {
      constexpr std::string_view kFlag = "--benchmark_color=";
      if (arg.compare(0, kFlag.size(), kFlag) != 0) continue;
      const std::string value = arg.substr(kFlag.size());
      if (value == "false" || value == "no" || value == "0") color = false;
      if (value == "true" || value == "yes" || value == "1") color = true;
    }
    const int bits = color ? (options | OO_Color) : (options & ~OO_Color);
    return static_cast<OutputOptions>(bits);
  }

  static void AppendTableRow(std::string_view what, double ratio, std::string_view yardstick,
                             const Goal& goal) {
    const char* path = std::getenv("KORVANE_BENCH_TABLE");
    if (path == nullptr || *path == '\0') return;
    FILE* table = std::fopen(path, "ae");
    if (table == nullptr) {
      std::fprintf(stderr, "bench: cannot append to %s: %s\n", path, std::strerror(errno));
      return;
    }
    std::fprintf(table, "%s\t%.*s\t%.*s\t%.2f\t%s\n", program_invocation_short_name,
                 static_cast<int>(what.size()), what.data(), static_cast<int>(yardstick.size()),
                 yardstick.data(), ratio, goal.Text().c_str());
    std::fclose(table);
  }

  struct Entry {
    bool median = false;
    double seconds = 0.0;
    std::map<std::string, double> counters;
  };

  const Entry* Find(std::string_view name) const {
    if (auto it = entries_.find(std::string(name)); it != entries_.end()) return &it->second;
    for (const std::string& candidate : order_) {
      if (candidate.size() > name.size() && candidate.compare(0, name.size(), name) == 0 &&
          candidate[name.size()] == '/') {
        return &entries_.at(candidate);
      }
    }
    return nullptr;
  }

  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
};

}  // namespace korvane::bench
