#include "generated_sounds.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace example {

namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBits = 16;

// Interleaved left/right samples.
using Samples = std::vector<std::int16_t>;

void PutLittleEndian(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void WriteWave(const std::string& path, const Samples& samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
  const std::uint16_t blockAlign = kChannels * kBits / 8;
  std::vector<char> file;
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  PutLittleEndian(file, 36 + dataBytes, 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLittleEndian(file, 16, 4);
  PutLittleEndian(file, 1, 2);  // PCM
  PutLittleEndian(file, kChannels, 2);
  PutLittleEndian(file, kRate, 4);
  PutLittleEndian(file, kRate * blockAlign, 4);
  PutLittleEndian(file, blockAlign, 2);
  PutLittleEndian(file, kBits, 2);
  file.insert(file.end(), {'d', 'a', 't', 'a'});
  PutLittleEndian(file, dataBytes, 4);
  for (const std::int16_t sample : samples) {
    PutLittleEndian(file, static_cast<std::uint16_t>(sample), 2);
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(file.data(), static_cast<std::streamsize>(file.size()));
  if (out) out.close();
  if (!out) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
}

// One note: a sine with a quick attack and an exponential decay, the right channel a little
// quieter than the left so that the two differ.
void AddNote(Samples& samples, double frequency, double seconds, double decayPerSecond) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double attack = std::min(1.0, t / 0.005);
    const double level = 9000.0 * attack * std::exp(-decayPerSecond * t);
    const double wave = std::sin(2.0 * std::numbers::pi * frequency * t) +
                        0.3 * std::sin(2.0 * std::numbers::pi * 2.0 * frequency * t);
    samples.push_back(static_cast<std::int16_t>(std::lround(level * wave)));
    samples.push_back(static_cast<std::int16_t>(std::lround(0.8 * level * wave)));
  }
}

Samples Chime() {
  Samples samples;
  AddNote(samples, 880.0, 0.5, 6.0);
  return samples;
}

// 4.3 s of rising and falling notes, 0.25 s each, none of them silent. With the streaming
// buffer's 2 s (halves of 1 s) the data end inside a half, so the stream ends on the half's
// remaining silence.
Samples Tune() {
  static constexpr double kNotes[] = {392.00, 440.00, 493.88, 523.25, 587.33, 659.25,
                                      587.33, 523.25, 493.88, 440.00};
  Samples samples;
  const std::size_t wanted = std::size_t{43} * kRate / 10 * kChannels;
  for (std::size_t note = 0; samples.size() < wanted; ++note) {
    AddNote(samples, kNotes[note % std::size(kNotes)], 0.25, 3.0);
  }
  samples.resize(wanted);
  return samples;
}

}  // namespace

GeneratedSounds WriteGeneratedSounds(const std::string& folder) {
  GeneratedSounds sounds{folder + "/chime.wav", folder + "/tune.wav"};
  WriteWave(sounds.staticPath, Chime());
  WriteWave(sounds.streamPath, Tune());
  return sounds;
}

}  // namespace example
