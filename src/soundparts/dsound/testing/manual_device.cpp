/*
 * Replaces the real sound output with one that renders only when a test asks for it. One shared
 * State links the test's ManualDevice with the outputs: an output's first open publishes its mixer
 * there and makes itself current, and Render then pulls from that mixer while the output is open.
 * State's mutex guards the mixer, the signal record and the hook; deviceMutex guards the open
 * state and the counts. Code here does not lock deviceMutex while holding mutex, since a signal
 * raised inside Pull takes them in the opposite order.
 */
#include "soundparts/dsound/testing/manual_device.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/output_substitute.h"

namespace soundparts {

namespace dsound {

struct ManualDevice::State {
  std::atomic<bool> failCreate{false};
  std::atomic<bool> noPositionNotify{false};
  std::atomic<bool> restoreFails{false};
  std::atomic<std::int64_t> answerLimitMs{-1};  // negative: wait for the answer
  std::mutex mutex;
  std::weak_ptr<Mixer> mixer;  // the DirectSound object created last, guarded by mutex
  std::vector<HANDLE> signalled;
  std::function<void(HANDLE)> hook;

  // The output of the object created last, as a real device's would be: only an open output
  // is rendered. A render holds deviceMutex, so a close waits for it.
  std::mutex deviceMutex;
  std::condition_variable deviceChanged;
  // Only compared with an output's address, never dereferenced, hence the untyped pointer.
  const void* current = nullptr;  // the output of the object created last
  bool open = false;
  bool holdOpens = false;
  int opens = 0;
  int closes = 0;
  int failedOpens = 0;
  int keeperEnds = 0;

  // The returned shared_ptr keeps the mixer alive for the caller's whole call; it is null before
  // the first open or once the mixer is gone.
  std::shared_ptr<Mixer> CurrentMixer() {
    std::lock_guard lock(mutex);
    return mixer.lock();
  }
};

namespace {

// The device's output, which is also the observer of its mixer's signals.
class ManualOutput final : public OutputDevice, public SignalObserver {
 public:
  explicit ManualOutput(std::shared_ptr<ManualDevice::State> state) : state_(std::move(state)) {}
  ~ManualOutput() override;

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    if (first_) {
      // The first open is the DirectSound object's creation, in the creator's thread.
      if (state_->restoreFails) return DSERR_NODRIVER;
      // Cleared only past the failure check, so an open that failed there counts as the first
      // again when retried.
      first_ = false;
      mixer.ObserveSignals(this);
      {
        std::lock_guard lock(state_->mutex);
        state_->mixer = mixer.weak_from_this();
        mixer.SetPositionNotifyOffered(!state_->noPositionNotify);
      }
      std::lock_guard lock(state_->deviceMutex);
      state_->current = this;
      // The previous output may have left this true; from here on its Close is ignored, so opens
      // and closes need not balance.
      state_->open = false;
    }
    std::unique_lock lock(state_->deviceMutex);
    // The period is 10 ms, for example 22050 / 100 = 220 frames, and at least 1 frame where the
    // division gives 0.
    if (state_->current != this) {
      // An object created before the last one: it is never rendered.
      *periodFrames = std::max<std::uint32_t>(1, format.rate / 100);
      return DS_OK;
    }
    // The wait gives up deviceMutex, so Render and Counts keep working while an open is held.
    state_->deviceChanged.wait(lock, [&] { return !state_->holdOpens; });
    // Read after the hold ends, so a test can hold an open, decide that it fails, and then let it
    // go.
    if (state_->restoreFails) {
      ++state_->failedOpens;
      state_->deviceChanged.notify_all();
      return DSERR_NODRIVER;
    }
    state_->open = true;
    ++state_->opens;
    state_->deviceChanged.notify_all();
    *periodFrames = std::max<std::uint32_t>(1, format.rate / 100);
    return DS_OK;
  }
  void KeeperEnds() noexcept override {
    std::lock_guard lock(state_->deviceMutex);
    ++state_->keeperEnds;
    state_->deviceChanged.notify_all();
  }
  void Close() noexcept override {
    std::lock_guard lock(state_->deviceMutex);
    if (state_->current != this || !state_->open) return;
    state_->open = false;
    ++state_->closes;
    state_->deviceChanged.notify_all();
  }
  std::chrono::milliseconds AnswerWithin() const override {
    // Read once, so the sign check and the result use the same value: -1 gives the longest
    // duration, 250 gives 250 ms.
    const std::int64_t ms = state_->answerLimitMs;
    return ms < 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
  }
  void Signalled(HANDLE event) noexcept override {
    std::lock_guard lock(state_->mutex);
    try {
      state_->signalled.push_back(event);
    } catch (...) {
      // A test device that runs out of memory only loses its record.
    }
    // Runs with mutex held, so the hook must not call TakeSignalled, SetSignalHook or anything
    // that looks up the mixer. It must not throw either: this method is noexcept, and the program
    // would end.
    if (state_->hook) state_->hook(event);
  }

