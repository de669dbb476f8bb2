// Real sound through SDL2's default output. SDL converts whatever the hardware needs, so the
// mixer always renders exactly the format that was set.
#include <SDL.h>

#include <algorithm>
#include <atomic>

#include "soundparts/dsound/mixer.h"
#include "soundparts/dsound/output_factory.h"

namespace soundparts {

namespace dsound {
namespace {

// The longest power-of-two period that stays within 25 ms (512 frames, 23.2 ms, at 22050 Hz).
// The mixer still renders each period in quanta of at most 10 ms, so cursors and notifications
// keep their fine steps. A shorter period is not worth it: the sound server's client keeps only
// one period queued, so ~10 ms periods underrun (audible gaps) as soon as the machine is busy,
// and the server round trip of every period costs more CPU than all of the mixing.
Uint16 PeriodFramesFor(std::uint32_t rate) {
  std::uint32_t frames = 1;
  while (frames * 2 * 40 <= rate && frames * 2 <= 32768) frames *= 2;
  return static_cast<Uint16>(frames);
}

class SdlOutput final : public OutputDevice {
 public:
  ~SdlOutput() override { Close(); }

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    Close();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return DSERR_NODRIVER;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(format.rate);
    want.format = format.bits == 8 ? AUDIO_U8 : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = PeriodFramesFor(format.rate);
    want.callback = &SdlOutput::Callback;
    want.userdata = &mixer;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return DSERR_NODRIVER;
    }
    device_ = device;
    mixer_ = &mixer;
    removed_ = false;
    SDL_AddEventWatch(&SdlOutput::Watch, this);
    *periodFrames = have.samples != 0 ? have.samples : want.samples;
    SDL_PauseAudioDevice(device_, 0);
    return DS_OK;
  }

  void Close() noexcept override {
    if (device_ == 0) return;
    SDL_DelEventWatch(&SdlOutput::Watch, this);
    SDL_CloseAudioDevice(device_);  // returns once the callback has finished
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
    mixer_ = nullptr;
  }

 private:
  static void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
    static_cast<Mixer*>(userdata)->Render(stream, static_cast<std::size_t>(len));
  }

  // Sees a removed device as SDL announces it, without anyone pumping SDL's event queue.
  static int SDLCALL Watch(void* userdata, SDL_Event* event) {
    auto* self = static_cast<SdlOutput*>(userdata);
    if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
        event->adevice.which == self->device_ && !self->removed_.exchange(true)) {
      self->mixer_->MarkLost();
    }
    return 0;
  }

  SDL_AudioDeviceID device_ = 0;
  Mixer* mixer_ = nullptr;
  std::atomic<bool> removed_{false};
};

}  // namespace

std::unique_ptr<OutputDevice> MakeSdlOutput() { return std::make_unique<SdlOutput>(); }

}  // namespace dsound

}  // namespace soundparts
