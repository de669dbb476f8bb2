// The choice between the real outputs, made for each DirectSound object when it is created.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "soundparts/dsound/outputs/output_factory.h"

namespace soundparts {

namespace dsound {

namespace {

// The native output where a sound server answers it, else SDL2's. Tried anew at each open, so
// a server that starts (or goes away) between two opens is found; Close closes whichever of
// the two is open.
class FirstThatOpens final : public OutputDevice {
 public:
  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    open_ = nullptr;
    if (pulse_->Open(format, mixer, periodFrames) == DS_OK) {
      open_ = pulse_.get();
      return DS_OK;
    }
    const HRESULT result = sdl_->Open(format, mixer, periodFrames);
    if (result == DS_OK) open_ = sdl_.get();
    return result;
  }

  void Close() noexcept override {
    if (open_ != nullptr) open_->Close();
    open_ = nullptr;
  }

  std::chrono::milliseconds AnswerWithin() const override {
    return open_ != nullptr ? open_->AnswerWithin() : pulse_->AnswerWithin();
  }

  bool ClosesWhenIdle() const override { return open_ == nullptr || open_->ClosesWhenIdle(); }

  void KeeperEnds() noexcept override {
    pulse_->KeeperEnds();
    sdl_->KeeperEnds();
  }

 private:
  std::unique_ptr<OutputDevice> pulse_ = MakePulseOutput();
  std::unique_ptr<OutputDevice> sdl_ = MakeSdlOutput();
  OutputDevice* open_ = nullptr;
};

}  // namespace

std::unique_ptr<OutputDevice> MakeSystemOutput() {
  const char* const value = std::getenv(kOutputVariable);
  const std::string_view chosen = value != nullptr ? value : "";
  if (chosen == "pulse") return MakePulseOutput();
  if (chosen == "sdl") return MakeSdlOutput();
  if (chosen.empty()) {
    // A driver that SDL was told to use is SDL's to open (the disk and dummy drivers too).
    const char* const sdlDriver = std::getenv("SDL_AUDIODRIVER");
    if (sdlDriver != nullptr && sdlDriver[0] != '\0') return MakeSdlOutput();
    return std::make_unique<FirstThatOpens>();
  }
  std::fprintf(stderr, "%s=%s names no sound output (pulse or sdl); no sound output opened\n",
               kOutputVariable, value);
  return nullptr;
}

}  // namespace dsound

}  // namespace soundparts
