// The RIFF/WAVE reader: opens a stream, walks its chunks to the format and the data, and hands
// out the sample bytes in order. It raises nothing and reports through results and ErrorCode.
// A record is used by one thread at a time. Counts are in bytes.
//
// ErrorCode: 0 none; 1 no stream, an empty one, or a read without a stream; 3 not RIFF; 4 not
// WAVE; 5 a RIFF size that does not match the stream, a format the reader cannot use, or one
// without a frame size; 9 ADPCM data.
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

// Clears `wave`, takes the stream over and walks it to the data chunk. Returns true for PCM
// data, the stream then positioned at its first byte. False with an ErrorCode (the stream
// released) for a refused stream, and false with ErrorCode 0 when no format came before the
// data (the stream kept, for WaveClose).
bool WaveOpen(std::unique_ptr<TStream> stream, TWaveFile& wave);
// Reads up to `count` bytes of the data chunk, never beyond its end, into `buffer`; returns
// how many arrived (0 at the end), or -1 without a stream (ErrorCode 1).
std::int32_t WaveRead(TWaveFile& wave, std::int32_t count, void* buffer);
// Back to the first byte of the data; false without a stream (ErrorCode 1).
bool WaveRewind(TWaveFile& wave);
// Releases the stream and clears the record; returns whether it held a stream.
bool WaveClose(TWaveFile& wave);

}  // namespace soundparts
