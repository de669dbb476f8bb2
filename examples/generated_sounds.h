// The two sounds the example plays when it is given no files: a short chime for the static
// buffer and a longer tune for the streaming buffer. Both are 16-bit stereo PCM at 22050 Hz,
// the format the example sets for the output, so the mixer passes their samples through
// unchanged. They are the same on every run (a test compares the output with them).
#pragma once

#include <string>

namespace example {

struct GeneratedSounds {
  std::string staticPath;  // the chime, 0.5 s
  std::string streamPath;  // the tune, 4.3 s: longer than the streaming buffer's 2 s
};

// Writes chime.wav and tune.wav into `folder` (which must exist). Throws std::runtime_error
// naming the file and the reason when one cannot be written.
GeneratedSounds WriteGeneratedSounds(const std::string& folder);

}  // namespace example
