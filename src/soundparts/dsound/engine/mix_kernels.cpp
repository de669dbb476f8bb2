#include "soundparts/dsound/engine/mix_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace soundparts {

namespace dsound {
namespace {

// Samples are stored in the host's byte order, which PCM data shares on every target we build.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kOne = std::uint64_t{1} << 32;
constexpr float kFracScale = 1.0f / 4294967296.0f;

// The loop bodies are written once and inlined into one function per instruction set, where
// the compiler vectorises them for that set.
#define DSOUND_MIX_INLINE inline __attribute__((always_inline))
#define DSOUND_TARGET_AVX2 __attribute__((target("avx2")))
#define DSOUND_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

template <class T>
DSOUND_MIX_INLINE float SampleAt(const std::uint8_t* p, std::size_t index) {
  if constexpr (sizeof(T) == 1) {
    return (static_cast<float>(p[index]) - 128.0f) * 256.0f;
  } else {
    std::int16_t s;
    std::memcpy(&s, p + 2 * index, 2);
    return static_cast<float>(s);
  }
}

// Output channel `c` of the source frame at `frame`: mono is spread to both sides, stereo
// folded to mono by averaging.
template <class T, int kIn, int kOut>
DSOUND_MIX_INLINE float ChannelOf(const std::uint8_t* frame, int c) {
  if constexpr (kIn == kOut) {
    return SampleAt<T>(frame, static_cast<std::size_t>(c));
  } else if constexpr (kIn == 1) {
    return SampleAt<T>(frame, 0);
  } else {
    return 0.5f * (SampleAt<T>(frame, 0) + SampleAt<T>(frame, 1));
  }
}

// The fraction of a 32.32 position; the conversion of the 32 bits is exact to the float's
// rounding on every path.
DSOUND_MIX_INLINE float Fraction(std::uint32_t low) { return static_cast<float>(low) * kFracScale; }

DSOUND_MIX_INLINE float Lerp(float a, float b, float f) { return a + f * (b - a); }

template <class T, int kIn, int kOut>
DSOUND_MIX_INLINE void AccumulateBody(const std::uint8_t* __restrict src, std::uint32_t count,
                                      float gain, float* __restrict mix) {
  // Indices of the pointer's width: 32-bit ones could wrap, which keeps the loop scalar.
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (kIn == kOut) {
      for (std::size_t c = 0; c < kOut; ++c) mix[i * kOut + c] += gain * SampleAt<T>(src, i * kIn + c);
    } else if constexpr (kIn == 1) {
      const float s = gain * SampleAt<T>(src, i);
      mix[2 * i] += s;
      mix[2 * i + 1] += s;
    } else {
      mix[i] += gain * 0.5f * (SampleAt<T>(src, 2 * i) + SampleAt<T>(src, 2 * i + 1));
    }
  }
}

// Points at 32.32 positions `pos`, `pos + step`, ... relative to the frame at `seg`; each reads
// the frame it falls on and the next one, which the caller guarantees are both in memory.
template <class T, int kIn, int kOut>
DSOUND_MIX_INLINE void InterpolateBody(const std::uint8_t* __restrict seg, std::uint64_t pos,
                                       std::uint64_t step, std::uint32_t count, float gain,
                                       float* __restrict mix) {
  constexpr std::size_t kFrameBytes = sizeof(T) * kIn;
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint64_t at = pos + j * step;
    const std::uint8_t* a = seg + static_cast<std::size_t>(at >> 32) * kFrameBytes;
    const float f = Fraction(static_cast<std::uint32_t>(at));
    for (int c = 0; c < kOut; ++c) {
      const float x = ChannelOf<T, kIn, kOut>(a, c);
      const float y = ChannelOf<T, kIn, kOut>(a + kFrameBytes, c);
      mix[j * kOut + c] += gain * Lerp(x, y, f);
    }
  }
}

// Saturate, then round to nearest through the float adder (adding 1.5 * 2^23 leaves no
// fraction bits): branch-free, so that the loops vectorise.
DSOUND_MIX_INLINE std::int32_t ToInt(float v) {
  float clamped = v > 32767.0f ? 32767.0f : v;
  clamped = clamped < -32768.0f ? -32768.0f : clamped;
  constexpr float kRound = 12582912.0f;
  return static_cast<std::int32_t>((clamped + kRound) - kRound);
}

