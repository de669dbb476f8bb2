// The same voices rendered by OpenAL Soft's loopback device with its linear resampler, for
// comparison: stereo sources sent straight to the stereo output, mono ones panned to the
// centre, no HRTF, no limiter.
#include <al.h>
#include <alc.h>
#define AL_ALEXT_PROTOTYPES
#include <alext.h>

#include <cstring>
#include <string>

#include "bench/mixer_bench_common.h"

namespace mixer_bench {
namespace {

// Owns one loopback device and context with their buffers and sources. Use in order: construct,
// check Ready, add the voices, then Render; AddVoice and Render rely on what the constructor set
// up.
class Loopback {
 public:
  // An early return leaves ready_ false, and the destructor copes with whatever stage was reached.
  Loopback(int voices, const VoiceCase& c) : case_(c) {
    device_ = alcLoopbackOpenDeviceSOFT(nullptr);
    if (device_ == nullptr) return;
    // A zero-terminated list of name and value pairs. The source counts are requests, so the
    // granted number is read back below.
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT,     ALC_SHORT_SOFT,
                                 ALC_FREQUENCY,            static_cast<ALCint>(c.outputRate),
                                 ALC_HRTF_SOFT,            ALC_FALSE,
                                 ALC_OUTPUT_LIMITER_SOFT,  ALC_FALSE,
                                 ALC_MONO_SOURCES,         c.channels == 1 ? voices : 0,
                                 ALC_STEREO_SOURCES,       c.channels == 2 ? voices : 0,
                                 0};
    context_ = alcCreateContext(device_, attributes);
    if (context_ == nullptr) return;
    // The al calls below and in AddVoice act on the current context.
    alcMakeContextCurrent(context_);
    ALint sources = 0;
    alcGetIntegerv(device_, c.channels == 1 ? ALC_MONO_SOURCES : ALC_STEREO_SOURCES, 1, &sources);
    ready_ = sources >= voices;
    const ALint resamplers = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    // The resampler is looked up by name because its index is up to the library. linear_ stays -1
    // if none is called Linear, and the device then counts as not ready.
    for (ALint i = 0; i < resamplers; ++i) {
      if (std::string(alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, i)) == "Linear") linear_ = i;
    }
    ready_ = ready_ && linear_ >= 0;
  }
  // Sources go before buffers, since OpenAL refuses to delete a buffer still attached to a source.
  // The context is made non-current before it is destroyed, and the device closes last.
  ~Loopback() {
    if (!sources_.empty()) {
      alSourceStopv(static_cast<ALsizei>(sources_.size()), sources_.data());
      alDeleteSources(static_cast<ALsizei>(sources_.size()), sources_.data());
    }
    if (!buffers_.empty()) alDeleteBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    alcMakeContextCurrent(nullptr);
    if (context_ != nullptr) alcDestroyContext(context_);
    if (device_ != nullptr) alcCloseDevice(device_);
  }

  bool Ready() const { return ready_; }

  // The seed is also the voice's number. It gives the same noise and starting frame as in the
  // other mixer's RenderVoices.
  void AddVoice(std::uint32_t seed) {
    const auto bytes = SourceBytes(case_, kSourceFrames, seed);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    const ALenum format = case_.channels == 1 ? (case_.bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16)
                                              : (case_.bits == 8 ? AL_FORMAT_STEREO8 : AL_FORMAT_STEREO16);
    // OpenAL copies the data, so bytes may go when the function returns.
    alBufferData(buffer, format, bytes.data(), static_cast<ALsizei>(bytes.size()),
                 static_cast<ALsizei>(case_.sourceRate));
    buffers_.push_back(buffer);
    ALuint source = 0;
    alGenSources(1, &source);
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    alSourcei(source, AL_LOOPING, AL_TRUE);
    alSourcei(source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
    alSourcei(source, AL_SOURCE_RESAMPLER_SOFT, linear_);
    // This offset counts frames, not bytes: voice 23 starts at 22931 % 22050 = 881.
    alSourcei(source, AL_SAMPLE_OFFSET, static_cast<ALint>(seed * 997 % kSourceFrames));
    alSourcePlay(source);
    sources_.push_back(source);
  }

  // A loopback device advances only when asked to render. out needs 4 bytes per frame for the
  // 16-bit stereo set above.
  void Render(void* out, std::uint32_t frames) {
    alcRenderSamplesSOFT(device_, out, static_cast<ALCsizei>(frames));
  }

 private:
  const VoiceCase case_;
  ALCdevice* device_ = nullptr;
  ALCcontext* context_ = nullptr;
  ALint linear_ = -1;
  bool ready_ = false;
  std::vector<ALuint> buffers_;
  std::vector<ALuint> sources_;
};

void RenderVoices(benchmark::State& state, const VoiceCase& c) {
  const auto voices = static_cast<int>(state.range(0));
  Loopback loopback(voices, c);
  if (!loopback.Ready()) {
    state.SkipWithError("OpenAL Soft loopback device with linear resampling not available");
    return;
  }
  for (int i = 0; i < voices; ++i) loopback.AddVoice(static_cast<std::uint32_t>(i));
  // OpenAL keeps the first error until it is read, so one check covers the calls made for all
  // voices.
  if (alGetError() != AL_NO_ERROR) {
    state.SkipWithError("OpenAL Soft refused the voices");
    return;
  }
  std::vector<std::int16_t> out(c.BlockFrames() * 2);
  for (auto _ : state) {
    loopback.Render(out.data(), c.BlockFrames());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetVoiceFrameCounter(state, voices, c.BlockFrames());
}

// The names after BM_OpenAL_ and the voice counts must match the BM_Mixer_ ones, or PrintRatios
// leaves the case out.
void BM_OpenAL_Resampled(benchmark::State& state) { RenderVoices(state, kResampled); }
void BM_OpenAL_Plain(benchmark::State& state) { RenderVoices(state, kPlain); }
void BM_OpenAL_Resampled44100(benchmark::State& state) { RenderVoices(state, kResampled44100); }
void BM_OpenAL_Mono8At22050(benchmark::State& state) { RenderVoices(state, kMono8At22050); }
BENCHMARK(BM_OpenAL_Resampled)->Apply(VoiceCounts);
BENCHMARK(BM_OpenAL_Plain)->Apply(VoiceCounts);
BENCHMARK(BM_OpenAL_Resampled44100)->Apply(VoiceCounts);
BENCHMARK(BM_OpenAL_Mono8At22050)->Apply(VoiceCounts);

}  // namespace
}  // namespace mixer_bench
