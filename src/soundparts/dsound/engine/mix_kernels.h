// The inner loops of the mixer: resampling and accumulating one voice straight from its
// integer samples into the float mix, and turning the mix into output samples. Samples are
// floats on the 16-bit scale.
//
// The loops are built for several instruction sets; the widest one the CPU runs is chosen at
// run time, so the library itself still runs on any x86-64. Every path gives the same bits:
// the same operations in the same order, no fused multiply-add, exact conversions.
#pragma once

#include <cstdint>

#include "soundparts/dsound/engine/pcm_format.h"
#include "soundparts/dsound/engine/voice.h"

namespace soundparts {

namespace dsound {

struct VoiceAdvance {
  std::uint32_t frames = 0;  // how far the play cursor moved, in frames (across wraps)
  bool ended = false;        // a buffer played once has been taken up to its last frame
};

// The instruction sets that the loops are built for, narrowest first.
enum class MixPath { kBaseline, kAvx2, kAvx512 };

// Any thread. Whether this CPU runs `path`; kBaseline always.
bool MixPathSupported(MixPath path) noexcept;
// Any thread. The widest path this CPU runs, chosen on the first call.
MixPath BestMixPath() noexcept;

// The output's thread, under the mixer's lock. Adds `frames` output frames of `voice` into `mix`
// (output channels interleaved) and moves its cursor. `path` must be supported.
VoiceAdvance MixVoice(Voice& voice, float* mix, std::uint32_t frames, const PcmFormat& output,
                      MixPath path = BestMixPath()) noexcept;

// The output's thread, under the mixer's lock. Asks the CPU to start loading the samples that the
// next MixVoice of `voice` reads, so that mixing one voice overlaps fetching the next one's
// memory. Only a hint: nothing is read.
void PrefetchVoice(const Voice& voice, std::uint32_t frames, const PcmFormat& output) noexcept;

// The output's thread. Saturates the mix once into the output's sample format. `path` must be
// supported.
void WriteOutput(const float* mix, std::uint32_t frames, const PcmFormat& output,
                 std::uint8_t* out, MixPath path = BestMixPath()) noexcept;

}  // namespace dsound

}  // namespace soundparts
