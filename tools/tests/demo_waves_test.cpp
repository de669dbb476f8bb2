/*
 * Checks the generated sounds by measuring them: Channel unpacks one channel to doubles, then Rms
 * and ZeroCrossings turn ranges of it into loudness and a rough pitch. The tests compare such
 * figures between moments of a sound, or check its format, file header and repeatability. Ranges
 * are half-open sample indexes and must lie within the channel.
 */
#include "tools/demo_waves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using demo_waves::Sound;

// Samples of one channel, scaled to [-1, 1].
std::vector<double> Channel(const Sound& s, int channel) {
  std::vector<double> out;
  const int bytes = s.format.bitsPerSample / 8;
  const std::size_t frame = static_cast<std::size_t>(bytes) * s.format.channels;
  // Starts at the channel's own offset and steps by whole frames: in 16-bit stereo, channel 1
  // reads at bytes 2, 6, 10. A cut-off last sample is skipped.
  for (std::size_t at = static_cast<std::size_t>(channel) * bytes; at + bytes <= s.data.size(); at += frame) {
    if (bytes == 1) {
      out.push_back((s.data[at] - 128) / 128.0);
    } else {
      const auto v = static_cast<std::int16_t>(s.data[at] | (s.data[at + 1] << 8));
      out.push_back(v / 32768.0);
    }
  }
  return out;
}

// Needs to > from: an empty range would divide zero by zero.
double Rms(const std::vector<double>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

int ZeroCrossings(const std::vector<double>& x, std::size_t from, std::size_t to) {
  int count = 0;
  // Zero counts as positive, so touching zero from above adds nothing.
  for (std::size_t i = from + 1; i < to; ++i) count += (x[i - 1] < 0) != (x[i] < 0);
  return count;
}

TEST(DemoWaves, FormatsAndLengths) {
  struct Case {
    Sound sound;
    demo_waves::PcmFormat format;
    double minSeconds, maxSeconds;
  } cases[] = {
      {demo_waves::MakeJump(), {1, 11025, 8}, 0.45, 0.6},
      {demo_waves::MakeWalk(), {1, 22050, 16}, 1.0, 1.0},
      {demo_waves::MakeChainSaw(), {2, 22050, 16}, 11.5, 12.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sound.format.channels, c.format.channels);
    EXPECT_EQ(c.sound.format.samplesPerSec, c.format.samplesPerSec);
    EXPECT_EQ(c.sound.format.bitsPerSample, c.format.bitsPerSample);
    const double frameBytes = c.format.channels * c.format.bitsPerSample / 8.0;
    const double seconds = c.sound.data.size() / frameBytes / c.format.samplesPerSec;
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    // Guards against silence; the upper limit is the number of frames, which is the length of one
    // channel.
    EXPECT_GT(Rms(Channel(c.sound, 0), 0, c.sound.data.size() / static_cast<std::size_t>(frameBytes)), 0.02);
  }
}

// Two results in one run would differ if a maker kept state between calls.
TEST(DemoWaves, SameBytesEveryTime) {
  EXPECT_EQ(demo_waves::MakeJump().data, demo_waves::MakeJump().data);
  EXPECT_EQ(demo_waves::MakeWalk().data, demo_waves::MakeWalk().data);
  EXPECT_EQ(demo_waves::MakeChainSaw().data, demo_waves::MakeChainSaw().data);
}

TEST(DemoWaves, WaveFileHeaderDescribesTheData) {
  const Sound jump = demo_waves::MakeJump();
  const std::vector<std::uint8_t> file = demo_waves::WaveFileBytes(jump);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8); };
  ASSERT_GE(file.size(), 44u);
  EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
  // The RIFF size leaves out the tag and the size field itself, 8 bytes.
  EXPECT_EQ(u32(4), file.size() - 8);
  EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);       // PCM
  EXPECT_EQ(u16(22), 1);       // mono
  EXPECT_EQ(u32(24), 11025u);  // samples per second
  EXPECT_EQ(u32(28), 11025u);  // bytes per second
  EXPECT_EQ(u16(32), 1);       // block align
  EXPECT_EQ(u16(34), 8);
  EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32(40), jump.data.size());
  EXPECT_EQ(file.size() % 2, 0u);
}

TEST(DemoWaves, JumpRisesInPitch) {
  const std::vector<double> x = Channel(demo_waves::MakeJump(), 0);
  const std::size_t tenth = 1102;
  // Crossings after 0.2 s must exceed 1.5 times those of the first 0.1 s; multiplying before
  // dividing keeps the integer rounding small.
  EXPECT_GT(ZeroCrossings(x, 2 * tenth, 3 * tenth), ZeroCrossings(x, 0, tenth) * 3 / 2);
}

TEST(DemoWaves, WalkLoopsWithoutAClick) {
  const std::vector<double> x = Channel(demo_waves::MakeWalk(), 0);
  // Exact comparison works because EdgeFade's gain is exactly 0 at both ends.
  EXPECT_EQ(x.front(), 0.0);
  EXPECT_EQ(x.back(), 0.0);
  // Two steps: loud around 0.02 s and 0.52 s, quiet just before each.
  const std::size_t ms = 22;
  EXPECT_GT(Rms(x, 20 * ms, 80 * ms), 10 * Rms(x, 450 * ms, 510 * ms));
  EXPECT_GT(Rms(x, 520 * ms, 580 * ms), 10 * Rms(x, 950 * ms, 1000 * ms));
}

TEST(DemoWaves, ChainSawRevsAndNoTwoSecondsAreAlike) {
  const Sound saw = demo_waves::MakeChainSaw();
  const std::vector<double> left = Channel(saw, 0);
  const std::size_t second = 22050;
  // Compares the half second before 2 s, at full throttle, with 0.25 s to 0.75 s, at idle.
  EXPECT_GT(Rms(left, 2 * second - second / 2, 2 * second), 1.5 * Rms(left, second / 4, second * 3 / 4));
  for (std::size_t a = 0; a < 12; ++a) {
    for (std::size_t b = a + 1; b < 12; ++b) {
      std::vector<double> diff(second);
      // Subtracts samples at equal positions; a repeated second would leave zeros. The 12 seconds
      // give 66 pairs.
      for (std::size_t i = 0; i < second; ++i) diff[i] = left[a * second + i] - left[b * second + i];
      EXPECT_GT(Rms(diff, 0, second), 0.01) << "seconds " << a << " and " << b;
    }
  }
}

}  // namespace
