// The PCM formats the mixer understands: 8-bit unsigned or 16-bit signed, one or two channels.
#pragma once

#include <cstdint>

#include "soundparts/dsound/dsound.h"

namespace soundparts {

namespace dsound {

struct PcmFormat {
  std::uint32_t rate = 22050;
  std::uint16_t channels = 2;
  std::uint16_t bits = 16;

  std::uint32_t BlockAlign() const { return channels * (bits / 8u); }
  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// Checks a caller's format record: PCM, 8 or 16 bits, 1 or 2 channels, a rate within the
// platform's bounds, and block align and average rate that agree with the rest.
// DSERR_INVALIDPARAM for a null record, DSERR_BADFORMAT for anything else that does not fit.
HRESULT ParsePcmFormat(const WAVEFORMATEX* record, PcmFormat* format);

WAVEFORMATEX ToWaveFormat(const PcmFormat& format);

// GetFormat's copy-out: with no record, the size a record needs (into sizeWritten, which must
// be given then); otherwise `format` as a record, which must have room for WAVEFORMATEX.
HRESULT CopyOutFormat(const PcmFormat& format, WAVEFORMATEX* record, DWORD sizeAllocated,
                      DWORD* sizeWritten);

}  // namespace dsound

}  // namespace soundparts
