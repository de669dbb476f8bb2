// A hand-clocked output device for tests: while one is installed, DirectSoundCreate renders
// into it instead of opening SDL, and nothing is rendered until a test calls Render. The
// thread that calls Render plays the part of the audio thread (one such thread at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

class Mixer;

class ManualDevice {
 public:
  // Installs a fresh device for every DirectSoundCreate until Uninstall (or the next Install).
  // A DirectSound object created while it is installed renders through it; Render and the
  // other calls act on the object created last.
  static std::shared_ptr<ManualDevice> Install();
  static void Uninstall();

  // Fallback paths: DirectSoundCreate fails with DSERR_NODRIVER; buffers offer no
  // IDirectSoundNotify (QueryInterface fails with E_NOINTERFACE), as on an old platform.
  void SetFailCreate(bool fail);
  void SetNoPositionNotify(bool none);

  // Renders `frames` frames of the current output format (22050 Hz, 16-bit stereo until the
  // primary buffer's SetFormat changes it) and returns their bytes. Signals notification events
  // as a real device period would. Returns silence when no DirectSound object uses the device
  // or its output is closed (as after a second of silence; Play opens it again).
  // One device period of this device is 10 ms of the output rate (the write cursor's lead).
  std::vector<std::uint8_t> Render(std::uint32_t frames);
  // The same into the caller's memory: `bytes` of output, no allocation.
  void RenderInto(std::uint8_t* out, std::size_t bytes);
  WAVEFORMATEX OutputFormat() const;

  // The device goes away: every buffer is marked lost and stopped, as when SDL reports the
  // output removed. While SetRestoreFails(true) holds, every open fails (no output to reopen):
  // Restore's, and Play's after the output was closed for being idle.
  void ForceLoss();
  void SetRestoreFails(bool fail);

  // The output's life cycle. Opens and closes happen in the DirectSound object's keeper
  // thread; Counts tells what it did so far, WaitForCounts blocks until `done` holds (false
  // after 20 s, a fault). While SetHoldOpens(true) holds, an open waits, as for a sound server
  // that does not answer. SetAnswerLimit makes callers stop waiting for an open after
  // `limit` (by default they wait for its answer).
  struct OutputCounts {
    bool open;
    int opens;  // successful opens, the creation's included
    int closes;
    int failedOpens;  // after the creation
    int keeperEnds;   // the output's keeper thread ended
  };
  OutputCounts Counts() const;
  bool WaitForCounts(const std::function<bool(const OutputCounts&)>& done);
  void SetHoldOpens(bool hold);
  void SetAnswerLimit(std::chrono::milliseconds limit);

  // Every event handle the mixer signalled since the last call, in the order signalled
  // (whether or not the handle was still open).
  std::vector<HANDLE> TakeSignalled();
  // Called as each event is signalled, just before it is set (so a thread that sees it set
  // finds it in TakeSignalled), in the thread where a handler of it would run at the earliest: in the rendering thread for what a render passed, in the caller's for the stop
  // events of Stop and of a lost device. It may read cursors and status, but must not change
  // the buffers.
  void SetSignalHook(std::function<void(HANDLE)> hook);

  // The mixer of the DirectSound object created last (null when there is none), for tests
  // that drive it as another kind of output would.
  std::shared_ptr<Mixer> CurrentMixer() const;

  struct State;
  explicit ManualDevice(std::shared_ptr<State> state);
  const std::shared_ptr<State>& GetState() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dsound

}  // namespace soundparts
