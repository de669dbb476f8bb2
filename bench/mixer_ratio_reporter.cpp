/*
 * Collects the time per voice-frame from runs that report it while the console output passes
 * through, then prints one line for each case that both mixers ran.
 */
#include "bench/mixer_ratio_reporter.h"

#include <cstdio>

namespace mixer_bench {

void RatioReporter::ReportRuns(const std::vector<Run>& reports) {
  for (const Run& run : reports) {
    const auto it = run.counters.find("per_voice_frame");
    // Aggregates such as means are left out; with repetitions, the last run of a name wins.
    if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
      perVoiceFrame_[run.benchmark_name()] = it->second.value;
    }
  }
  ConsoleReporter::ReportRuns(reports);
}

void RatioReporter::PrintRatios() const {
  bool header = false;
  for (const auto& [name, ours] : perVoiceFrame_) {
    if (name.rfind("BM_Mixer_", 0) != 0) continue;
    // Drops the 9 characters of BM_Mixer_, so BM_Mixer_Plain/62 looks for BM_OpenAL_Plain/62.
    const auto other = perVoiceFrame_.find("BM_OpenAL_" + name.substr(9));
    if (other == perVoiceFrame_.end()) continue;
    if (!header) {
      std::printf("\n%-28s %14s %14s %22s\n", "case", "ours ns/vf", "OpenAL ns/vf",
                  "OpenAL / ours (>1 = faster)");
      header = true;
    }
    std::printf("%-28s %14.3f %14.3f %22.2f\n", name.substr(9).c_str(), ours * 1e9,
                other->second * 1e9, other->second / ours);
  }
  if (!header) std::printf("\n(no OpenAL Soft comparison in this build)\n");
}

}  // namespace mixer_bench
