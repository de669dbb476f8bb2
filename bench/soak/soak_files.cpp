/*
 * Each writer builds its samples in memory, passes Header the same byte count that the data holds,
 * and leaves the disk work to WriteFile, which creates or overwrites the file and throws on
 * failure.
 */
#include "bench/soak/soak_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "soundparts/wave/testing/riff_builder.h"

namespace soundparts::soak {
namespace {

std::vector<std::uint8_t> Header(const PcmLayout& layout, std::uint32_t dataBytes) {
  return wave_test::PcmWaveHeader({layout.channels, layout.bits, layout.rate}, dataBytes);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& header,
               const std::vector<std::uint8_t>& data) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                             &std::fclose);
  if (!file) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
  // The flush brings buffered write errors, such as a full disk, to light here, because the
  // deleter drops the result of fclose. On a throw the file is still closed, but a partial one
  // stays on disk.
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
      std::fwrite(data.data(), 1, data.size(), file.get()) != data.size() ||
      std::fflush(file.get()) != 0) {
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

void WriteSilentWave(const std::string& path, const PcmLayout& layout, std::uint32_t frames) {
  const std::uint32_t bytes = frames * layout.BytesPerFrame();
  // 8-bit wave samples are unsigned, so their silence is the midpoint 0x80; wider ones are signed
  // and rest at 0.
  const std::vector<std::uint8_t> data(bytes, layout.bits == 8 ? 0x80 : 0);
  WriteFile(path, Header(layout, bytes), data);
}

void WritePatternWave(const std::string& path, std::uint32_t rate, std::uint32_t frames) {
  const PcmLayout layout{rate, 2, 16};
  std::vector<std::uint8_t> data;
  data.reserve(std::size_t{frames} * 4);
  // Frame 31999 is written as (32000, 1) and frame 32000 as (1, 2): left wraps and right counts
  // the wraps.
  for (std::uint32_t i = 0; i < frames; ++i) {
    wave_test::Put16(data, static_cast<std::uint16_t>(PatternLeft(i)));
    wave_test::Put16(data, static_cast<std::uint16_t>(PatternRight(i)));
  }
  WriteFile(path, Header(layout, frames * layout.BytesPerFrame()), data);
}

}  // namespace soundparts::soak