DSOUND_MIX_INLINE void Write8Body(const float* __restrict mix, std::uint32_t samples,
                                  std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<std::uint8_t>((ToInt(mix[i]) >> 8) + 128);
  }
}

DSOUND_MIX_INLINE void Write16Body(const float* __restrict mix, std::uint32_t samples,
                                   std::uint8_t* __restrict out) {
  // Through a small aligned block, which the vectoriser handles better than byte stores.
  constexpr std::uint32_t kBlock = 256;
  alignas(64) std::int16_t block[kBlock];
  for (std::uint32_t at = 0; at < samples; at += kBlock) {
    const std::uint32_t n = samples - at < kBlock ? samples - at : kBlock;
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>(ToInt(mix[at + i]));
    std::memcpy(out + 2 * at, block, 2 * n);
  }
}

using AccumulateFn = void (*)(const std::uint8_t*, std::uint32_t, float, float*);
using InterpolateFn = void (*)(const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t,
                               float, float*);
using WriteFn = void (*)(const float*, std::uint32_t, std::uint8_t*);

// One instruction set's loops, by [16 bits][source channels - 1][output channels - 1].
struct PathKernels {
  AccumulateFn accumulate[2][2][2];
  InterpolateFn interpolate[2][2][2];
  WriteFn write8;
  WriteFn write16;
};

// The functions of one path: each body inlined under the path's target.
#define DSOUND_DEFINE_PATH(NS, TARGET)                                                          \
  namespace NS {                                                                                \
  template <class T, int kIn, int kOut>                                                         \
  TARGET void Accumulate(const std::uint8_t* src, std::uint32_t count, float gain, float* mix) { \
    AccumulateBody<T, kIn, kOut>(src, count, gain, mix);                                        \
  }                                                                                             \
  template <class T, int kIn, int kOut>                                                         \
  TARGET void Interpolate(const std::uint8_t* seg, std::uint64_t pos, std::uint64_t step,       \
                          std::uint32_t count, float gain, float* mix) {                        \
    InterpolateBody<T, kIn, kOut>(seg, pos, step, count, gain, mix);                            \
  }                                                                                             \
  TARGET void Write8(const float* mix, std::uint32_t samples, std::uint8_t* out) {              \
    Write8Body(mix, samples, out);                                                              \
  }                                                                                             \
  TARGET void Write16(const float* mix, std::uint32_t samples, std::uint8_t* out) {             \
    Write16Body(mix, samples, out);                                                             \
  }                                                                                             \
  }

DSOUND_DEFINE_PATH(baseline, )
DSOUND_DEFINE_PATH(avx2, DSOUND_TARGET_AVX2)
DSOUND_DEFINE_PATH(avx512, DSOUND_TARGET_AVX512)

// 16-bit stereo to stereo, the common case, by hand: the compiler does not vectorise the
// indexed loads, and the CPU's gather instructions are slow. While the step is below two
// frames, the frames of a few consecutive points lie in one short run: that run is loaded
// once (masked to the frames the points read, which the caller guarantees are in memory) and
// each point's frame and the next one are picked from it by a permute. Larger steps take the
// plain loop.
constexpr std::uint64_t kRunStepLimit = 2 * kOne;

