/*
 * Synthesizes three sounds one sample at a time, wraps each in a wave file header and writes it to
 * disk. Noise sources, filters and phase counters carry state from sample to sample, so each maker
 * runs forward from sample 0 with freshly seeded objects. Samples are computed as doubles, faded
 * at both ends, then clamped and packed into little-endian bytes. WriteDemoWaves drives the chain:
 * maker, WaveFileBytes, then the output stream.
 */
#include "tools/demo_waves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <numbers>

namespace demo_waves {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A small seeded generator, so that the noise is the same everywhere (the standard
// distributions may differ between library versions).
class Noise {
 public:
  // A zero state would stay zero through the shifts and xors below, so seed 0 becomes 1.
  explicit Noise(std::uint32_t seed) : state_(seed != 0 ? seed : 1) {}
  // Uniform in [-1, 1).
  double Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_) / 2147483648.0 - 1.0;
  }

 private:
  std::uint32_t state_;
};

class OnePoleLowPass {
 public:
  OnePoleLowPass(double cutoffHz, double rate)
      : coefficient_(1.0 - std::exp(-kTwoPi * cutoffHz / rate)) {}
  double Process(double x) {
    state_ += coefficient_ * (x - state_);
    return state_;
  }

 private:
  double coefficient_;
  double state_ = 0.0;
};

// A two-pole band-pass (constant peak gain) whose centre can move while it runs.
class BandPass {
 public:
  // Changes the coefficients only and keeps the past samples, so retuning mid-sound does not
  // restart the filter. Until the first call all coefficients are zero and Process returns
  // silence.
  void Tune(double centreHz, double q, double rate) {
    const double w = kTwoPi * centreHz / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    b0_ = alpha / a0;
    a1_ = -2.0 * std::cos(w) / a0;
    a2_ = (1.0 - alpha) / a0;
  }
  double Process(double x) {
    const double y = b0_ * x - b0_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void PutTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

void PutSample16(std::vector<std::uint8_t>& out, double x) {
  // Clamping first keeps the rounded value within -32767 to 32767, so the cast to 16 bits cannot
  // overflow.
  const double clamped = std::clamp(x, -1.0, 1.0);
  const auto v = static_cast<std::int16_t>(std::lround(clamped * 32767.0));
  PutU16(out, static_cast<std::uint16_t>(v));
}

void PutSample8(std::vector<std::uint8_t>& out, double x) {
  const double clamped = std::clamp(x, -1.0, 1.0);
  out.push_back(static_cast<std::uint8_t>(128 + std::lround(clamped * 127.0)));
}

// Linear ramps at both ends, reaching exactly zero at the first and the last sample.
double EdgeFade(std::size_t n, std::size_t count, std::size_t fadeIn, std::size_t fadeOut) {
  double gain = 1.0;
  if (n < fadeIn) gain = static_cast<double>(n) / static_cast<double>(fadeIn);
  // Needs n < count, or the unsigned subtraction wraps. With count 5600 and fadeOut 220, n = 5489
  // leaves 110 samples and a gain of 0.5.
  const std::size_t fromEnd = count - 1 - n;
  if (fromEnd < fadeOut) {
    gain = std::min(gain, static_cast<double>(fromEnd) / static_cast<double>(fadeOut));
  }
  return gain;
}

// One footstep starting at time 0: a heel thud that drops in pitch, the crunch of the sole and
// a softer scuff of the toes. `pitch` and `weight` make left and right steps differ.
class Footstep {
 public:
  Footstep(double rate, double pitch, double weight, std::uint32_t seed)
      : rate_(rate), pitch_(pitch), weight_(weight), noise_(seed), crunch_(1800.0, rate) {
    scuff_.Tune(3200.0, 1.2, rate);
  }

  // Call once per sample with rising t: the phase, the noise and the crunch filter advance one
  // step each call. Before the step starts nothing advances.
  double Sample(double t) {
    if (t < 0.0) return 0.0;
    const double attack = std::min(1.0, t / 0.003);
    // The pitch falls from its full value toward 65% of it, 74 Hz to about 48 Hz, so the phase is
    // summed step by step rather than computed from t.
    phase_ += (pitch_ * (0.65 + 0.35 * std::exp(-t / 0.04))) / rate_;
    const double thud = std::sin(kTwoPi * phase_) * attack * std::exp(-t / 0.055);
    const double crunch = crunch_.Process(noise_.Next()) * std::min(1.0, t / 0.001) *
                          std::exp(-t / 0.03);
    const double toeT = t - 0.085;
    // The toes land 85 ms after the heel. Until then the scuff draws no noise; afterwards each
    // sample takes two values, crunch first.
    const double scuff = toeT < 0.0 ? 0.0
                                    : scuff_.Process(noise_.Next()) * std::min(1.0, toeT / 0.004) *
                                          std::exp(-toeT / 0.045);
    return weight_ * (0.75 * thud + 1.6 * crunch + 0.5 * scuff);
  }

 private:
  double rate_;
  double pitch_;
  double weight_;
  double phase_ = 0.0;
  Noise noise_;
  OnePoleLowPass crunch_;
  BandPass scuff_;
};

// How far the throttle is open (0 idle, 1 full) over the chain saw's 12 seconds.
double Throttle(double t) {
  // Pairs of time in seconds and opening, in ascending time. The last key lies past the 12
  // seconds, so each time in the sound falls within a segment.
  static constexpr std::array<std::array<double, 2>, 24> keys{{
      {0.0, 0.0},  {1.0, 0.0},  {1.3, 1.0},  {2.4, 1.0},  {2.6, 0.0},   {3.6, 0.0},
      {3.8, 0.55}, {4.9, 0.55}, {5.1, 1.0},  {6.3, 1.0},  {6.5, 0.0},   {7.6, 0.0},
      {7.7, 1.0},  {8.0, 1.0},  {8.1, 0.0},  {8.6, 0.0},  {8.8, 0.85},  {9.5, 1.0},
      {10.4, 1.0}, {10.6, 0.3}, {11.0, 0.3}, {11.1, 0.0}, {11.5, 0.0},  {13.0, 0.0},
  }};
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // The first key at or after t ends the segment: t = 1.15 lies halfway between 1.0 and 1.3,
    // giving 0.5.
    if (t <= keys[i][0]) {
      const double span = keys[i][0] - keys[i - 1][0];
      const double f = span > 0.0 ? (t - keys[i - 1][0]) / span : 1.0;
      return keys[i - 1][1] + f * (keys[i][1] - keys[i - 1][1]);
    }
  }
  return 0.0;
}

}  // namespace

