// The user's own `sound` program: it links the user's `wave` and the components together.
#include <cstdio>

#include <soundparts/soundparts.h>

#include "user_wave.h"

int main() {
  std::printf("user program: soundparts %s, %s, %ld samples\n", soundparts::kVersionString,
              soundparts::DirectSoundErrorText(soundparts::DS_OK).c_str(), user::SamplesIn(0.5, 22050));
  return 0;
}
