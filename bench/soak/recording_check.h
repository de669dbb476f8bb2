// Reads the recording of the output (16-bit stereo frames as the disk driver wrote them) and
// checks that its data frames are whole passes of the stream's pattern, frame after frame: each
// pass begins at frame 0 and runs to the file's last frame with nothing skipped, repeated or
// replaced, and silence lies only between passes. The last pass may be cut by the end of the
// recording.
#pragma once

#include <cstdint>
#include <string>

namespace soundparts::soak {

struct RecordingResult {
  bool readable = false;
  std::string error;              // why the recording could not be read
  std::uint64_t frames = 0;       // frames in the recording
  std::uint64_t passes = 0;       // passes begun
  std::uint64_t wholePasses = 0;  // passes that reached the last frame
  std::uint64_t breaks = 0;       // places where the frames leave the pattern
  std::uint64_t firstBreakFrame = 0;
  std::string firstBreak;  // what was found there, for the report
};

RecordingResult CheckRecording(const std::string& path, std::uint32_t patternFrames);

}  // namespace soundparts::soak
