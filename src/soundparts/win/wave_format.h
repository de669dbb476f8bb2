// The multimedia wave-format record, shared by the wave reader and DirectSound.
#pragma once

#include "soundparts/win/windows.h"

namespace soundparts {

// Little-endian, no gaps: the record as it stands in a wave file's format chunk. Rates in Hz,
// nAvgBytesPerSec in bytes per second, nBlockAlign the bytes of one frame (all channels).
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

inline constexpr WORD WAVE_FORMAT_PCM = 1;

}  // namespace soundparts
