// Which output a new DirectSound object gets: the installed manual device, or SDL.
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
std::unique_ptr<OutputDevice> MakeSdlOutput();

}  // namespace dsound

}  // namespace soundparts