namespace avx2 {

DSOUND_TARGET_AVX2 void InterpolateStereo16(const std::uint8_t* seg, std::uint64_t pos,
                                            std::uint64_t step, std::uint32_t count, float gain,
                                            float* mix) {
  std::size_t j = 0;
  std::uint64_t at = pos;
  if (step < kRunStepLimit) {
    // Four points a round, from a run of at most eight frames.
    __m256i p = _mm256_setr_epi64x(static_cast<long long>(pos), static_cast<long long>(pos + step),
                                   static_cast<long long>(pos + 2 * step),
                                   static_cast<long long>(pos + 3 * step));
    const __m256i step4 = _mm256_set1_epi64x(static_cast<long long>(4 * step));
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 scale = _mm256_set1_ps(kFracScale);
    const __m256 k65536 = _mm256_set1_ps(65536.0f);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Frame indices (the positions' high halves) to lanes 0-3, fractions to lanes 4-7.
    const __m256i split = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
    const __m256i twice = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3);
    const __m256i next = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i spread = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (; j + 4 <= count; j += 4, at += 4 * step) {
      const auto first = static_cast<std::uint32_t>(at >> 32);
      const auto span = static_cast<int>(static_cast<std::uint32_t>((at + 3 * step) >> 32) - first + 2);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(span), lanes);
      const __m256i run =
          _mm256_maskload_epi32(reinterpret_cast<const int*>(seg + std::size_t{first} * 4), mask);
      const __m256i q = _mm256_permutevar8x32_epi32(p, split);
      const __m256i rel = _mm256_sub_epi32(q, _mm256_set1_epi32(static_cast<int>(first)));
      const __m256i pick = _mm256_add_epi32(_mm256_permutevar8x32_epi32(rel, twice), next);
      // Per point: this frame in the low half, the next one in the high half.
      const __m256i sorted = _mm256_permutevar8x32_epi32(run, pick);
      const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(sorted)));
      const __m256 y = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(sorted, 1)));
      // The unsigned 32 bits of the fraction in two exact halves, added with one rounding.
      const __m256 f = _mm256_mul_ps(
          _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(q, 16)), k65536),
                        _mm256_cvtepi32_ps(_mm256_and_si256(q, low16))),
          scale);
      const __m256 fd = _mm256_permutevar8x32_ps(f, spread);
      const __m256 lerp = _mm256_add_ps(x, _mm256_mul_ps(fd, _mm256_sub_ps(y, x)));
      float* m = mix + 2 * j;
      _mm256_storeu_ps(m, _mm256_add_ps(_mm256_loadu_ps(m), _mm256_mul_ps(g, lerp)));
      p = _mm256_add_epi64(p, step4);
    }
  }
  InterpolateBody<std::int16_t, 2, 2>(seg, at, step, count - static_cast<std::uint32_t>(j), gain,
                                      mix + 2 * j);
}

}  // namespace avx2

// The compiler's own AVX-512 headers start some conversions from a deliberately undefined
// register, which its flow analysis mistakes for a read of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace avx512 {

DSOUND_TARGET_AVX512 void InterpolateStereo16(const std::uint8_t* seg, std::uint64_t pos,
                                              std::uint64_t step, std::uint32_t count, float gain,
                                              float* mix) {
  std::size_t j = 0;
  std::uint64_t at = pos;
  if (step < kRunStepLimit) {
    // Eight points a round, from a run of at most sixteen frames.
    __m512i p = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(pos)),
                                 _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7),
                                                    _mm512_set1_epi64(static_cast<long long>(step))));
    const __m512i step8 = _mm512_set1_epi64(static_cast<long long>(8 * step));
    const __m512 g = _mm512_set1_ps(gain);
    const __m256 scale = _mm256_set1_ps(kFracScale);
    const __m256i one = _mm256_set1_epi32(1);
    const __m512i spread = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    for (; j + 8 <= count; j += 8, at += 8 * step) {
      const auto first = static_cast<std::uint32_t>(at >> 32);
      const std::uint32_t span = static_cast<std::uint32_t>((at + 7 * step) >> 32) - first + 2;
      const auto mask = static_cast<__mmask16>((std::uint32_t{1} << span) - 1);
      const __m512i run = _mm512_maskz_loadu_epi32(mask, seg + std::size_t{first} * 4);
      const __m256i rel = _mm256_sub_epi32(_mm512_cvtepi64_epi32(_mm512_srli_epi64(p, 32)),
                                           _mm256_set1_epi32(static_cast<int>(first)));
      const __m512i pick =
          _mm512_inserti64x4(_mm512_castsi256_si512(rel), _mm256_add_epi32(rel, one), 1);
      // Per point: this frame in the low half, the next one in the high half.
      const __m512i sorted = _mm512_permutexvar_epi32(pick, run);
      const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(sorted)));
      const __m512 y = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(sorted, 1)));
      const __m256 f = _mm256_mul_ps(_mm256_cvtepu32_ps(_mm512_cvtepi64_epi32(p)), scale);
      const __m512 fd = _mm512_permutexvar_ps(spread, _mm512_castps256_ps512(f));
      const __m512 lerp = _mm512_add_ps(x, _mm512_mul_ps(fd, _mm512_sub_ps(y, x)));
      float* m = mix + 2 * j;
      _mm512_storeu_ps(m, _mm512_add_ps(_mm512_loadu_ps(m), _mm512_mul_ps(g, lerp)));
      p = _mm512_add_epi64(p, step8);
    }
  }
  InterpolateBody<std::int16_t, 2, 2>(seg, at, step, count - static_cast<std::uint32_t>(j), gain,
                                      mix + 2 * j);
}

