// Which output a new DirectSound object gets: the installed manual device, or a real one
// (libpulse or SDL2, see MakeSystemOutput).
#pragma once

#include <memory>

#include "soundparts/dsound/output_device.h"

namespace soundparts {

namespace dsound {

struct OutputChoice {
  std::unique_ptr<OutputDevice> output;
  bool failCreate = false;  // the manual device was told to refuse
};

// The manual device's output while one is installed, else null.
OutputChoice ManualOutputIfInstalled();

// The environment variable that chooses the real output: "pulse" (libpulse only), "sdl"
// (SDL2 only, SDL's own variables pick its driver). Unset or empty: the SDL2 output.
inline constexpr const char* kOutputVariable = "SOUNDPARTS_OUTPUT";

// Any thread. The real output that the environment asks for; null for a value of
// kOutputVariable that names no output (DirectSoundCreate then fails with DSERR_NODRIVER,
// as for an SDL driver that does not exist). Writes one line to stderr for such a value.
std::unique_ptr<OutputDevice> MakeSystemOutput();
std::unique_ptr<OutputDevice> MakeSdlOutput();
std::unique_ptr<OutputDevice> MakePulseOutput();

}  // namespace dsound

}  // namespace soundparts
