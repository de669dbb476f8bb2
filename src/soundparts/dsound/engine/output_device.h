// Where the mixer's output goes: a real device that pulls periods from its own thread (the
// output's thread, see mixer.h), or a test device (see output_substitute.h) through which
// tests clock the mixer by hand.
#pragma once

#include <chrono>
#include <cstdint>

#include "soundparts/dsound/engine/pcm_format.h"

namespace soundparts {

namespace dsound {

class Mixer;

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Opens the output in exactly `format` and starts calling mixer.Pull. Sets the frames of
  // one device period. DSERR_NODRIVER when no output is available. Called by one thread at a
  // time (the DirectSound object's creator, later its output keeper), never under the mixer's
  // lock; it may take long (a sound server that does not answer).
  virtual HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) = 0;
  // Stops the calls into the mixer; returns once none is under way. Harmless when closed.
  // Open may follow again. Same thread rules as Open.
  virtual void Close() noexcept = 0;
  // How long a caller (Play, Restore, SetFormat) waits for an open before it goes on without
  // the answer; milliseconds::max() waits for it.
  virtual std::chrono::milliseconds AnswerWithin() const { return std::chrono::milliseconds(50); }
  // Whether the output may close once nothing has played for a while and open again on the
  // next Play. Not for an output that records into a file which each open starts anew. Asked
  // after a successful Open, by the thread that opened it.
  virtual bool ClosesWhenIdle() const { return true; }
  // The output's keeper thread, once, as it ends (after its last Open or Close): whatever the
  // output's library keeps for that thread alone is let go.
  virtual void KeeperEnds() noexcept {}
};

}  // namespace dsound

}  // namespace soundparts
