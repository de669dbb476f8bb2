/*
 * A test output with no clock of its own: rendering happens when a test asks for it. Install
 * publishes a state, ManualOutputIfInstalled wraps it in an output, and opening that output
 * records the mixer there. Render and ForceLoss then reach the mixer through the same state, while
 * signalled events come back through OnSignal. Outputs share ownership of the state, so Uninstall
 * affects later creations but not those already made.
 */
#include "soundparts/dsound/manual_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "soundparts/dsound/mixer.h"
#include "soundparts/dsound/output_factory.h"

namespace soundparts {

namespace dsound {

struct ManualDevice::State {
  std::atomic<bool> failCreate{false};
  std::atomic<bool> noPositionNotify{false};
  std::atomic<bool> restoreFails{false};
  std::mutex mutex;
  // Weak, so the test device does not keep a mixer alive; once it is gone, Render gives silence.
  std::weak_ptr<Mixer> mixer;  // the DirectSound object created last, guarded by mutex
  std::vector<HANDLE> signalled;
  std::function<void(HANDLE)> hook;

  // Returns a strong reference and frees the mutex before the caller renders. Holding it through a
  // render would deadlock as soon as OnSignal took it.
  std::shared_ptr<Mixer> CurrentMixer() {
    std::lock_guard lock(mutex);
    return mixer.lock();
  }
};

namespace {

std::mutex installedMutex;
std::shared_ptr<ManualDevice::State> installed;

class ManualOutput final : public OutputDevice {
 public:
  explicit ManualOutput(std::shared_ptr<ManualDevice::State> state) : state_(std::move(state)) {}

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    // Refuses any open while the flag is set, a first one as well as a reopening.
    if (state_->restoreFails) return DSERR_NODRIVER;
    {
      std::lock_guard lock(state_->mutex);
      state_->mixer = mixer.weak_from_this();
    }
    *periodFrames = std::max<std::uint32_t>(1, format.rate / 100);
    return DS_OK;
  }
  void Close() noexcept override {}
  bool OffersPositionNotify() const override { return !state_->noPositionNotify; }
  void OnSignal(HANDLE event) noexcept override {
    std::lock_guard lock(state_->mutex);
    try {
      state_->signalled.push_back(event);
    } catch (...) {
      // A test device that runs out of memory only loses its record.
    }
    // The hook runs with the mutex held, so it must not call TakeSignalled, SetSignalHook or
    // anything else that locks this state. It must not throw either, as this method is noexcept.
    if (state_->hook) state_->hook(event);
  }

 private:
  std::shared_ptr<ManualDevice::State> state_;
};

}  // namespace

OutputChoice ManualOutputIfInstalled() {
  std::lock_guard lock(installedMutex);
  OutputChoice choice;
  if (installed == nullptr) return choice;
  choice.failCreate = installed->failCreate;
  choice.output = std::make_unique<ManualOutput>(installed);
  return choice;
}

ManualDevice::ManualDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<ManualDevice> ManualDevice::Install() {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(installedMutex);
    installed = state;
  }
  return std::make_shared<ManualDevice>(std::move(state));
}

void ManualDevice::Uninstall() {
  std::lock_guard lock(installedMutex);
  installed = nullptr;
}

void ManualDevice::SetFailCreate(bool fail) { state_->failCreate = fail; }
void ManualDevice::SetNoPositionNotify(bool none) { state_->noPositionNotify = none; }
void ManualDevice::SetRestoreFails(bool fail) { state_->restoreFails = fail; }

std::vector<std::uint8_t> ManualDevice::Render(std::uint32_t frames) {
  const auto mixer = state_->CurrentMixer();
  const PcmFormat format = mixer != nullptr ? mixer->OutputFormat() : PcmFormat{};
  // Filled with silence first, which is 0x80 for unsigned 8-bit samples and 0 for 16-bit, so the
  // result is defined even with no mixer.
  std::vector<std::uint8_t> out(std::size_t{frames} * format.BlockAlign(),
                                format.bits == 8 ? 0x80 : 0);
  if (mixer != nullptr) mixer->Render(out.data(), out.size());
  return out;
}

void ManualDevice::RenderInto(std::uint8_t* out, std::size_t bytes) {
  const auto mixer = state_->CurrentMixer();
  if (mixer != nullptr) {
    mixer->Render(out, bytes);
  } else {
    std::memset(out, 0, bytes);
  }
}

WAVEFORMATEX ManualDevice::OutputFormat() const {
  const auto mixer = state_->CurrentMixer();
  return ToWaveFormat(mixer != nullptr ? mixer->OutputFormat() : PcmFormat{});
}

void ManualDevice::ForceLoss() {
  if (const auto mixer = state_->CurrentMixer()) mixer->MarkLost();
}

void ManualDevice::SetSignalHook(std::function<void(HANDLE)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

// Hands over the events recorded since the last call and leaves the list empty, so each is
// reported once, in the order signalled.
std::vector<HANDLE> ManualDevice::TakeSignalled() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->signalled, {});
}

}  // namespace dsound

}  // namespace soundparts
