#include "bench/soak/recording_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/soak/soak_files.h"

namespace soundparts::soak {
namespace {

// Follows the frames one by one. `next` is the pattern index the next data frame must carry,
// or 0 between passes (a pass ends after its last frame or when it breaks).
class PassFollower {
 public:
  PassFollower(std::uint32_t patternFrames, RecordingResult& result)
      : frames_(patternFrames), result_(result) {}

  void Frame(std::int16_t left, std::int16_t right, std::uint64_t at) {
    if (left == 0 && right == 0) {
      if (next_ != 0) Break(at, "silence inside a pass at pattern frame " + std::to_string(next_));
      return;
    }
    const std::int64_t index = (left - 1) + static_cast<std::int64_t>(kPatternBase) * (right - 1);
    const bool valid = left >= 1 && left <= kPatternBase && right >= 1 && index < frames_;
    if (next_ == 0) {
      if (!valid || index != 0) {
        Break(at, "a pass begins at " + Describe(valid, index) + ", not at pattern frame 0");
        return;
      }
      ++result_.passes;
    } else if (!valid || index != next_) {
      Break(at, "pattern frame " + std::to_string(next_) + " expected, " + Describe(valid, index) +
                    " found");
      return;
    }
    next_ = static_cast<std::uint32_t>(index) + 1;
    if (next_ == frames_) {
      ++result_.wholePasses;
      next_ = 0;
    }
  }

 private:
  static std::string Describe(bool valid, std::int64_t index) {
    return valid ? "pattern frame " + std::to_string(index) : std::string("a frame of no pattern");
  }

  void Break(std::uint64_t at, std::string what) {
    if (result_.breaks++ == 0) {
      result_.firstBreakFrame = at;
      result_.firstBreak = std::move(what);
    }
    next_ = 0;
  }

  const std::uint32_t frames_;
  RecordingResult& result_;
  std::uint32_t next_ = 0;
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
