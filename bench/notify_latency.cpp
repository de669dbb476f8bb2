// Notification latency: the mixer is driven by hand in this (main) thread, which then serves
// the worker's synchronized steps, as the demo's event loop does. One measurement runs from
// just before the render that passes a position (the mixer signals the event inside it) to the
// moment OnNotify runs. It therefore includes that render of one short period; the render's
// own time is reported beside it (render_p50_us) so that the hand-over can be told apart.
//
// The idle measurement leaves one buffer watched and renders nothing for a second: the CPU
// time that the process uses meanwhile is the worker's (the main thread sleeps).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/vcl/component.h"
#include "soundparts/vcl/thread.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_thread.h"

using namespace soundparts;

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kBytesPerFrame = 4;  // 16-bit stereo, the output format
constexpr DWORD kFramesPerPosition = 64;

struct Latencies : TObject {
  void Notified(TObject*) {
    notifiedAt = Clock::now();
    ++count;
  }
  Clock::time_point notifiedAt;
  std::uint64_t count = 0;
};

// The device, its owner and one looping buffer whose positions lie one period apart, so that
// every render of one period passes exactly one of them.
class Setup {
 public:
  explicit Setup(DWORD positions) {
    output_ = dsound::ManualDevice::Install();
    owner_ = std::make_unique<TComponent>(nullptr);
    if (!DirectSoundInitialize(owner_.get())) return;
    DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
    SetPrimaryBufferFormat(2, 16, 22050);

    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 22050, 22050 * kBytesPerFrame, 4, 16, 0};
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2,
                      positions * kFramesPerPosition * kBytesPerFrame, 0, &format};
    buffer_ = new TDSoundBuffer(owner_.get());  // owned by owner_
    DirectSoundObject->CreateSoundBuffer(&desc, buffer_->BufferObject.ReleaseAndGetAddressOf(),
                                         nullptr);
    for (DWORD i = 0; i < positions; ++i) {
      buffer_->AddNotification((i * kFramesPerPosition + kFramesPerPosition / 2) * kBytesPerFrame);
    }
    buffer_->SetOnNotify(TNotifyEvent::Of<&Latencies::Notified>(&latencies_));
    buffer_->Play(DSBPLAY_LOOPING);
    ready_ = TThread::ServeSynchronizedCallsUntil(
        [&] { return GlobalDSound->Thread()->WaitHandles.size() == positions + 1; },
        Clock::now() + std::chrono::seconds(10));
  }

  ~Setup() {
    DirectSoundFinalize();
    owner_.reset();
    TThread::WaitForAllThreads();
    DirectSoundShutdown();
    dsound::ManualDevice::Uninstall();
  }

  bool Ready() const { return ready_; }
  dsound::ManualDevice& Output() { return *output_; }
  Latencies& Notes() { return latencies_; }

 private:
  std::shared_ptr<dsound::ManualDevice> output_;
  std::unique_ptr<TComponent> owner_;
  TDSoundBuffer* buffer_ = nullptr;
  Latencies latencies_;
  bool ready_ = false;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_NotifyLatency(benchmark::State& state) {
  Setup setup(static_cast<DWORD>(state.range(0)));
  if (!setup.Ready()) {
    state.SkipWithError("the device or the wait list could not be set up");
    return;
  }
  std::vector<double> latencies;
  std::vector<double> renders;
  for (auto _ : state) {
    const std::uint64_t before = setup.Notes().count;
    const Clock::time_point start = Clock::now();
    setup.Output().Render(kFramesPerPosition);
    const Clock::time_point rendered = Clock::now();
    if (!TThread::ServeSynchronizedCallsUntil([&] { return setup.Notes().count > before; },
                                              Clock::now() + std::chrono::seconds(10))) {
      state.SkipWithError("a notification did not arrive");
      return;
    }
    const std::chrono::duration<double> latency = setup.Notes().notifiedAt - start;
    state.SetIterationTime(latency.count());
    latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
    renders.push_back(std::chrono::duration<double, std::micro>(rendered - start).count());
  }
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["max_us"] = Percentile(latencies, 1.0);
  state.counters["render_p50_us"] = Percentile(renders, 0.50);
}
BENCHMARK(BM_NotifyLatency)->Arg(1)->Arg(62)->Iterations(5000)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_WorkerIdleCpu(benchmark::State& state) {
  Setup setup(62);
  if (!setup.Ready()) {
    state.SkipWithError("the device or the wait list could not be set up");
    return;
  }
  double used = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    used = ProcessCpuSeconds() - before;
  }
  state.counters["cpu_ms_per_idle_second"] = used * 1000;
}
BENCHMARK(BM_WorkerIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
