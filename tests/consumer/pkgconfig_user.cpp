// A program built with nothing but `pkg-config --cflags --libs soundparts`: it opens the
// device, sets the output format and shuts down in order, which links every layer and SDL2.
#include <cstdio>

#include <soundparts/soundparts.h>

int main() {
  using namespace soundparts;
  int status = 0;
  {
    TComponent owner(nullptr);
    if (DirectSoundInitialize(&owner)) {
      try {
        CheckResult("SetCooperativeLevel",
                    DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY));
        CheckResult("SetPrimaryBufferFormat", SetPrimaryBufferFormat(2, 16, 22050));
      } catch (const Exception& error) {
        std::fprintf(stderr, "pkg-config user: %s\n", error.what());
        status = 1;
      }
    } else {
      std::fprintf(stderr, "pkg-config user: DirectSoundInitialize failed\n");
      status = 1;
    }
    DirectSoundFinalize();
  }
  DirectSoundShutdown();
  if (status == 0) std::printf("pkg-config user: soundparts %s\n", kVersionString);
  return status;
}
