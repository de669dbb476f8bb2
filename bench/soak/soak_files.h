// The sound files of the soak: silent loops, so that the recording of the output holds the
// stream alone, and a stream whose every frame names its own index, so that the recording shows
// each skipped, repeated or missing frame.
#pragma once

#include <cstdint>
#include <string>

namespace soundparts::soak {

struct PcmLayout {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits;
  std::uint32_t BytesPerFrame() const { return channels * (bits / 8u); }
  std::uint32_t BytesPerSecond() const { return rate * BytesPerFrame(); }
};

// The stream's frames: 16-bit stereo, both samples non-zero, so a frame of silence (0, 0) is
// never data. Index i is (left - 1) + kPatternBase * (right - 1).
inline constexpr std::int32_t kPatternBase = 32000;
inline std::int16_t PatternLeft(std::uint32_t i) {
  return static_cast<std::int16_t>(1 + i % kPatternBase);
}
inline std::int16_t PatternRight(std::uint32_t i) {
  return static_cast<std::int16_t>(1 + i / kPatternBase);
}

// Writes a PCM wave file of `frames` frames of silence in `layout` (0x80 for 8 bits, else 0).
// Raises std::runtime_error naming the file when it cannot be written.
void WriteSilentWave(const std::string& path, const PcmLayout& layout, std::uint32_t frames);
// Writes the stream's file: `frames` frames of the pattern, 16-bit stereo at `rate`.
void WritePatternWave(const std::string& path, std::uint32_t rate, std::uint32_t frames);

}  // namespace soundparts::soak
