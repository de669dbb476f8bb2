// How long one render of the audio thread takes while other threads allocate and make system
// calls inside the Windows-style layer and the mixer.
//
// The benchmark's thread plays the audio thread: it renders one device period (512 frames at
// 22050 Hz, 23.2 ms of sound) of eight looping buffers whose notification positions lie close
// together, so that every render signals a dozen events, and then pauses briefly as a period-
// driven thread would. A worker waits on those events and on its message queue, as the
// notification worker does. The "quiet" case runs nothing else; "churn" adds a thread that
// creates an event, posts a thread message to the worker and closes the event again, in a loop;
// "churn+control" adds a thread that stops, plays and moves a ninth buffer with a stop event,
// as a main thread does. Each case reports the render's p50, p99 and longest time in
// microseconds, and the longest time against the quiet case's; the longest must stay below one
// 10 ms quantum.
//
// On a busy machine the longest render is mostly the scheduler's: the thread waits for a CPU.
// So each render is also accounted exactly from the kernel's figures for this thread: the time
// it waited to run (/proc/thread-self/schedstat) and whether it blocked (a voluntary context
// switch in getrusage, which is what waiting on a held lock is). "blocked" counts the renders
// that blocked, and "max_us_running" is the longest render less its wait for a CPU.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/dsound/engine/pcm_format.h"
#include "soundparts/win/windows.h"
#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"

using namespace soundparts;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kRate = 22050;
constexpr DWORD kBytesPerFrame = 4;          // 16-bit stereo, in and out
constexpr std::uint32_t kPeriodFrames = 512;  // what the SDL output asks for at 22050 Hz
constexpr int kVoices = 8;
constexpr int kPositionsPerVoice = 7;         // 8 x 7 events plus the queue: within one wait
constexpr DWORD kVoiceFrames = kRate / 10;    // 100 ms: every period passes a few positions
constexpr auto kPause = std::chrono::microseconds(500);

// The worker's part: waits on every position's event and on its queue until WM_QUIT.
class Worker {
 public:
  explicit Worker(std::vector<HANDLE> events) : events_(std::move(events)) {
    thread_ = std::thread([this] { Run(); });
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~Worker() {
    while (PostThreadMessageA(id_.load(), WM_QUIT, 0, 0) == FALSE) std::this_thread::yield();
    thread_.join();
  }
  DWORD Id() const { return id_.load(); }

 private:
  void Run() {
    id_.store(GetCurrentThreadId());
    const auto count = static_cast<DWORD>(events_.size());
    for (;;) {
      const DWORD woke = MsgWaitForMultipleObjects(count, events_.data(), FALSE, INFINITE,
                                                   QS_ALLINPUT);
      if (woke == WAIT_FAILED) return;
      if (woke != WAIT_OBJECT_0 + count) continue;
      MSG msg{};
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
        if (msg.message == WM_QUIT) return;
      }
    }
  }

  std::vector<HANDLE> events_;
  std::atomic<DWORD> id_{0};
  std::thread thread_;
};