// Mono sources: a run of up to sixteen samples is converted to floats once, and each point's
// sample and the next one are picked from it.
template <class T, int kOut>
DSOUND_TARGET_AVX512 void InterpolateMono(const std::uint8_t* seg, std::uint64_t pos,
                                          std::uint64_t step, std::uint32_t count, float gain,
                                          float* mix) {
  std::size_t j = 0;
  std::uint64_t at = pos;
  if (step < kRunStepLimit) {
    __m512i p = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(pos)),
                                 _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7),
                                                    _mm512_set1_epi64(static_cast<long long>(step))));
    const __m512i step8 = _mm512_set1_epi64(static_cast<long long>(8 * step));
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 scale = _mm256_set1_ps(kFracScale);
    const __m256i one = _mm256_set1_epi32(1);
    const __m512i spread = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    for (; j + 8 <= count; j += 8, at += 8 * step) {
      const auto first = static_cast<std::uint32_t>(at >> 32);
      const std::uint32_t span = static_cast<std::uint32_t>((at + 7 * step) >> 32) - first + 2;
      const auto mask = static_cast<__mmask16>((std::uint32_t{1} << span) - 1);
      __m512 run;
      if constexpr (sizeof(T) == 2) {
        run = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(mask, seg + std::size_t{first} * 2)));
      } else {
        run = _mm512_mul_ps(
            _mm512_sub_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, seg + first))),
                          _mm512_set1_ps(128.0f)),
            _mm512_set1_ps(256.0f));
      }
      const __m256i rel = _mm256_sub_epi32(_mm512_cvtepi64_epi32(_mm512_srli_epi64(p, 32)),
                                           _mm256_set1_epi32(static_cast<int>(first)));
      const __m256 x = _mm512_castps512_ps256(_mm512_permutexvar_ps(_mm512_castsi256_si512(rel), run));
      const __m256 y = _mm512_castps512_ps256(
          _mm512_permutexvar_ps(_mm512_castsi256_si512(_mm256_add_epi32(rel, one)), run));
      const __m256 f = _mm256_mul_ps(_mm256_cvtepu32_ps(_mm512_cvtepi64_epi32(p)), scale);
      const __m256 v = _mm256_mul_ps(g, _mm256_add_ps(x, _mm256_mul_ps(f, _mm256_sub_ps(y, x))));
      if constexpr (kOut == 1) {
        float* m = mix + j;
        _mm256_storeu_ps(m, _mm256_add_ps(_mm256_loadu_ps(m), v));
      } else {
        float* m = mix + 2 * j;
        const __m512 both = _mm512_permutexvar_ps(spread, _mm512_castps256_ps512(v));
        _mm512_storeu_ps(m, _mm512_add_ps(_mm512_loadu_ps(m), both));
      }
      p = _mm512_add_epi64(p, step8);
    }
  }
  InterpolateBody<T, 1, kOut>(seg, at, step, count - static_cast<std::uint32_t>(j), gain, mix + kOut * j);
}

}  // namespace avx512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define DSOUND_PATH_KERNELS(NS)                                                                  \
  PathKernels {                                                                                  \
    {{{&NS::Accumulate<std::uint8_t, 1, 1>, &NS::Accumulate<std::uint8_t, 1, 2>},                \
      {&NS::Accumulate<std::uint8_t, 2, 1>, &NS::Accumulate<std::uint8_t, 2, 2>}},               \
     {{&NS::Accumulate<std::int16_t, 1, 1>, &NS::Accumulate<std::int16_t, 1, 2>},                \
      {&NS::Accumulate<std::int16_t, 2, 1>, &NS::Accumulate<std::int16_t, 2, 2>}}},              \
        {{{&NS::Interpolate<std::uint8_t, 1, 1>, &NS::Interpolate<std::uint8_t, 1, 2>},          \
          {&NS::Interpolate<std::uint8_t, 2, 1>, &NS::Interpolate<std::uint8_t, 2, 2>}},         \
         {{&NS::Interpolate<std::int16_t, 1, 1>, &NS::Interpolate<std::int16_t, 1, 2>},          \
          {&NS::Interpolate<std::int16_t, 2, 1>, &NS::Interpolate<std::int16_t, 2, 2>}}},        \
        &NS::Write8, &NS::Write16                                                                \
  }

