// The software mixer, rendered offline through the manual device.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/mixer_bench_common.h"
#include "bench/mixer_machine_load.h"
#include "bench/mixer_ratio_reporter.h"
#include "soundparts/dsound/engine/buffer_memory.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/engine/mix_kernels.h"
#include "soundparts/dsound/engine/pcm_format.h"
#include "soundparts/dsound/ref_ptr.h"

using namespace soundparts;

namespace mixer_bench {
namespace {

// A DirectSound object on the manual device with 16-bit stereo output (48000 Hz unless told).
struct Rig {
  // The device goes in before DirectSoundCreate so that the object is created on it, and the
  // priority level comes before SetFormat because DirectSound refuses to change the primary format
  // at the normal level.
  explicit Rig(std::uint32_t outputRate = kOutputRate) {
    device = dsound::ManualDevice::Install();
    DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr);
    ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
    RefPtr<IDirectSoundBuffer> primary;
    ds->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr);
    const WAVEFORMATEX output = dsound::ToWaveFormat({outputRate, 2, 16});
    primary->SetFormat(&output);
  }
  // Releases in reverse order of creation: the buffers, the object they came from, and only then
  // the device beneath both.
  ~Rig() {
    buffers.clear();
    ds.Reset();
    dsound::ManualDevice::Uninstall();
  }

  RefPtr<IDirectSoundBuffer> AddBuffer(DWORD rate, std::uint32_t frames, std::uint32_t seed,
                                       DWORD flags = 0) {
    // Only the source half of this case matters here; the output rate was fixed when the rig was
    // built.
    return AddBuffer(VoiceCase{rate, kOutputRate, 2, 16}, frames, seed, flags);
  }

  // Creates a buffer in the case's source format and fills it with noise picked by the seed. The
  // rig keeps its own reference, so a caller may drop the returned one. If creation fails, the
  // result is empty and nothing is added to the list.
  RefPtr<IDirectSoundBuffer> AddBuffer(const VoiceCase& c, std::uint32_t frames,
                                       std::uint32_t seed, DWORD flags = 0) {
    WAVEFORMATEX format = dsound::ToWaveFormat({c.sourceRate, c.channels, c.bits});
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, flags, frames * c.FrameBytes(), 0, &format};
    RefPtr<IDirectSoundBuffer> buffer;
    if (FAILED(ds->CreateSoundBuffer(&desc, buffer.ReleaseAndGetAddressOf(), nullptr))) return {};
    const auto bytes = SourceBytes(c, frames, seed);
    void* p = nullptr;
    DWORD n = 0;
    // With DSBLOCK_ENTIREBUFFER the offset and size arguments are ignored and n receives the whole
    // buffer size, which matches the bytes generated above: 22050 frames of 16-bit stereo make
    // 88200.
    buffer->Lock(0, 0, &p, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER);
    std::memcpy(p, bytes.data(), n);
    buffer->Unlock(p, n, nullptr, 0);
    buffers.push_back(buffer);
    return buffer;
  }

  std::shared_ptr<dsound::ManualDevice> device;
  RefPtr<IDirectSound> ds;
  std::vector<RefPtr<IDirectSoundBuffer>> buffers;
};

