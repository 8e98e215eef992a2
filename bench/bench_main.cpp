// Runs the benchmarks, then sets the poll cycle beside its floor measured in
// the same run and checks the figures against their targets.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// The console report, plus each benchmark's real time per iteration (in
// nanoseconds): the median aggregate where repetitions report one, else
// the median of the plain runs.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // What the console shows, in nanoseconds.
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.str()].push_back(ns);
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median, or a negative value when the benchmark did not run.
  double Median(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

const char* Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double cycle = reporter.Median("BM_PollCycle/real_time");
  const double floor = reporter.Median("BM_Floor17RoundTrips/real_time");
  const double encode = reporter.Median("BM_EncodeSetActivityFrame");
  double decode = -1;
  for (const char* name : {"BM_DecodeReplyLine/1", "BM_DecodeReplyLine/7", "BM_DecodeReplyLine/2"}) {
    decode = std::max(decode, reporter.Median(name));
  }

  bool all_ok = true;
  std::printf("\nSummary (medians over the repetitions)\n");
  if (cycle > 0 && floor > 0) {
    const double ratio = cycle / floor;
    all_ok &= ratio <= 1.15;
    std::printf("  poll cycle, 17 queries      %8.1f us  (%.1f us per exchange)\n", cycle / 1e3,
                cycle / 17e3);
    std::printf("  floor, 17 bare round trips  %8.1f us  (%.1f us per exchange)\n", floor / 1e3,
                floor / 17e3);
    std::printf("  cycle / floor               %8.3f     target <= 1.15: %s\n", ratio,
                Verdict(ratio <= 1.15));
  }
  if (encode > 0) {
    all_ok &= encode < 2000;
    std::printf("  encode SET_ACTIVITY frame   %8.3f us  target < 2 us: %s\n", encode / 1e3,
                Verdict(encode < 2000));
  }
  if (decode > 0) {
    all_ok &= decode < 2000;
    std::printf("  decode reply line (slowest) %8.3f us  target < 2 us: %s\n", decode / 1e3,
                Verdict(decode < 2000));
  }
  std::fflush(stdout);
  return all_ok ? 0 : 3;
}