 private:
  std::shared_ptr<ManualDevice::State> state_;
  bool first_ = true;
};

ManualOutput::~ManualOutput() {
  std::lock_guard lock(state_->deviceMutex);
  // An older output that is destroyed late leaves its successor's entry in place.
  if (state_->current == this) state_->current = nullptr;
}

}  // namespace

std::shared_ptr<Mixer> ManualDevice::CurrentMixer() const { return state_->CurrentMixer(); }

ManualDevice::ManualDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<ManualDevice> ManualDevice::Install() {
  auto state = std::make_shared<State>();
  // The lambda and each output hold the state too, so it outlives the returned ManualDevice if
  // they do.
  SetOutputSubstitute([state](std::unique_ptr<OutputDevice>* output) {
    // Fails before an output exists, whereas restoreFails lets the output be made and fails its
    // Open.
    if (state->failCreate) return DSERR_NODRIVER;
    *output = std::make_unique<ManualOutput>(state);
    return DS_OK;
  });
  return std::make_shared<ManualDevice>(std::move(state));
}

void ManualDevice::Uninstall() { SetOutputSubstitute(nullptr); }

void ManualDevice::SetFailCreate(bool fail) { state_->failCreate = fail; }

void ManualDevice::SetNoPositionNotify(bool none) {
  // Stored before the mixer is looked up: a mixer published at the same moment is either found
  // here or reads the new value in Open.
  state_->noPositionNotify = none;
  if (const auto mixer = state_->CurrentMixer()) mixer->SetPositionNotifyOffered(!none);
}
void ManualDevice::SetRestoreFails(bool fail) { state_->restoreFails = fail; }

void ManualDevice::SetHoldOpens(bool hold) {
  std::lock_guard lock(state_->deviceMutex);
  state_->holdOpens = hold;
  state_->deviceChanged.notify_all();
}

void ManualDevice::SetAnswerLimit(std::chrono::milliseconds limit) {
  state_->answerLimitMs = limit.count();
}

ManualDevice::OutputCounts ManualDevice::Counts() const {
  std::lock_guard lock(state_->deviceMutex);
  return {state_->open, state_->opens, state_->closes, state_->failedOpens, state_->keeperEnds};
}

// The predicate runs with deviceMutex held, so it must judge by the counts it is given and not
// call Counts or Render. The result is false if the time runs out first.
bool ManualDevice::WaitForCounts(const std::function<bool(const OutputCounts&)>& done) {
  std::unique_lock lock(state_->deviceMutex);
  // Only a guard against a fault: the keeper answers at once when nothing holds it.
  return state_->deviceChanged.wait_for(lock, std::chrono::seconds(20), [&] {
    return done({state_->open, state_->opens, state_->closes, state_->failedOpens, state_->keeperEnds});
  });
}

std::vector<std::uint8_t> ManualDevice::Render(std::uint32_t frames) {
  const auto mixer = state_->CurrentMixer();
  const PcmFormat format = mixer != nullptr ? mixer->OutputFormat() : PcmFormat{};
  // Starts as silence, which is 0x80 for unsigned 8-bit samples and 0 for signed 16-bit ones, and
  // stays so when no output is open. 220 frames of 16-bit stereo take 220 * 4 = 880 bytes.
  std::vector<std::uint8_t> out(std::size_t{frames} * format.BlockAlign(),
                                format.bits == 8 ? 0x80 : 0);
  if (mixer != nullptr) {
    std::lock_guard lock(state_->deviceMutex);
    if (state_->open) mixer->Pull(out.data(), out.size());
  }
  return out;
}

void ManualDevice::RenderInto(std::uint8_t* out, std::size_t bytes) {
  const auto mixer = state_->CurrentMixer();
  if (mixer != nullptr) {
    std::lock_guard lock(state_->deviceMutex);
    if (state_->open) {
      mixer->Pull(out, bytes);
      return;
    }
  }
  std::memset(out, 0, bytes);
}

WAVEFORMATEX ManualDevice::OutputFormat() const {
  const auto mixer = state_->CurrentMixer();
  return ToWaveFormat(mixer != nullptr ? mixer->OutputFormat() : PcmFormat{});
}

void ManualDevice::ForceLoss() {
  // Only tells the mixer: the open flag and the counts change when the output is closed or opened
  // in answer.
  if (const auto mixer = state_->CurrentMixer()) mixer->MarkLost();
}

void ManualDevice::SetSignalHook(std::function<void(HANDLE)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

std::vector<HANDLE> ManualDevice::TakeSignalled() {
  std::lock_guard lock(state_->mutex);
  // Leaves an empty list behind, so each recorded signal is handed out once, in the order it came.
  return std::exchange(state_->signalled, {});
}

}  // namespace dsound

}  // namespace soundparts
