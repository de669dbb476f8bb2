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

// One throughput case: every voice in the source format, mixed to 16-bit stereo at the
// output rate in blocks of 10 ms.
struct VoiceCase {
  std::uint32_t sourceRate;
  std::uint32_t outputRate;
  std::uint16_t channels;  // of the source
  std::uint16_t bits;      // of the source
  std::uint32_t BlockFrames() const { return outputRate / 100; }
  std::uint32_t FrameBytes() const { return channels * bits / 8u; }
};

inline constexpr VoiceCase kPlain{kOutputRate, kOutputRate, 2, 16};
inline constexpr VoiceCase kResampled{kResampledRate, kOutputRate, 2, 16};
inline constexpr VoiceCase kResampled44100{44100, kOutputRate, 2, 16};
inline constexpr VoiceCase kMono8At22050{22050, 22050, 1, 8};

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

// The same noise as the bytes of `frames` frames in the case's source format.
inline std::vector<std::uint8_t> SourceBytes(const VoiceCase& c, std::uint32_t frames,
                                             std::uint32_t seed) {
  const auto samples = SourceSamples(frames, seed);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{frames} * c.FrameBytes());
  for (std::uint32_t i = 0; i < frames * c.channels; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    if (c.bits == 8) {
      bytes.push_back(static_cast<std::uint8_t>((samples[i] >> 8) + 128));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return bytes;
}

inline void SetVoiceFrameCounter(benchmark::State& state, std::int64_t voices,
                                 std::uint32_t blockFrames = kBlockFrames) {
  state.counters["per_voice_frame"] = benchmark::Counter(
      static_cast<double>(voices * blockFrames) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

inline void VoiceCounts(benchmark::internal::Benchmark* b) {
  for (int voices : {1, 8, 62, 256}) b->Arg(voices);
}

}  // namespace mixer_bench
