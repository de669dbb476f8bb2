// The console report, followed by how our mixer compares with OpenAL Soft per voice-frame.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace mixer_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override;
  void PrintRatios() const;

 private:
  std::map<std::string, double> perVoiceFrame_;  // by benchmark name, in seconds
};

}  // namespace mixer_bench