PathKernels MakeAvx2Kernels() {
  PathKernels k = DSOUND_PATH_KERNELS(avx2);
  k.interpolate[1][1][1] = &avx2::InterpolateStereo16;
  return k;
}

PathKernels MakeAvx512Kernels() {
  PathKernels k = DSOUND_PATH_KERNELS(avx512);
  k.interpolate[1][1][1] = &avx512::InterpolateStereo16;
  k.interpolate[0][0][0] = &avx512::InterpolateMono<std::uint8_t, 1>;
  k.interpolate[0][0][1] = &avx512::InterpolateMono<std::uint8_t, 2>;
  k.interpolate[1][0][0] = &avx512::InterpolateMono<std::int16_t, 1>;
  k.interpolate[1][0][1] = &avx512::InterpolateMono<std::int16_t, 2>;
  return k;
}

const PathKernels kBaselineKernels = DSOUND_PATH_KERNELS(baseline);
const PathKernels kAvx2Kernels = MakeAvx2Kernels();
const PathKernels kAvx512Kernels = MakeAvx512Kernels();

const PathKernels& KernelsFor(MixPath path) {
  switch (path) {
    case MixPath::kAvx512:
      return kAvx512Kernels;
    case MixPath::kAvx2:
      return kAvx2Kernels;
    case MixPath::kBaseline:
      break;
  }
  return kBaselineKernels;
}

struct FormatIndex {
  int bits16;
  int in;
  int out;
};

FormatIndex IndexOf(const PcmFormat& in, int outChannels) {
  return {in.bits == 8 ? 0 : 1, in.channels == 1 ? 0 : 1, outChannels == 1 ? 0 : 1};
}

// Rates and formats line up with the output: the voice's frames are added as they are.
VoiceAdvance MixPlain(Voice& v, float* mix, std::uint32_t frames, int outChannels,
                      const PathKernels& kernels) {
  const std::uint32_t ba = v.format.BlockAlign();
  const FormatIndex fi = IndexOf(v.format, outChannels);
  const AccumulateFn accumulate = kernels.accumulate[fi.bits16][fi.in][fi.out];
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
    if (v.looping && v.readFrame == v.frames) v.readFrame = 0;
  }
  advance.ended = !v.looping && v.readFrame >= v.frames;
  return advance;
}

// The frames that one quantum of a resampled voice reads, by window index: first the history
// carried from the last quantum, then `fetched` frames of the buffer from the read position on
// (across the wrap of a looping buffer), then silence.
class Window {
 public:
  Window(const Voice& v, std::uint32_t fetched, int outChannels)
      : v_(v), fetched_(fetched), oc_(outChannels), ba_(v.format.BlockAlign()) {}

