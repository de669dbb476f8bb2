/*
 * Adds one voice at a time to a float mix, then turns the finished mix into output samples.
 * MixVoice compares the voice's frequency with the output rate: MixPlain adds frames straight from
 * the buffer, while MixResampled builds a window in scratch from the voice's history and newly
 * fetched frames and interpolates over it. Both paths leave readFrame, phase and history ready for
 * the next call, so a voice's calls must follow one another in output order. Nothing is clipped
 * until WriteOutput, so loud voices can still cancel each other in the mix.
 */
#include "soundparts/dsound/mix_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace soundparts {

namespace dsound {
namespace {

// Samples are stored in the host's byte order, which PCM data shares on every target we build.
static_assert(std::endian::native == std::endian::little);

// One source frame per output frame, in the 32.32 fixed point of phase and step.
constexpr std::uint64_t kOne = std::uint64_t{1} << 32;
constexpr float kFracScale = 1.0f / 4294967296.0f;

template <class T>
inline float SampleAt(const std::uint8_t* p, std::uint32_t index) {
  if constexpr (sizeof(T) == 1) {
    // Unsigned 8-bit samples are centred on 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
    // 32512.
    return (static_cast<float>(p[index]) - 128.0f) * 256.0f;
  } else {
    std::int16_t s;
    std::memcpy(&s, p + 2 * index, 2);
    return static_cast<float>(s);
  }
}

// Source frames into output channels: mono is spread to both sides, stereo folded to mono by
// averaging.
template <class T, int kIn, int kOut>
void Convert(const std::uint8_t* src, std::uint32_t count, float* dst) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if constexpr (kIn == kOut) {
      for (int c = 0; c < kOut; ++c) dst[i * kOut + c] = SampleAt<T>(src, i * kIn + c);
    } else if constexpr (kIn == 1) {
      const float s = SampleAt<T>(src, i);
      dst[2 * i] = s;
      dst[2 * i + 1] = s;
    } else {
      dst[i] = 0.5f * (SampleAt<T>(src, 2 * i) + SampleAt<T>(src, 2 * i + 1));
    }
  }
}

// Lays out channels as Convert does, but applies the gain and adds to the mix directly, so the
// plain path needs no scratch.
template <class T, int kIn, int kOut>
void Accumulate(const std::uint8_t* src, std::uint32_t count, float gain, float* mix) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if constexpr (kIn == kOut) {
      for (int c = 0; c < kOut; ++c) mix[i * kOut + c] += gain * SampleAt<T>(src, i * kIn + c);
    } else if constexpr (kIn == 1) {
      const float s = gain * SampleAt<T>(src, i);
      mix[2 * i] += s;
      mix[2 * i + 1] += s;
    } else {
      mix[i] += gain * 0.5f * (SampleAt<T>(src, 2 * i) + SampleAt<T>(src, 2 * i + 1));
    }
  }
}

template <int kOut>
void Interpolate(const float* window, std::uint64_t phase, std::uint64_t step, std::uint32_t count,
                 float gain, float* mix) {
  for (std::uint32_t j = 0; j < count; ++j) {
    // Computed from j in 64 bits, with the frame index in the high half and the fraction in the
    // low half. From phase 0, a step of one half gives positions 0, 0.5, 1 and 1.5.
    const std::uint64_t pos = phase + j * step;
    const std::uint32_t i = static_cast<std::uint32_t>(pos >> 32);
    const float f = static_cast<float>(static_cast<std::uint32_t>(pos)) * kFracScale;
    for (int c = 0; c < kOut; ++c) {
      const float a = window[i * kOut + c];
      // The right neighbour is read even when f is 0, so the window must hold one frame beyond the
      // last point's index.
      const float b = window[(i + 1) * kOut + c];
      // Gain is applied here and not in Convert, so the history keeps unscaled samples and a new
      // gain applies to them too.
      mix[j * kOut + c] += gain * (a + f * (b - a));
    }
  }
}

using ConvertFn = void (*)(const std::uint8_t*, std::uint32_t, float*);
using AccumulateFn = void (*)(const std::uint8_t*, std::uint32_t, float, float*);

template <class T, int kIn>
struct Kernels {
  static ConvertFn PickConvert(int out) { return out == 1 ? &Convert<T, kIn, 1> : &Convert<T, kIn, 2>; }
  static AccumulateFn PickAccumulate(int out) {
    return out == 1 ? &Accumulate<T, kIn, 1> : &Accumulate<T, kIn, 2>;
  }
};

