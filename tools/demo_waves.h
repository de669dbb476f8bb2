// The three sounds of the demo window, synthesized from fixed seeds so that every build writes
// the same bytes: a springy jump, a seamless loop of footsteps and a long chain saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo_waves {

struct PcmFormat {
  std::uint16_t channels;
  std::uint32_t samplesPerSec;
  std::uint16_t bitsPerSample;  // 8 (unsigned) or 16 (signed)
};

// A PCM sound: its format and its interleaved sample bytes, little-endian.
struct Sound {
  PcmFormat format;
  std::vector<std::uint8_t> data;
};

// "jump.wav": about half a second, 11025 Hz, 8-bit mono.
Sound MakeJump();
// "walk.wav": two footsteps in exactly one second, 22050 Hz, 16-bit mono, silent at both ends
// so that it loops without a click.
Sound MakeWalk();
// "chainsw.wav": about 12 seconds of an engine revving and idling, 22050 Hz, 16-bit stereo.
Sound MakeChainSaw();

// The bytes of a canonical RIFF/WAVE file: "fmt " chunk of 16 bytes, then the "data" chunk.
std::vector<std::uint8_t> WaveFileBytes(const Sound& sound);

// Writes jump.wav, walk.wav and chainsw.wav into `folder` (which must exist). Returns false and
// fills `error` when a file cannot be written.
bool WriteDemoWaves(const std::string& folder, std::string& error);

}  // namespace demo_waves