Sound MakeJump() {
  const PcmFormat format{1, 11025, 8};
  const double rate = format.samplesPerSec;
  const std::size_t count = 5600;  // a little over half a second
  Sound sound{format, {}};
  sound.data.reserve(count);
  double phase = 0.0;
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / rate;
    // The pitch shoots up and wobbles like a spring settling down.
    const double sweep = 210.0 + 720.0 * (1.0 - std::exp(-t / 0.085));
    const double wobble = 1.0 + 0.13 * std::exp(-t / 0.17) * std::sin(kTwoPi * 13.0 * t);
    // Phase counts cycles and adds up the current frequency; multiplying a changing frequency by t
    // would bend the pitch wrongly.
    phase += sweep * wobble / rate;
    const double tone = std::sin(kTwoPi * phase) + 0.3 * std::sin(2.0 * kTwoPi * phase) +
                        0.12 * std::sin(3.0 * kTwoPi * phase);
    const double envelope = std::min(1.0, t / 0.004) * std::exp(-t / 0.2);
    PutSample8(sound.data, 0.62 * tone * envelope * EdgeFade(n, count, 8, 220));
  }
  return sound;
}

Sound MakeWalk() {
  const PcmFormat format{1, 22050, 16};
  const double rate = format.samplesPerSec;
  const std::size_t count = 22050;  // one second: two steps per pass of the loop
  Footstep left(rate, 74.0, 1.0, 0x5EED0001u);
  Footstep right(rate, 66.0, 0.85, 0x5EED0002u);
  Sound sound{format, {}};
  sound.data.reserve(count * 2);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / rate;
    // The steps start 0.5 s apart, and the next pass brings the left foot 0.5 s after the right,
    // so the rhythm stays even across the loop.
    const double x = left.Sample(t - 0.02) + right.Sample(t - 0.52);
    // Both ends are silent, so the loop joins without a click.
    PutSample16(sound.data, 0.4 * x * EdgeFade(n, count, 64, 441));
  }
  return sound;
}

