// The software mixer, rendered offline through the manual device.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/mixer_bench_common.h"
#include "bench/mixer_ratio_reporter.h"
#include "soundparts/dsound/manual_device.h"
#include "soundparts/dsound/pcm_format.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"

using namespace soundparts;

namespace mixer_bench {
namespace {

// A DirectSound object on the manual device with 48000 Hz, 16-bit stereo output.
struct Rig {
  Rig() {
    device = dsound::ManualDevice::Install();
    DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr);
    ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
    RefPtr<IDirectSoundBuffer> primary;
    ds->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr);
    const WAVEFORMATEX output = dsound::ToWaveFormat({kOutputRate, 2, 16});
    primary->SetFormat(&output);
  }
  ~Rig() {
    buffers.clear();
    ds.Reset();
    dsound::ManualDevice::Uninstall();
  }

  RefPtr<IDirectSoundBuffer> AddBuffer(DWORD rate, std::uint32_t frames, std::uint32_t seed,
                                       DWORD flags = 0) {
    WAVEFORMATEX format = dsound::ToWaveFormat({rate, 2, 16});
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, flags, frames * 4, 0, &format};
    RefPtr<IDirectSoundBuffer> buffer;
    if (FAILED(ds->CreateSoundBuffer(&desc, buffer.ReleaseAndGetAddressOf(), nullptr))) return {};
    const auto samples = SourceSamples(frames, seed);
    void* p = nullptr;
    DWORD n = 0;
    buffer->Lock(0, 0, &p, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER);
    std::memcpy(p, samples.data(), n);
    buffer->Unlock(p, n, nullptr, 0);
    buffers.push_back(buffer);
    return buffer;
  }

  std::shared_ptr<dsound::ManualDevice> device;
  RefPtr<IDirectSound> ds;
  std::vector<RefPtr<IDirectSoundBuffer>> buffers;
};

void RenderVoices(benchmark::State& state, DWORD sourceRate) {
  Rig rig;
  const auto voices = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 0; i < voices; ++i) {
    auto buffer = rig.AddBuffer(sourceRate, kSourceFrames, i);
    buffer->SetCurrentPosition((i * 997 % kSourceFrames) * 4);  // voices out of step
    buffer->Play(0, 0, DSBPLAY_LOOPING);
  }
  std::vector<std::uint8_t> out(kBlockFrames * 4);
  for (auto _ : state) {
    rig.device->RenderInto(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetVoiceFrameCounter(state, voices);
}

void BM_Mixer_Resampled(benchmark::State& state) { RenderVoices(state, kResampledRate); }
void BM_Mixer_Plain(benchmark::State& state) { RenderVoices(state, kOutputRate); }
BENCHMARK(BM_Mixer_Resampled)->Apply(VoiceCounts);
BENCHMARK(BM_Mixer_Plain)->Apply(VoiceCounts);

// GetCurrentPosition from the caller's thread while another thread renders without pause.
void BM_Mixer_CursorPollWhileRendering(benchmark::State& state) {
  Rig rig;
  for (std::uint32_t i = 0; i < 62; ++i) {
    rig.AddBuffer(kResampledRate, kSourceFrames, i)->Play(0, 0, DSBPLAY_LOOPING);
  }
  IDirectSoundBuffer* polled = rig.buffers.front().Get();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> renders{0};
  std::thread audio([&] {
    std::vector<std::uint8_t> out(kBlockFrames * 4);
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
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    if (took > slowest) slowest = took;
  }
  done = true;
  audio.join();
  state.counters["slowest_ns"] = static_cast<double>(slowest);
  state.counters["renders"] = static_cast<double>(renders.load());
}
BENCHMARK(BM_Mixer_CursorPollWhileRendering)->UseRealTime();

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
  auto source = rig.AddBuffer(kOutputRate, (1 << 20) / 4, 1);
  double residentAdded = 0;
  double heapAdded = 0;
  for (auto _ : state) {
    std::vector<RefPtr<IDirectSoundBuffer>> copies;
    copies.reserve(100);
    const long residentBefore = ResidentBytes();
    const auto heapBefore = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i) {
      RefPtr<IDirectSoundBuffer> copy;
      rig.ds->DuplicateSoundBuffer(source.Get(), copy.ReleaseAndGetAddressOf());
      copies.push_back(std::move(copy));
    }
    residentAdded += static_cast<double>(ResidentBytes() - residentBefore);
    heapAdded += static_cast<double>(mallinfo2().uordblks - heapBefore);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["resident_added_KB"] = residentAdded / n / 1024;
  state.counters["heap_added_KB"] = heapAdded / n / 1024;
}
BENCHMARK(BM_Mixer_HundredDuplicatesOf1MB);

}  // namespace
}  // namespace mixer_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mixer_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
