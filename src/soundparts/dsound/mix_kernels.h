// The inner loops of the mixer: converting, resampling and accumulating one voice into the
// float mix, and turning the mix into output samples. Samples are floats on the 16-bit scale.
#pragma once

#include <cstdint>

#include "soundparts/dsound/pcm_format.h"
#include "soundparts/dsound/voice.h"

namespace soundparts {

namespace dsound {

// Room for the source frames that one quantum of at most 10 ms can need at the highest rate,
// plus the interpolation's neighbours.
inline constexpr std::uint32_t kScratchFrames = 2064;

struct VoiceAdvance {
  std::uint32_t frames = 0;  // how far the play cursor moved, in frames (across wraps)
  bool ended = false;        // a buffer played once has been taken up to its last frame
};

// Adds `frames` output frames of `voice` into `mix` (output channels interleaved) and moves
// its cursor. `scratch` holds kScratchFrames * 2 floats.
VoiceAdvance MixVoice(Voice& voice, float* mix, std::uint32_t frames, const PcmFormat& output,
                      float* scratch) noexcept;

// Saturates the mix once into the output's sample format.
void WriteOutput(const float* mix, std::uint32_t frames, const PcmFormat& output,
                 std::uint8_t* out) noexcept;

}  // namespace dsound

}  // namespace soundparts