  // Output channel `c` of window frame `k`.
  float At(std::uint32_t k, int c) const {
    if (k < v_.historyCount) return v_.history[k][c];
    const std::uint32_t m = k - v_.historyCount;
    if (m >= fetched_) return 0.0f;
    const std::uint32_t frame =
        static_cast<std::uint32_t>((std::uint64_t{v_.readFrame} + m) % v_.frames);
    const std::uint8_t* p = v_.data + std::size_t{frame} * ba_;
    const bool wide = v_.format.bits == 16;
    if (v_.format.channels == static_cast<std::uint32_t>(oc_)) {
      return wide ? SampleAt<std::int16_t>(p, static_cast<std::uint32_t>(c))
                  : SampleAt<std::uint8_t>(p, static_cast<std::uint32_t>(c));
    }
    if (v_.format.channels == 1) return wide ? SampleAt<std::int16_t>(p, 0) : SampleAt<std::uint8_t>(p, 0);
    return wide ? ChannelOf<std::int16_t, 2, 1>(p, 0) : ChannelOf<std::uint8_t, 2, 1>(p, 0);
  }

  // The run of window frames around window frame `k` (at or past the history) that lies in one
  // piece of memory: its first window index and buffer frame, and its length.
  struct Run {
    std::uint32_t first;
    std::uint32_t frame;
    std::uint32_t length;
  };
  Run RunAt(std::uint32_t k) const {
    const std::uint32_t hc = v_.historyCount;
    const std::uint32_t m = k - hc;
    const std::uint32_t firstPiece = std::min(fetched_, v_.frames - v_.readFrame);
    if (m < firstPiece) return {hc, v_.readFrame, firstPiece};
    const std::uint32_t start = firstPiece + (m - firstPiece) / v_.frames * v_.frames;
    return {hc + start, 0, std::min(v_.frames, fetched_ - start)};
  }

 private:
  const Voice& v_;
  const std::uint32_t fetched_;
  const int oc_;
  const std::uint32_t ba_;
};

VoiceAdvance MixResampled(Voice& v, float* mix, std::uint32_t frames, std::uint64_t step, int oc,
                          const PathKernels& kernels) {
  const std::uint32_t hc = v.historyCount;
  std::uint32_t points = frames;
  if (!v.looping) {
    // Points at or past the end of a buffer played once are not rendered.
    const std::uint64_t windowStart = v.readFrame - hc;
    const std::uint64_t limit = (std::uint64_t{v.frames} - windowStart) << 32;
    const std::uint64_t before = limit > v.phase ? (limit - v.phase + step - 1) / step : 0;
    points = static_cast<std::uint32_t>(std::min<std::uint64_t>(points, before));
  }

  // The frames the points need: up to the last point's frame, and its neighbour unless the
  // point falls exactly on a frame.
  std::uint32_t window = hc;
  if (points > 0) {
    const std::uint64_t last = v.phase + (points - 1) * step;
    window = static_cast<std::uint32_t>(last >> 32) + 1 + ((last & 0xFFFFFFFFu) != 0 ? 1 : 0);
    window = std::max(window, hc);
  }
  std::uint32_t fetched = window - hc;
  if (!v.looping) fetched = std::min(fetched, v.frames - v.readFrame);
  const Window frameAt(v, fetched, oc);

  const FormatIndex fi = IndexOf(v.format, oc);
  const InterpolateFn interpolate = kernels.interpolate[fi.bits16][fi.in][fi.out];
  const std::uint32_t ba = v.format.BlockAlign();
  std::uint32_t j = 0;
  while (j < points) {
    const std::uint64_t pos = v.phase + j * step;
    const auto k = static_cast<std::uint32_t>(pos >> 32);
    if (k >= hc && k - hc < fetched) {
      // Points whose two frames lie in one piece of memory go to the loop in one call.
      const Window::Run run = frameAt.RunAt(k);
      const std::uint64_t end = std::uint64_t{run.first + run.length - 1} << 32;
      if (pos < end) {
        const std::uint64_t n = std::min<std::uint64_t>((end - pos + step - 1) / step, points - j);
        interpolate(v.data + std::size_t{run.frame} * ba, pos - (std::uint64_t{run.first} << 32), step,
                    static_cast<std::uint32_t>(n), v.gain, mix + std::size_t{j} * oc);
        j += static_cast<std::uint32_t>(n);
        continue;
      }
    }
    // A point that reads the history, the last frame of a piece or the silence after it.
    const float f = Fraction(static_cast<std::uint32_t>(pos));
    for (int c = 0; c < oc; ++c) {
      mix[std::size_t{j} * oc + c] += v.gain * Lerp(frameAt.At(k, c), frameAt.At(k + 1, c), f);
    }
    ++j;
  }

  const std::uint64_t next = v.phase + points * step;
  const std::uint32_t drop = static_cast<std::uint32_t>(next >> 32);
  std::uint32_t skipped = 0;
  if (drop <= window) {
    float kept[2][2] = {};
    const std::uint32_t keep = window - drop;
    for (std::uint32_t i = 0; i < keep; ++i) {
      for (int c = 0; c < oc; ++c) kept[i][c] = frameAt.At(drop + i, c);
    }
    std::memcpy(v.history, kept, sizeof kept);
    v.historyCount = keep;
  } else {
    // Downsampling steps over frames that no point needs: they are passed all the same.
    v.historyCount = 0;
    skipped = drop - window;
  }
  v.phase = next - (std::uint64_t{drop} << 32);

  VoiceAdvance advance;
  if (v.looping) {
    advance.frames = fetched + skipped;
    v.readFrame = static_cast<std::uint32_t>((std::uint64_t{v.readFrame} + advance.frames) % v.frames);
  } else {
    const std::uint32_t to = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v.frames, std::uint64_t{v.readFrame} + fetched + skipped));
    advance.frames = to - v.readFrame;
    v.readFrame = to;
    advance.ended = v.readFrame >= v.frames;
  }
  return advance;
}

}  // namespace

