#include "bench/soak/soak_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace soundparts::soak {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFFu);
  Put16(out, value >> 16);
}

void PutTag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

std::vector<std::uint8_t> Header(const PcmLayout& layout, std::uint32_t dataBytes) {
  std::vector<std::uint8_t> out;
  out.reserve(44);
  PutTag(out, "RIFF");
  Put32(out, 36 + dataBytes);
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, layout.channels);
  Put32(out, layout.rate);
  Put32(out, layout.BytesPerSecond());
  Put16(out, layout.BytesPerFrame());
  Put16(out, layout.bits);
  PutTag(out, "data");
  Put32(out, dataBytes);
  return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& header,
               const std::vector<std::uint8_t>& data) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                             &std::fclose);
  if (!file) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
      std::fwrite(data.data(), 1, data.size(), file.get()) != data.size() ||
      std::fflush(file.get()) != 0) {
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

void WriteSilentWave(const std::string& path, const PcmLayout& layout, std::uint32_t frames) {
  const std::uint32_t bytes = frames * layout.BytesPerFrame();
  const std::vector<std::uint8_t> data(bytes, layout.bits == 8 ? 0x80 : 0);
  WriteFile(path, Header(layout, bytes), data);
}

void WritePatternWave(const std::string& path, std::uint32_t rate, std::uint32_t frames) {
  const PcmLayout layout{rate, 2, 16};
  std::vector<std::uint8_t> data;
  data.reserve(std::size_t{frames} * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    Put16(data, static_cast<std::uint16_t>(PatternLeft(i)));
    Put16(data, static_cast<std::uint16_t>(PatternRight(i)));
  }
  WriteFile(path, Header(layout, frames * layout.BytesPerFrame()), data);
}

}  // namespace soundparts::soak
