// Which output a new DirectSound object gets: a test device's while one stands in, else a real
// one (libpulse or SDL2, see MakeSystemOutput).
#pragma once

#include <memory>

#include "soundparts/dsound/engine/output_device.h"

namespace soundparts {

namespace dsound {

// DirectSoundCreate's part: the substitute's output while one is set (see
// output_substitute.h), else the real one. A failure, or a null output, is what
// DirectSoundCreate then reports.
HRESULT MakeOutput(std::unique_ptr<OutputDevice>* output);

// The environment variable that chooses the real output: "pulse" (libpulse only), "sdl"
// (SDL2 only, SDL's own variables pick its driver). Unset or empty: SDL2 if SDL_AUDIODRIVER
// is set, else libpulse where a sound server answers at the open and SDL2 where none does.
inline constexpr const char* kOutputVariable = "SOUNDPARTS_OUTPUT";

// Any thread. The real output that the environment asks for; null for a value of
// kOutputVariable that names no output (DirectSoundCreate then fails with DSERR_NODRIVER,
// as for an SDL driver that does not exist). Writes one line to stderr for such a value.
std::unique_ptr<OutputDevice> MakeSystemOutput();
std::unique_ptr<OutputDevice> MakeSdlOutput();
std::unique_ptr<OutputDevice> MakePulseOutput();

}  // namespace dsound

}  // namespace soundparts
