// The choice between the real outputs, made for each DirectSound object when it is created.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "soundparts/dsound/output_factory.h"

namespace soundparts {

namespace dsound {

std::unique_ptr<OutputDevice> MakeSystemOutput() {
  const char* const value = std::getenv(kOutputVariable);
  const std::string_view chosen = value != nullptr ? value : "";
  if (chosen == "pulse") return MakePulseOutput();
  if (chosen == "sdl" || chosen.empty()) return MakeSdlOutput();
  std::fprintf(stderr, "%s=%s names no sound output (pulse or sdl); no sound output opened\n",
               kOutputVariable, value);
  return nullptr;
}

}  // namespace dsound

}  // namespace soundparts
