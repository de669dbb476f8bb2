// What the mixer benchmarks share: the output of every throughput case, its voices, and the
// counter that makes the two mixers comparable.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace mixer_bench {

inline constexpr std::uint32_t kOutputRate = 48000;
inline constexpr std::uint32_t kBlockFrames = kOutputRate / 100;  // 10 ms blocks
inline constexpr std::uint32_t kResampledRate = 22050;
inline constexpr std::uint32_t kSourceFrames = 22050;  // one second at the lower rate

// Noise, so that nothing in either mixer can take a shortcut for silence or constants.
inline std::vector<std::int16_t> SourceSamples(std::uint32_t frames, std::uint32_t seed) {
  std::vector<std::int16_t> s(frames * 2);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>((x >> 16) / 8);  // quiet enough for 256 voices not to clip much
  }
  return s;
}

inline void SetVoiceFrameCounter(benchmark::State& state, std::int64_t voices) {
  state.counters["per_voice_frame"] = benchmark::Counter(
      static_cast<double>(voices * kBlockFrames) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

inline void VoiceCounts(benchmark::internal::Benchmark* b) {
  for (int voices : {1, 8, 62, 256}) b->Arg(voices);
}

}  // namespace mixer_bench
