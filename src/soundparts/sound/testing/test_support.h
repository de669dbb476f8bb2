// Small helpers that the tests of the sound components share: test data, the message of what a
// call raises, and a folder of wave files that goes with the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace soundparts {

namespace sound_testing {

using Bytes = std::vector<std::uint8_t>;

// Noise-like bytes: any sample out of place shows. Never a whole frame of silence.
Bytes Noise(std::size_t n, std::uint32_t seed = 12345);

// The message of the Exception that `call` raises, or "(nothing raised)".
std::string ErrorOf(const std::function<void()>& call);

// A stream played from a Rewind to its end: its handler's indexes, 0, 1, 0, 1, ... for
// `refills` refills, then 2 for the stop.
std::vector<std::int32_t> RefillsThenStop(std::size_t refills);
// Bytes from a Rewind to where a stream of halves of `halfBytes` stops itself: the end of the
// half that holds the last data byte, or a whole half of silence later when the data end
// exactly at a half's end.
std::uint64_t StreamStopByte(std::uint64_t dataBytes, std::uint64_t halfBytes);

// A folder of the running test's own below the temp directory (`prefix`, the process and the
// test's name), made on the first write and removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `bytes` to the file `name` in the folder and returns its path.
  std::string Write(const std::string& name, const Bytes& bytes);
  // The same under a fresh name, sound0.wav, sound1.wav, ...
  std::string Write(const Bytes& bytes) { return Write("sound" + std::to_string(files_++) + ".wav", bytes); }

 private:
  std::filesystem::path path_;
  int files_ = 0;
};

}  // namespace sound_testing

}  // namespace soundparts