Sound MakeChainSaw() {
  const PcmFormat format{2, 22050, 16};
  const double rate = format.samplesPerSec;
  const std::size_t count = 12 * 22050;
  Noise firing(0xC4A1u), chainLeft(0xC4A2u), chainRight(0xC4A3u), drift(0xC4A4u);
  OnePoleLowPass wander(1.5, rate);
  OnePoleLowPass body(900.0, rate);
  BandPass muffler, rasp[2];
  std::array<double, 8> delay{};

  double speed = 0.0;  // 0 idle .. 1 full revs, following the throttle with some inertia
  double phase = 0.0;
  double stroke = 1.0;
  Sound sound{format, {}};
  sound.data.reserve(count * 4);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double target = Throttle(t);
    const double lag = target > speed ? 0.22 : 0.55;
    // Closes a small part of the gap per sample, with a time constant of 0.22 s when revving up
    // and 0.55 s when slowing.
    speed += (target - speed) * (1.0 - std::exp(-1.0 / (lag * rate)));

    // A slowly wandering engine speed, rougher at idle: no two seconds sound the same.
    const double jitter = wander.Process(drift.Next()) * (0.9 - 0.5 * speed);
    const double firingHz = (44.0 + 128.0 * speed) * (1.0 + jitter);
    phase += firingHz / rate;
    // One subtraction is enough, since a step is far below one cycle. Each new cycle draws a new
    // strength, 0.5 to 1.0 at idle and 0.65 to 0.85 at full revs.
    if (phase >= 1.0) {
      phase -= 1.0;
      stroke = 0.75 + 0.25 * firing.Next() * (1.0 - 0.6 * speed);
    }
    // Retuning every 32 samples saves sines and cosines; n = 0 is included, so the filters are
    // tuned before their first use.
    if (n % 32 == 0) {
      muffler.Tune(320.0 + 420.0 * speed, 2.5, rate);
      rasp[0].Tune(2600.0 + 900.0 * speed, 1.4, rate);
      rasp[1].Tune(2750.0 + 900.0 * speed, 1.4, rate);
    }
    // The mean of exp(-7 * phase) over a cycle is about 0.14, so subtracting it keeps the pulse
    // train nearly centred on zero.
    const double pulse = stroke * (std::exp(-phase * 7.0) - 0.14);
    const double engine = 0.6 * body.Process(pulse) + 0.5 * muffler.Process(pulse);
    const double chainLevel = 0.08 + 0.55 * speed * std::sqrt(speed);
    const double chainBeat = 1.0 + 0.35 * std::sin(kTwoPi * phase);
    const double l = rasp[0].Process(chainLeft.Next()) * chainLevel * chainBeat;
    const double r = rasp[1].Process(chainRight.Next()) * chainLevel * chainBeat;
    // Read before the slot is overwritten, this is the engine from 8 samples ago, about 0.36 ms;
    // the first 8 reads are zero.
    const double delayed = delay[n % delay.size()];
    delay[n % delay.size()] = engine;

    const double fade = EdgeFade(n, count, 441, 1764);
    auto shape = [](double x) { return std::tanh(1.5 * x) / std::tanh(1.5); };
    PutSample16(sound.data, 0.8 * fade * shape(0.95 * engine + l));
    PutSample16(sound.data, 0.8 * fade * shape(0.8 * engine + 0.15 * delayed + r));
  }
  return sound;
}

std::vector<std::uint8_t> WaveFileBytes(const Sound& sound) {
  const PcmFormat& f = sound.format;
  const auto blockAlign = static_cast<std::uint16_t>(f.channels * (f.bitsPerSample / 8));
  const auto dataBytes = static_cast<std::uint32_t>(sound.data.size());
  std::vector<std::uint8_t> out;
  out.reserve(44 + sound.data.size() + 1);
  PutTag(out, "RIFF");
  // Counts what follows this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header, the
  // samples and the pad byte. The jump's 5600 bytes give 5636.
  PutU32(out, 36 + dataBytes + (dataBytes & 1));
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, f.channels);
  PutU32(out, f.samplesPerSec);
  PutU32(out, f.samplesPerSec * blockAlign);
  PutU16(out, blockAlign);
  PutU16(out, f.bitsPerSample);
  PutTag(out, "data");
  PutU32(out, dataBytes);
  for (std::uint8_t byte : sound.data) out.push_back(byte);
  if (dataBytes & 1) out.push_back(0);  // chunks are padded to an even size
  return out;
}

bool WriteDemoWaves(const std::string& folder, std::string& error) {
  const struct {
    const char* name;
    Sound (*make)();
  } files[] = {{"jump.wav", MakeJump}, {"walk.wav", MakeWalk}, {"chainsw.wav", MakeChainSaw}};
  for (const auto& file : files) {
    const std::string path = folder + "/" + file.name;
    const std::vector<std::uint8_t> bytes = WaveFileBytes(file.make());
    // A failed open leaves the stream in a failed state, in which write does nothing, so the one
    // check after close covers opening, writing and flushing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace demo_waves
