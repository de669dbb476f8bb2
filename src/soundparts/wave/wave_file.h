// The RIFF/WAVE reader: opens a stream, walks its chunks to the format and the data, and hands
// out the sample bytes in order. It raises nothing and reports through results and ErrorCode.
#pragma once

#include <cstdint>
#include <memory>

#include "soundparts/vcl/streams.h"
#include "soundparts/win/wave_format.h"

namespace soundparts {

struct TWaveFile {
  // From WaveOpen on the record holds the stream; WaveOpen releases it on a failure with a
  // code, WaveClose releases it otherwise. A holder that takes it back resets it itself.
  std::unique_ptr<TStream> Stream;
  std::int32_t DataStart = 0;
  std::int32_t DataSize = 0;
  std::int32_t SampleCount = 0;
  std::uint8_t ErrorCode = 0;
  // Aligned so that the packed record's fields sit on their natural boundaries.
  alignas(4) WAVEFORMATEX Format{};
};

bool WaveOpen(std::unique_ptr<TStream> stream, TWaveFile& wave);
std::int32_t WaveRead(TWaveFile& wave, std::int32_t count, void* buffer);
bool WaveRewind(TWaveFile& wave);
bool WaveClose(TWaveFile& wave);

}  // namespace soundparts