// Choosing the loop once per call keeps the format tests out of the per-sample work. Bits other
// than 8 are taken as 16, and out other than 1 as stereo.
ConvertFn PickConvert(const PcmFormat& in, int out) {
  if (in.bits == 8) {
    return in.channels == 1 ? Kernels<std::uint8_t, 1>::PickConvert(out)
                            : Kernels<std::uint8_t, 2>::PickConvert(out);
  }
  return in.channels == 1 ? Kernels<std::int16_t, 1>::PickConvert(out)
                          : Kernels<std::int16_t, 2>::PickConvert(out);
}

AccumulateFn PickAccumulate(const PcmFormat& in, int out) {
  if (in.bits == 8) {
    return in.channels == 1 ? Kernels<std::uint8_t, 1>::PickAccumulate(out)
                            : Kernels<std::uint8_t, 2>::PickAccumulate(out);
  }
  return in.channels == 1 ? Kernels<std::int16_t, 1>::PickAccumulate(out)
                          : Kernels<std::int16_t, 2>::PickAccumulate(out);
}

// Rates and formats line up with the output: the voice's frames are added as they are.
VoiceAdvance MixPlain(Voice& v, float* mix, std::uint32_t frames, int outChannels) {
  const std::uint32_t ba = v.format.BlockAlign();
  const AccumulateFn accumulate = PickAccumulate(v.format, outChannels);
  // MixVoice comes here only when the phase has passed exactly the frames in history, so the next
  // point is readFrame itself and clearing both loses nothing.
  v.historyCount = 0;
  v.phase = 0;
  std::uint32_t remaining = v.looping ? frames : std::min(frames, v.frames - v.readFrame);
  VoiceAdvance advance{remaining, false};
  while (remaining > 0) {
    const std::uint32_t run = std::min(remaining, v.frames - v.readFrame);
    accumulate(v.data + std::size_t{v.readFrame} * ba, run, v.gain, mix);
    mix += std::size_t{run} * outChannels;
    remaining -= run;
    v.readFrame += run;
    // Only a looping voice wraps; one played once stays at v.frames, which is how its end is
    // recognised below.
    if (v.looping && v.readFrame == v.frames) v.readFrame = 0;
  }
  advance.ended = !v.looping && v.readFrame >= v.frames;
  return advance;
}

// Fetches `count` frames from the read position on, across the wrap of a looping buffer.
std::uint32_t Fetch(const Voice& v, std::uint32_t count, ConvertFn convert, int outChannels,
                    float* dst) {
  const std::uint32_t ba = v.format.BlockAlign();
  // The caller gets the clipped count back and fills the rest with silence. The cursor is not
  // moved here; MixResampled does that once it also knows the skipped frames.
  if (!v.looping) count = std::min(count, v.frames - v.readFrame);
  std::uint32_t at = v.readFrame;
  std::uint32_t left = count;
  while (left > 0) {
    const std::uint32_t run = std::min(left, v.frames - at);
    convert(v.data + std::size_t{at} * ba, run, dst);
    dst += std::size_t{run} * outChannels;
    left -= run;
    at += run;
    if (at == v.frames) at = 0;
  }
  return count;
}

