// Where the mixer's output goes: a real device that pulls periods from its own audio thread,
// or the manual device through which tests clock the mixer by hand.
#pragma once

#include <cstdint>

#include "soundparts/dsound/pcm_format.h"

namespace soundparts {

namespace dsound {

class Mixer;

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Opens the output in exactly `format` and starts calling mixer.Render. Sets the frames of
  // one device period. DSERR_NODRIVER when no output is available.
  virtual HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) = 0;
  // Stops the calls into the mixer; returns once none is under way. Harmless when closed.
  virtual void Close() noexcept = 0;
  virtual bool OffersPositionNotify() const { return true; }
  // Told about every event the mixer signals, in order (under the mixer's lock).
  virtual void OnSignal(HANDLE) noexcept {}
};

}  // namespace dsound

}  // namespace soundparts
