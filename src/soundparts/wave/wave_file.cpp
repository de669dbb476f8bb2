#include "soundparts/wave/wave_file.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "soundparts/win/windows.h"

namespace soundparts {

// Positions are carried in 64 bits throughout: chunk sizes are unsigned 32-bit values, and
// a size near 0xFFFFFFFF added to a position near 2^31 must neither wrap nor overflow.

namespace {

constexpr std::int64_t kChunkHeaderSize = 8;
constexpr std::int64_t kWalkStart = 12;

// Reads up to `count` bytes into a zeroed `out`; bytes that a short read does not deliver
// stay zero. Returns how many arrived.
std::int64_t ReadZeroFilled(TStream& stream, std::uint8_t* out, std::int32_t count) {
  std::memset(out, 0, static_cast<std::size_t>(count));
  std::int32_t got = stream.Read(out, count);
  return std::clamp<std::int32_t>(got, 0, count);
}

DWORD LittleEndian32(const std::uint8_t* bytes) {
  return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
         static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

bool SeekTo(TStream& stream, std::int64_t position) {
  if (position < 0 || position > INT32_MAX) return false;
  auto target = static_cast<std::int32_t>(position);
  return stream.Seek(target, TSeekOrigin::soBeginning) == target;
}

bool Fail(TWaveFile& wave, std::uint8_t code) {
  wave.ErrorCode = code;
  wave.Stream.reset();
  return false;
}

struct FourCCs {
  FOURCC riff = mmioStringToFOURCC("RIFF", 0);
  FOURCC wave = mmioStringToFOURCC("WAVE", 0);
  FOURCC fmt = mmioStringToFOURCC("fmt ", 0);
  FOURCC fact = mmioStringToFOURCC("fact", 0);
  FOURCC data = mmioStringToFOURCC("data", 0);
};

const FourCCs& Ids() {
  static const FourCCs ids;
  return ids;
}

// Walks the chunks from position 12 up to the data chunk, filling Format, SampleCount and
// the data's place and size on the way. Ends at the data chunk or as soon as no whole chunk
// header fits in the stream; every step moves forward by at least a header, so it ends.
void WalkChunks(TStream& stream, std::int64_t streamSize, TWaveFile& wave) {
  const FourCCs& ids = Ids();
  std::int64_t position = kWalkStart;
  while (position + kChunkHeaderSize <= streamSize && SeekTo(stream, position)) {
    std::uint8_t header[kChunkHeaderSize];
    if (ReadZeroFilled(stream, header, kChunkHeaderSize) < kChunkHeaderSize) return;
    const FOURCC id = LittleEndian32(header);
    const DWORD size = LittleEndian32(header + 4);
    const std::int64_t contentStart = position + kChunkHeaderSize;

    if (id == ids.data) {
      wave.DataSize = static_cast<std::int32_t>(size);
      wave.DataStart = static_cast<std::int32_t>(contentStart);
      return;
    }
    if (id == ids.fmt && wave.Format.wFormatTag == 0) {
      // Only as much of the chunk as the record holds; a shorter chunk leaves the rest as is.
      std::uint8_t bytes[sizeof(WAVEFORMATEX)];
      auto wanted = static_cast<std::int32_t>(std::min<DWORD>(size, sizeof(WAVEFORMATEX)));
      std::int64_t got = ReadZeroFilled(stream, bytes, wanted);
      std::memcpy(&wave.Format, bytes, static_cast<std::size_t>(got));
    } else if (id == ids.fact && wave.SampleCount == 0 && wave.Format.wFormatTag == 2) {
      std::uint8_t bytes[4];
      ReadZeroFilled(stream, bytes, 4);
      wave.SampleCount = static_cast<std::int32_t>(LittleEndian32(bytes));
    }
    // RIFF pads odd-sized content with one byte, and common writers add it.
    position = contentStart + size + (size & 1u);
  }
}

// Frames in the data chunk: its size over the bytes of one frame (average bytes per second
// over samples per second, each taken as a signed 32-bit value). Returns false when that
// frame size is not a positive number, so no division by zero can happen.
bool ComputeSampleCount(TWaveFile& wave) {
  const auto bytesPerSecond = static_cast<std::int32_t>(wave.Format.nAvgBytesPerSec);
  const auto samplesPerSecond = static_cast<std::int32_t>(wave.Format.nSamplesPerSec);
  if (samplesPerSecond == 0) return false;
  const std::int64_t frameBytes = std::int64_t{bytesPerSecond} / samplesPerSecond;
  if (frameBytes <= 0) return false;
  // The header's size is unsigned; the signed field may show a size of 2 GiB or more as
  // negative, which would make a negative count.
  const std::int64_t dataBytes = static_cast<std::uint32_t>(wave.DataSize);
  wave.SampleCount = static_cast<std::int32_t>(std::min<std::int64_t>(dataBytes / frameBytes, INT32_MAX));
  return true;
}

}  // namespace

bool WaveOpen(std::unique_ptr<TStream> stream, TWaveFile& wave) {
  wave = TWaveFile{};
  wave.Stream = std::move(stream);
  if (!wave.Stream) return Fail(wave, 1);
  TStream& in = *wave.Stream;
  const std::int64_t streamSize = in.Size();
  if (streamSize <= 0) return Fail(wave, 1);

  in.Seek(0, TSeekOrigin::soBeginning);
  std::uint8_t header[12];
  ReadZeroFilled(in, header, 8);
  if (LittleEndian32(header) != Ids().riff) return Fail(wave, 3);
  if (streamSize - 8 != std::int64_t{LittleEndian32(header + 4)}) return Fail(wave, 5);
  ReadZeroFilled(in, header + 8, 4);
  if (LittleEndian32(header + 8) != Ids().wave) return Fail(wave, 4);

  WalkChunks(in, streamSize, wave);

  switch (wave.Format.wFormatTag) {
    case 0:
      // No usable format before the data: not a wave this reader can use, yet no failure.
      return false;
    case WAVE_FORMAT_PCM:
      if (!ComputeSampleCount(wave)) return Fail(wave, 5);
      wave.ErrorCode = 0;
      in.Seek(wave.DataStart, TSeekOrigin::soBeginning);
      return true;
    case 2:
      return Fail(wave, 9);
    default:
      return Fail(wave, 5);
  }
}

std::int32_t WaveRead(TWaveFile& wave, std::int32_t count, void* buffer) {
  if (!wave.Stream) {
    wave.ErrorCode = 1;
    return -1;
  }
  if (count <= 0) return 0;
  const std::int64_t position = wave.Stream->Position();
  if (position < 0) return 0;
  const std::int64_t dataEnd =
      std::int64_t{wave.DataStart} + static_cast<std::uint32_t>(wave.DataSize);
  const std::int64_t wanted = std::min<std::int64_t>(count, dataEnd - position);
  if (wanted <= 0) return 0;
  const std::int32_t got = wave.Stream->Read(buffer, static_cast<std::int32_t>(wanted));
  return std::clamp<std::int32_t>(got, 0, static_cast<std::int32_t>(wanted));
}

bool WaveRewind(TWaveFile& wave) {
  if (!wave.Stream) {
    wave.ErrorCode = 1;
    return false;
  }
  wave.Stream->Seek(wave.DataStart, TSeekOrigin::soBeginning);
  return true;
}

bool WaveClose(TWaveFile& wave) {
  const bool hadStream = wave.Stream != nullptr;
  wave = TWaveFile{};
  return hadStream;
}

}  // namespace soundparts