// The setup stays outside the timed loop. Every voice loops, so the one second of source never
// runs out however many blocks are rendered.
void RenderVoices(benchmark::State& state, const VoiceCase& c) {
  Rig rig(c.outputRate);
  const auto voices = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 0; i < voices; ++i) {
    auto buffer = rig.AddBuffer(c, kSourceFrames, i);
    // The position is a byte offset, so the frame number is scaled by the frame size to stay on a
    // frame boundary. Voice 61 starts at 61 * 997 % 22050 = frame 16717, which is byte 66868 in
    // 16-bit stereo.
    buffer->SetCurrentPosition((i * 997 % kSourceFrames) * c.FrameBytes());  // voices out of step
    buffer->Play(0, 0, DSBPLAY_LOOPING);
  }
  // Output is 16-bit stereo, 4 bytes a frame: 480 frames or 1920 bytes at 48000 Hz, and 220 frames
  // or 880 bytes at 22050 Hz.
  std::vector<std::uint8_t> out(c.BlockFrames() * 4);
  for (auto _ : state) {
    rig.device->RenderInto(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetVoiceFrameCounter(state, voices, c.BlockFrames());
}

void BM_Mixer_Resampled(benchmark::State& state) { RenderVoices(state, kResampled); }
void BM_Mixer_Plain(benchmark::State& state) { RenderVoices(state, kPlain); }
void BM_Mixer_Resampled44100(benchmark::State& state) { RenderVoices(state, kResampled44100); }
// Source and output both run at 22050 Hz in this case, so it measures widening mono 8-bit samples
// without a rate change.
void BM_Mixer_Mono8At22050(benchmark::State& state) { RenderVoices(state, kMono8At22050); }
BENCHMARK(BM_Mixer_Resampled)->Apply(VoiceCounts);
BENCHMARK(BM_Mixer_Plain)->Apply(VoiceCounts);
BENCHMARK(BM_Mixer_Resampled44100)->Apply(VoiceCounts);
BENCHMARK(BM_Mixer_Mono8At22050)->Apply(VoiceCounts);

// The mixing loops alone, on each instruction set this CPU runs: 62 voices of a case mixed
// into one float block, as the render does between clearing and saturating.
void MixLoops(benchmark::State& state, const VoiceCase& c) {
  const auto path = static_cast<dsound::MixPath>(state.range(0));
  // Must come before any mixing, since running instructions the CPU lacks would end the process.
  if (!dsound::MixPathSupported(path)) {
    state.SkipWithError("this CPU does not run these loops");
    return;
  }
  constexpr std::uint32_t kVoices = 62;
  const dsound::PcmFormat source{c.sourceRate, c.channels, c.bits};
  const dsound::PcmFormat output{c.outputRate, 2, 16};
  std::vector<std::unique_ptr<dsound::Voice>> voices;
  for (std::uint32_t i = 0; i < kVoices; ++i) {
    const auto bytes = SourceBytes(c, kSourceFrames, i);
    auto memory = dsound::BufferMemory::Allocate(bytes.size());
    std::memcpy(memory->Data(), bytes.data(), bytes.size());
    // The memory is filled first because ownership moves into the voice here.
    voices.push_back(std::make_unique<dsound::Voice>(std::move(memory), source));
    voices.back()->looping = true;
    voices.back()->readFrame = i * 997 % kSourceFrames;
  }
  std::vector<float> mix(c.BlockFrames() * 2);
  for (auto _ : state) {
    // The voices are summed into this block, so without clearing it the previous iteration's sum
    // would carry over.
    std::fill(mix.begin(), mix.end(), 0.0f);
    // As the render does: the next voice's samples load while this one mixes.
    dsound::PrefetchVoice(*voices.front(), c.BlockFrames(), output);
    for (std::size_t i = 0; i < voices.size(); ++i) {
      if (i + 1 < voices.size()) dsound::PrefetchVoice(*voices[i + 1], c.BlockFrames(), output);
      dsound::MixVoice(*voices[i], mix.data(), c.BlockFrames(), output, path);
    }
    benchmark::DoNotOptimize(mix.data());
    benchmark::ClobberMemory();
  }
  SetVoiceFrameCounter(state, kVoices, c.BlockFrames());
  // Indexed by the same argument that was cast to MixPath, so the names must keep that enum's
  // order and the registered range must stay within 0 to 2.
  const char* const names[] = {"baseline", "AVX2", "AVX-512"};
  state.SetLabel(names[state.range(0)]);
}

void BM_MixLoops_Plain(benchmark::State& state) { MixLoops(state, kPlain); }
void BM_MixLoops_Resampled(benchmark::State& state) { MixLoops(state, kResampled); }
void BM_MixLoops_Mono8At22050(benchmark::State& state) { MixLoops(state, kMono8At22050); }
BENCHMARK(BM_MixLoops_Plain)->DenseRange(0, 2);
BENCHMARK(BM_MixLoops_Resampled)->DenseRange(0, 2);
BENCHMARK(BM_MixLoops_Mono8At22050)->DenseRange(0, 2);

// GetCurrentPosition from the caller's thread while another thread renders without pause.
void BM_Mixer_CursorPollWhileRendering(benchmark::State& state) {
  Rig rig;
  for (std::uint32_t i = 0; i < 62; ++i) {
    rig.AddBuffer(kResampledRate, kSourceFrames, i)->Play(0, 0, DSBPLAY_LOOPING);
  }
  // A borrowed pointer; the rig's list keeps the buffer alive until after the audio thread has
  // been joined.
  IDirectSoundBuffer* polled = rig.buffers.front().Get();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> renders{0};
  std::thread audio([&] {
    std::vector<std::uint8_t> out(kBlockFrames * 4);
    // Relaxed order is enough because the flag only ends the loop and hands over no other data.
    while (!done.load(std::memory_order_relaxed)) {
      rig.device->RenderInto(out.data(), out.size());
      renders.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (renders.load() == 0) std::this_thread::yield();
  std::int64_t slowest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DWORD play = 0;
    DWORD write = 0;
    polled->GetCurrentPosition(&play, &write);
    benchmark::DoNotOptimize(play);
    benchmark::DoNotOptimize(write);
    // The figure includes the cost of reading the clock, so it is an upper bound on the call
    // itself.
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    if (took > slowest) slowest = took;
  }
  // The thread uses the rig and both atomics by reference, so it has to be joined before they go
  // out of scope. Joining first also makes the render count final.
  done = true;
  audio.join();
  state.counters["slowest_ns"] = static_cast<double>(slowest);
  state.counters["renders"] = static_cast<double>(renders.load());
}
// Real time also counts any moments the polling thread spends blocked, which its CPU time would
// leave out.
BENCHMARK(BM_Mixer_CursorPollWhileRendering)->UseRealTime();

// The second field of statm is the resident size in pages, hence the scaling by the page size. An
// unreadable file gives 0.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// 100 duplicates of a 1 MB buffer that has been written in full.
void BM_Mixer_HundredDuplicatesOf1MB(benchmark::State& state) {
  Rig rig;
  // 262144 frames of 4 bytes make exactly 1 MB. Filling it here makes its pages resident before
  // the first reading, so they are not charged to the duplicates.
  auto source = rig.AddBuffer(kOutputRate, (1 << 20) / 4, 1);
  double residentAdded = 0;
  double heapAdded = 0;
  for (auto _ : state) {
    std::vector<RefPtr<IDirectSoundBuffer>> copies;
    // Reserved before the heap reading, so the vector's own storage is not counted.
    copies.reserve(100);
    const long residentBefore = ResidentBytes();
    const auto heapBefore = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i) {
      RefPtr<IDirectSoundBuffer> copy;
      rig.ds->DuplicateSoundBuffer(source.Get(), copy.ReleaseAndGetAddressOf());
      // The copies must stay alive until both readings below are taken; they are released at the
      // end of each iteration, so the next starts afresh.
      copies.push_back(std::move(copy));
    }
    residentAdded += static_cast<double>(ResidentBytes() - residentBefore);
    heapAdded += static_cast<double>(mallinfo2().uordblks - heapBefore);
  }
  const auto n = static_cast<double>(state.iterations());
  // Average per iteration for all 100 duplicates together. Separate, fully written copies would
  // add about 102400 KB.
  state.counters["resident_added_KB"] = residentAdded / n / 1024;
  state.counters["heap_added_KB"] = heapAdded / n / 1024;
}
BENCHMARK(BM_Mixer_HundredDuplicatesOf1MB);

}  // namespace
}  // namespace mixer_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Takes its snapshot before the benchmarks start, so that Print at the end covers the whole run.
  const mixer_bench::MachineLoad machine;
  mixer_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // Indexed by the MixPath value, so the order must follow that enum.
  const char* const paths[] = {"baseline x86-64", "AVX2", "AVX-512"};
  std::printf("our mixing loops on this CPU: %s\n", paths[static_cast<int>(dsound::BestMixPath())]);
  machine.Print();
  benchmark::Shutdown();
  return 0;
}
