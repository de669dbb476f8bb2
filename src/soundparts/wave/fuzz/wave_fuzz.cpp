// Feeds arbitrary bytes to WaveOpen through a memory stream, then reads the whole data in
// pieces, rewinds and reads it again. Besides the sanitizers' findings it traps when a read
// hands out more than it was asked for, more than the data chunk holds, or other bytes than
// the stream holds there.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "soundparts/vcl/streams.h"
#include "soundparts/wave/wave_file.h"

using namespace soundparts;

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::uint8_t> ReadData(TWaveFile& wave, std::int32_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(piece));
  for (;;) {
    std::int32_t got = WaveRead(wave, piece, buffer.data());
    Require(got >= 0 && got <= piece);
    if (got == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  Require(out.size() <= static_cast<std::uint32_t>(wave.DataSize));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TWaveFile wave;
  const bool opened =
      WaveOpen(std::make_unique<TMemoryStream>(std::vector<std::uint8_t>(data, data + size)), wave);
  Require(!opened || wave.Format.wFormatTag == 1);
  if (wave.Stream) {
    std::uint8_t byte = 0;
    Require(WaveRead(wave, -1, &byte) == 0);
    const auto piece = static_cast<std::int32_t>(size % 509 + 1);
    const std::vector<std::uint8_t> first = ReadData(wave, piece);
    if (opened && !first.empty()) {
      Require(static_cast<std::size_t>(wave.DataStart) + first.size() <= size);
      Require(std::memcmp(first.data(), data + wave.DataStart, first.size()) == 0);
    }
    Require(WaveRewind(wave));
    Require(ReadData(wave, 4096) == first);
  }
  const bool held = wave.Stream != nullptr;
  Require(WaveClose(wave) == held);
  Require(!WaveClose(wave));
  return 0;
}
