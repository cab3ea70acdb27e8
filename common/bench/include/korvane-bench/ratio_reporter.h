// Benchmarks show speed as ratios against a yardstick measured in the same
// run (memcpy, a raw system call, a plain tool), never as absolute times to
// compare across machines. This reporter prints Google Benchmark's usual
// table and remembers each benchmark's time per iteration and counters, so
// that main() can print the ratios after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;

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

  // Prints "  WHAT  1.23x  (SUBJECT / YARDSTICK)" for the time ratio, or
  // nothing when either did not run.
  void PrintRatio(std::string_view what, std::string_view subject,
                  std::string_view yardstick) const {
    const double s = Seconds(subject), y = Seconds(yardstick);
    if (s <= 0 || y <= 0) return;
    std::printf("  %-48.*s %8.2fx  (%.*s / %.*s)\n", static_cast<int>(what.size()), what.data(),
                s / y, static_cast<int>(subject.size()), subject.data(),
                static_cast<int>(yardstick.size()), yardstick.data());
  }

 private:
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
