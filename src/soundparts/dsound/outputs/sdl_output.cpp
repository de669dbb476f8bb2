// Real sound through SDL2's default output. SDL converts whatever the hardware needs, so the
// mixer always renders exactly the format that was set.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/output_factory.h"
#include "soundparts/dsound/outputs/output_period.h"

namespace soundparts {

namespace dsound {
namespace {

// SDL's audio start-up and shut-down are not safe from several threads at once; each
// DirectSound object opens and closes from its own keeper thread.
std::mutex sdlMutex;

class SdlOutput final : public OutputDevice {
 public:
  ~SdlOutput() override {
    std::lock_guard lock(sdlMutex);
    CloseDevice();
    StopDriver();
  }

  // SDL's disk driver starts its file anew at every open: closing it while idle would throw
  // away what it recorded so far.
  bool ClosesWhenIdle() const override {
    std::lock_guard lock(sdlMutex);
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver == nullptr || std::strcmp(driver, "disk") != 0;
  }

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    std::lock_guard lock(sdlMutex);
    CloseDevice();
    if (removed_) StopDriver();
    const bool driverWasUp = driverUp_;
    HRESULT hr = OpenDevice(format, mixer, periodFrames);
    if (FAILED(hr) && driverWasUp) {
      // A driver started before its sound server went away cannot reach the new one: once
      // more with a fresh start.
      StopDriver();
      hr = OpenDevice(format, mixer, periodFrames);
    }
    if (FAILED(hr)) StopDriver();
    return hr;
  }

  // SDL keeps an error message for each thread that it was called from (the one of a failed
  // open included: 188 bytes, its thread's storage and the message), and frees it only for
  // threads of its own.
  void KeeperEnds() noexcept override { SDL_TLSCleanup(); }

  // The driver stays up while the device is closed for being idle, so that the next open is
  // quick; it stops with the device when the device was removed.
  void Close() noexcept override {
    std::lock_guard lock(sdlMutex);
    CloseDevice();
    if (removed_) StopDriver();
  }

 private:
  HRESULT OpenDevice(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) {
    if (!driverUp_) {
      // The library leaves the program's signals alone: without this SDL would turn SIGINT
      // and SIGTERM into a quit event that nobody reads. Set before SDL starts, and above
      // what the environment may say.
      SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return DSERR_NODRIVER;
      driverUp_ = true;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(format.rate);
    want.format = format.bits == 8 ? AUDIO_U8 : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = static_cast<Uint16>(PeriodFramesFor(format.rate));
    want.callback = &SdlOutput::Callback;
    want.userdata = &mixer;
    SDL_AudioSpec have{};
    mixer_ = &mixer;
    removed_ = false;
    // Watching from before the open: a removal can come as soon as the device runs.
    SDL_AddEventWatch(&SdlOutput::Watch, this);
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
      SDL_DelEventWatch(&SdlOutput::Watch, this);
      mixer_ = nullptr;
      return DSERR_NODRIVER;
    }
    device_ = device;
    *periodFrames = have.samples != 0 ? have.samples : want.samples;
    SDL_PauseAudioDevice(device, 0);
    return DS_OK;
  }

  void CloseDevice() noexcept {
    const SDL_AudioDeviceID device = device_.exchange(0);
    if (device == 0) return;
    SDL_DelEventWatch(&SdlOutput::Watch, this);
    SDL_CloseAudioDevice(device);  // returns once the callback has finished
    mixer_ = nullptr;
  }

  void StopDriver() noexcept {
    if (!driverUp_) return;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    driverUp_ = false;
    removed_ = false;
  }

  static void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
    static_cast<Mixer*>(userdata)->Pull(stream, static_cast<std::size_t>(len));
  }

  // Sees a removed device as SDL announces it, without anyone pumping SDL's event queue.
  static int SDLCALL Watch(void* userdata, SDL_Event* event) {
    auto* self = static_cast<SdlOutput*>(userdata);
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
        event->adevice.which == self->device_.load() && !self->removed_.exchange(true)) {
      self->mixer_->MarkLost();
    }
    return 0;
  }

  std::atomic<SDL_AudioDeviceID> device_{0};
  Mixer* mixer_ = nullptr;  // set while the watch is installed
  std::atomic<bool> removed_{false};
  bool driverUp_ = false;  // guarded by sdlMutex
};

}  // namespace

std::unique_ptr<OutputDevice> MakeSdlOutput() { return std::make_unique<SdlOutput>(); }

}  // namespace dsound

}  // namespace soundparts
