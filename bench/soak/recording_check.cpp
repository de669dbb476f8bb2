#include "bench/soak/recording_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/soak/soak_files.h"

namespace soundparts::soak {
namespace {

// Follows the frames one by one. Each departure from the pattern counts once; the follower
// then takes up the pattern from the frame it found, so one skip is one break, not a break for
// every frame after it. Silence inside a pass is a break only when data follow it: silence from
// there to the end of the recording is a last pass cut by the end of the run.
class PassFollower {
 public:
  PassFollower(std::uint32_t patternFrames, RecordingResult& result)
      : frames_(patternFrames), result_(result) {}

  void Frame(std::int16_t left, std::int16_t right, std::uint64_t at) {
    if (left == 0 && right == 0) {
      if (inPass_ && !silenceInPass_) {
        silenceInPass_ = true;
        silenceAt_ = at;
      }
      return;
    }
    if (silenceInPass_) {
      silenceInPass_ = false;
      inPass_ = false;
      Break(silenceAt_, "silence inside a pass at pattern frame " + std::to_string(next_));
    }
    const std::int64_t index = (left - 1) + static_cast<std::int64_t>(kPatternBase) * (right - 1);
    if (left < 1 || left > kPatternBase || right < 1 || index >= frames_) {
      inPass_ = false;
      Break(at, "a frame of no pattern found");
      return;
    }
    if (index == 0) {
      if (inPass_) Break(at, "a new pass begins at pattern frame " + std::to_string(next_));
      ++result_.passes;
      inPass_ = true;
      inSync_ = true;
      wholeSoFar_ = true;
    } else if (!inPass_) {
      Break(at, "a pass begins at pattern frame " + std::to_string(index));
      inPass_ = true;
      wholeSoFar_ = false;
    } else if (index != next_) {
      Break(at, "pattern frame " + std::to_string(next_) + " expected, " + std::to_string(index) +
                    " found");
      wholeSoFar_ = false;
    } else {
      inSync_ = true;
    }
    next_ = static_cast<std::uint32_t>(index) + 1;
    if (next_ == frames_) {
      if (wholeSoFar_) ++result_.wholePasses;
      inPass_ = false;
    }
  }

 private:
  // Counts a departure, unless the frames have not found the pattern again since the last one.
  void Break(std::uint64_t at, std::string what) {
    wholeSoFar_ = false;
    if (!inSync_) return;
    inSync_ = false;
    if (result_.breaks++ == 0) {
      result_.firstBreakFrame = at;
      result_.firstBreak = std::move(what);
    }
  }

  const std::uint32_t frames_;
  RecordingResult& result_;
  bool inPass_ = false;      // data frames so far belong to a pass not yet at its last frame
  bool inSync_ = true;       // the last data frame was the one expected
  bool wholeSoFar_ = false;  // the pass began at frame 0 and has not broken
  std::uint32_t next_ = 0;   // the pattern frame the next data frame must carry, inside a pass
  bool silenceInPass_ = false;
  std::uint64_t silenceAt_ = 0;
};

}  // namespace

RecordingResult CheckRecording(const std::string& path, std::uint32_t patternFrames) {
  RecordingResult result;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    result.error = "cannot open " + path + ": " + std::strerror(errno);
    return result;
  }
  PassFollower follower(patternFrames, result);
  std::vector<std::uint8_t> chunk(1 << 16);
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    for (std::size_t i = 0; i + 4 <= got; i += 4) {
      const auto left = static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8));
      const auto right = static_cast<std::int16_t>(chunk[i + 2] | (chunk[i + 3] << 8));
      follower.Frame(left, right, result.frames++);
    }
  }
  if (std::ferror(file.get())) {
    result.error = "cannot read " + path + ": " + std::strerror(errno);
    return result;
  }
  result.readable = true;
  return result;
}

}  // namespace soundparts::soak