VoiceAdvance MixResampled(Voice& v, float* mix, std::uint32_t frames, std::uint64_t step,
                          int oc, float* scratch) {
  const std::uint32_t hc = v.historyCount;
  std::uint32_t points = frames;
  if (!v.looping) {
    // Points at or past the end of a buffer played once are not rendered.
    const std::uint64_t windowStart = v.readFrame - hc;
    const std::uint64_t limit = (std::uint64_t{v.frames} - windowStart) << 32;
    // Rounded up, to count the points strictly before the end: with 3 frames left, phase 0 and a
    // step of one half, that is 6 points, the last at 2.5.
    const std::uint64_t before = limit > v.phase ? (limit - v.phase + step - 1) / step : 0;
    points = static_cast<std::uint32_t>(std::min<std::uint64_t>(points, before));
  }
  {
    // Keeps the window and its silent neighbour within scratch, whatever the step.
    const std::uint64_t room = std::uint64_t{kScratchFrames - 4} << 32;
    const std::uint64_t fit = room > v.phase ? (room - v.phase) / step : 0;
    points = static_cast<std::uint32_t>(std::min<std::uint64_t>(points, fit));
  }

  std::uint32_t window = hc;
  if (points > 0) {
    const std::uint64_t last = v.phase + (points - 1) * step;
    // Frames up to the last point, plus its right neighbour if it falls between two. Four points
    // from 0 at a step of one half end at 1.5 and need 3 frames.
    window = static_cast<std::uint32_t>(last >> 32) + 1 + ((last & 0xFFFFFFFFu) != 0 ? 1 : 0);
    // A slow voice may need fewer frames than it already holds; without this, window - hc would
    // wrap around.
    window = std::max(window, hc);
  }
  // History is already in the output's channel layout, so it goes in front of the fetched frames
  // unconverted.
  for (std::uint32_t i = 0; i < hc; ++i) {
    for (int c = 0; c < oc; ++c) scratch[i * oc + c] = v.history[i][c];
  }
  const std::uint32_t fetched =
      Fetch(v, window - hc, PickConvert(v.format, oc), oc, scratch + std::size_t{hc} * oc);
  // Past the end of a buffer played once, and the neighbour of an exact last point: silence.
  std::fill(scratch + std::size_t{hc + fetched} * oc, scratch + std::size_t{window + 1} * oc, 0.0f);
  if (points > 0) {
    if (oc == 1) {
      Interpolate<1>(scratch, v.phase, step, points, v.gain, mix);
    } else {
      Interpolate<2>(scratch, v.phase, step, points, v.gain, mix);
    }
  }

  const std::uint64_t next = v.phase + points * step;
  const std::uint32_t drop = static_cast<std::uint32_t>(next >> 32);
  std::uint32_t skipped = 0;
  if (drop <= window) {
    // At most 2 frames remain, which is all that history has room for: the window reaches no more
    // than one frame past the last point's index.
    v.historyCount = window - drop;
    for (std::uint32_t i = 0; i < v.historyCount; ++i) {
      for (int c = 0; c < oc; ++c) v.history[i][c] = scratch[(drop + i) * oc + c];
    }
  } else {
    // Downsampling steps over frames that no point needs: they are passed all the same.
    v.historyCount = 0;
    // Two points from 0 at a step of 3 use a window of 4 frames, but the next point is 6, so 2
    // frames are skipped.
    skipped = drop - window;
  }
  // Dropping the whole frames makes the phase relative to the new oldest frame in history.
  v.phase = next - (std::uint64_t{drop} << 32);

  VoiceAdvance advance;
  if (v.looping) {
    advance.frames = fetched + skipped;
    v.readFrame = static_cast<std::uint32_t>((std::uint64_t{v.readFrame} + advance.frames) % v.frames);
  } else {
    // A skip can reach beyond the buffer, so the cursor stops at the end and the reported advance
    // is cut to match.
    const std::uint32_t to =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(v.frames, std::uint64_t{v.readFrame} + fetched + skipped));
    advance.frames = to - v.readFrame;
    v.readFrame = to;
    advance.ended = v.readFrame >= v.frames;
  }
  return advance;
}

}  // namespace

VoiceAdvance MixVoice(Voice& v, float* mix, std::uint32_t frames, const PcmFormat& output,
                      float* scratch) noexcept {
  if (v.frames == 0 || frames == 0) return {};
  const std::uint64_t step = (std::uint64_t{v.frequency} << 32) / output.rate;
  // At equal rates a voice whose phase is still between frames, or behind its history, keeps
  // interpolating, so that its position does not jump.
  if (step == kOne && v.phase == (std::uint64_t{v.historyCount} << 32)) {
    return MixPlain(v, mix, frames, output.channels);
  }
  return MixResampled(v, mix, frames, step, output.channels, scratch);
}

void WriteOutput(const float* mix, std::uint32_t frames, const PcmFormat& output,
                 std::uint8_t* out) noexcept {
  // Saturate, then round to nearest through the float adder (adding 1.5 * 2^23 leaves no
  // fraction bits): branch-free, so that the loops vectorise.
  const std::uint32_t samples = frames * output.channels;
  const auto toInt = [](float v) {
    float clamped = v > 32767.0f ? 32767.0f : v;
    clamped = clamped < -32768.0f ? -32768.0f : clamped;
    constexpr float kRound = 12582912.0f;
    // Here floats are spaced one apart, so the addition itself rounds: 2.6 comes out as 3. Letting
    // the compiler reassociate the sum would remove the rounding.
    return static_cast<std::int32_t>((clamped + kRound) - kRound);
  };
  if (output.bits == 8) {
    for (std::uint32_t i = 0; i < samples; ++i) {
      // The shift rounds down, so -32768 gives 0, 0 gives 128 and 32767 gives 255.
      out[i] = static_cast<std::uint8_t>((toInt(mix[i]) >> 8) + 128);
    }
  } else {
    // Through a small aligned block, which the vectoriser handles better than byte stores.
    constexpr std::uint32_t kBlock = 256;
    std::int16_t block[kBlock];
    for (std::uint32_t at = 0; at < samples; at += kBlock) {
      const std::uint32_t n = std::min(kBlock, samples - at);
      for (std::uint32_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>(toInt(mix[at + i]));
      // The offset is doubled because at counts samples and out counts bytes; the last block may
      // be shorter.
      std::memcpy(out + 2 * at, block, 2 * n);
    }
  }
}

}  // namespace dsound

}  // namespace soundparts