bool MixPathSupported(MixPath path) noexcept {
  __builtin_cpu_init();
  switch (path) {
    case MixPath::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx2");
    case MixPath::kAvx2:
      return __builtin_cpu_supports("avx2");
    case MixPath::kBaseline:
      return true;
  }
  return false;
}

MixPath BestMixPath() noexcept {
  static const MixPath best = [] {
    for (MixPath path : {MixPath::kAvx512, MixPath::kAvx2}) {
      if (MixPathSupported(path)) return path;
    }
    return MixPath::kBaseline;
  }();
  return best;
}

VoiceAdvance MixVoice(Voice& v, float* mix, std::uint32_t frames, const PcmFormat& output,
                      MixPath path) noexcept {
  if (v.frames == 0 || frames == 0) return {};
  const PathKernels& kernels = KernelsFor(path);
  const std::uint64_t step = (std::uint64_t{v.frequency} << 32) / output.rate;
  if (step == kOne && v.phase == (std::uint64_t{v.historyCount} << 32)) {
    return MixPlain(v, mix, frames, output.channels, kernels);
  }
  return MixResampled(v, mix, frames, step, output.channels, kernels);
}

void PrefetchVoice(const Voice& v, std::uint32_t frames, const PcmFormat& output) noexcept {
  if (v.frames == 0 || v.readFrame >= v.frames) return;
  // The frames one quantum takes at the voice's rate, up to the end of the buffer; enough lines
  // for a quantum of 10 ms at 48 kHz, which keeps the hint's own cost small.
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxLines = 64;
  const std::uint64_t need = std::uint64_t{frames} * v.frequency / output.rate + 2;
  const std::size_t ba = v.format.BlockAlign();
  const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(need, v.frames - v.readFrame)) * ba;
  const std::uint8_t* p = v.data + std::size_t{v.readFrame} * ba;
  const std::size_t lines = std::min(kMaxLines, (bytes + kLine - 1) / kLine);
  for (std::size_t i = 0; i < lines; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(p + i * kLine), _MM_HINT_T0);
  }
}

void WriteOutput(const float* mix, std::uint32_t frames, const PcmFormat& output,
                 std::uint8_t* out, MixPath path) noexcept {
  const PathKernels& kernels = KernelsFor(path);
  const std::uint32_t samples = frames * output.channels;
  (output.bits == 8 ? kernels.write8 : kernels.write16)(mix, samples, out);
}

}  // namespace dsound

}  // namespace soundparts
