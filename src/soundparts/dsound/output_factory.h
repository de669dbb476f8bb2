// Which output a new DirectSound object gets: a test device's while one stands in, else SDL.
#pragma once

#include <memory>

#include "soundparts/dsound/output_device.h"

namespace soundparts {

namespace dsound {

// DirectSoundCreate's part: the substitute's output while one is set (see
// output_substitute.h), else SDL's. A failure is what DirectSoundCreate then reports.
HRESULT MakeOutput(std::unique_ptr<OutputDevice>* output);
std::unique_ptr<OutputDevice> MakeSdlOutput();

}  // namespace dsound

}  // namespace soundparts
