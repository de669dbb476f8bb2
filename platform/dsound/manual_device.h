// A hand-clocked output device for tests: while one is installed, DirectSoundCreate renders
// into it instead of opening SDL, and nothing is rendered until a test calls Render. The
// thread that calls Render plays the part of the audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/dsound.h"

namespace dsound {

class ManualDevice {
 public:
  // Installs a fresh device for every DirectSoundCreate until Uninstall (or the next Install).
  static std::shared_ptr<ManualDevice> Install();
  static void Uninstall();

  // Fallback paths: DirectSoundCreate fails with DSERR_NODRIVER; buffers offer no
  // IDirectSoundNotify (QueryInterface fails with E_NOINTERFACE), as on an old platform.
  void SetFailCreate(bool fail);
  void SetNoPositionNotify(bool none);

  // Renders `frames` frames of the current output format (22050 Hz, 16-bit stereo until the
  // primary buffer's SetFormat changes it) and returns their bytes. Signals notification events
  // as a real device period would. Returns silence when no DirectSound object uses the device.
  std::vector<std::uint8_t> Render(std::uint32_t frames);
  WAVEFORMATEX OutputFormat() const;

  // The device goes away: every buffer is marked lost and stopped, as when SDL reports the
  // output removed. While SetRestoreFails(true) holds, Restore fails (no output to reopen).
  void ForceLoss();
  void SetRestoreFails(bool fail);

  struct State;
  explicit ManualDevice(std::shared_ptr<State> state);
  const std::shared_ptr<State>& GetState() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dsound