// A thread that runs `step` in a loop until it is destroyed.
class Loop {
 public:
  template <typename Step>
  explicit Loop(Step step)
      : thread_([this, step]() mutable {
          while (!stop_.load(std::memory_order_relaxed)) step();
        }) {}
  ~Loop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Scene {
  Scene() {
    device = dsound::ManualDevice::Install();
    DirectSoundCreate(nullptr, ds.ReleaseAndGetAddressOf(), nullptr);
    for (int v = 0; v < kVoices; ++v) {
      RefPtr<IDirectSoundBuffer> buffer = MakeBuffer();
      std::vector<DSBPOSITIONNOTIFY> entries;
      for (int p = 0; p < kPositionsPerVoice; ++p) {
        const DWORD frame = kVoiceFrames * static_cast<DWORD>(p) / kPositionsPerVoice;
        entries.push_back({frame * kBytesPerFrame, NewEvent()});
      }
      SetPositions(buffer.Get(), entries);
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      buffers.push_back(buffer);
    }
    controlled = MakeBuffer();
    const DSBPOSITIONNOTIFY stop{DSBPN_OFFSETSTOP, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    stopEvent = stop.hEventNotify;
    SetPositions(controlled.Get(), {stop});
  }
  ~Scene() {
    buffers.clear();
    controlled.Reset();
    ds.Reset();
    dsound::ManualDevice::Uninstall();
    for (HANDLE h : events) CloseHandle(h);
    CloseHandle(stopEvent);
  }

  RefPtr<IDirectSoundBuffer> MakeBuffer() {
    WAVEFORMATEX format = dsound::ToWaveFormat({kRate, 2, 16});
    DSBUFFERDESC desc{DSBUFFERDESC_SIZE, DSBCAPS_CTRLPOSITIONNOTIFY,
                      kVoiceFrames * kBytesPerFrame, 0, &format};
    RefPtr<IDirectSoundBuffer> buffer;
    ds->CreateSoundBuffer(&desc, buffer.ReleaseAndGetAddressOf(), nullptr);
    void* p = nullptr;
    DWORD n = 0;
    buffer->Lock(0, 0, &p, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER);
    auto* samples = static_cast<std::int16_t*>(p);
    for (DWORD i = 0; i < n / 2; ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 20000);
    buffer->Unlock(p, n, nullptr, 0);
    return buffer;
  }

  static void SetPositions(IDirectSoundBuffer* buffer, const std::vector<DSBPOSITIONNOTIFY>& e) {
    RefPtr<IDirectSoundNotify> notify;
    buffer->QueryInterface(IID_IDirectSoundNotify, notify.ReleaseAndGetVoidAddress());
    notify->SetNotificationPositions(static_cast<DWORD>(e.size()), e.data());
  }

  HANDLE NewEvent() {
    events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    return events.back();
  }

  std::shared_ptr<dsound::ManualDevice> device;
  RefPtr<IDirectSound> ds;
  std::vector<RefPtr<IDirectSoundBuffer>> buffers;
  RefPtr<IDirectSoundBuffer> controlled;
  HANDLE stopEvent = 0;
  std::vector<HANDLE> events;
};

// The calling thread's kernel accounting: nanoseconds spent waiting for a CPU, and voluntary
// context switches (times it blocked).
class ThreadAccount {
 public:
  ThreadAccount() : schedstat_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~ThreadAccount() {
    if (schedstat_ >= 0) close(schedstat_);
  }
  ThreadAccount(const ThreadAccount&) = delete;
  ThreadAccount& operator=(const ThreadAccount&) = delete;

  std::uint64_t RunQueueNs() const {
    char text[96] = {};
    if (schedstat_ < 0 || pread(schedstat_, text, sizeof text - 1, 0) <= 0) return 0;
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return 0;
    return waiting;
  }
  static long Blocks() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  }

 private:
  int schedstat_;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The longest render of the quiet case, for the ratio of the others.
double quietMaxUs = 0;

enum class Load { kQuiet, kChurn, kChurnAndControl };

void BM_RenderWhileAllocating(benchmark::State& state) {
  const auto load = static_cast<Load>(state.range(0));
  Scene scene;
  if (scene.buffers.size() != kVoices || !scene.controlled) {
    state.SkipWithError("the scene could not be set up");
    return;
  }
  Worker worker(scene.events);
  std::unique_ptr<Loop> churn;
  std::unique_ptr<Loop> control;
  if (load != Load::kQuiet) {
    const DWORD workerId = worker.Id();
    churn = std::make_unique<Loop>([workerId] {
      const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      PostThreadMessageA(workerId, WM_USER, event, 0);
      CloseHandle(event);
    });
  }
  if (load == Load::kChurnAndControl) {
    IDirectSoundBuffer* const buffer = scene.controlled.Get();
    control = std::make_unique<Loop>([buffer] {
      buffer->Play(0, 0, DSBPLAY_LOOPING);
      buffer->SetCurrentPosition(kVoiceFrames * kBytesPerFrame / 2);
      buffer->Stop();
    });
  }

  std::vector<std::uint8_t> out(kPeriodFrames * kBytesPerFrame);
  std::vector<double> renders;
  std::vector<double> running;
  renders.reserve(static_cast<std::size_t>(state.max_iterations));
  running.reserve(static_cast<std::size_t>(state.max_iterations));
  const ThreadAccount account;
  long blocked = 0;
  for (auto _ : state) {
    const long blocksBefore = ThreadAccount::Blocks();
    const std::uint64_t queuedBefore = account.RunQueueNs();
    const Clock::time_point start = Clock::now();
    scene.device->RenderInto(out.data(), out.size());
    const Clock::time_point end = Clock::now();
    const std::uint64_t queued = account.RunQueueNs() - queuedBefore;
    if (ThreadAccount::Blocks() != blocksBefore) ++blocked;
    const std::chrono::duration<double> took = end - start;
    state.SetIterationTime(took.count());
    renders.push_back(std::chrono::duration<double, std::micro>(took).count());
    running.push_back(std::max(0.0, renders.back() - static_cast<double>(queued) / 1000.0));
    benchmark::DoNotOptimize(out.data());
    // The test device keeps a record of every signal; emptied outside the timed part.
    scene.device->TakeSignalled();
    std::this_thread::sleep_for(kPause);
  }
  control.reset();
  churn.reset();

  const double maxUs = Percentile(renders, 1.0);
  if (load == Load::kQuiet) quietMaxUs = maxUs;
  state.counters["p50_us"] = Percentile(renders, 0.50);
  state.counters["p99_us"] = Percentile(renders, 0.99);
  state.counters["max_us"] = maxUs;
  state.counters["max_vs_quiet"] = quietMaxUs > 0 ? maxUs / quietMaxUs : 0;
  state.counters["max_below_quantum"] = maxUs < 10000.0 ? 1 : 0;
  state.counters["max_us_running"] = Percentile(running, 1.0);
  state.counters["blocked"] = static_cast<double>(blocked);
}
BENCHMARK(BM_RenderWhileAllocating)
    ->ArgName("quiet0_churn1_control2")
    ->DenseRange(0, 2)
    ->Iterations(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
