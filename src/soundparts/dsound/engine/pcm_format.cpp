/*
 * Translates between the caller's WAVEFORMATEX and the mixer's PcmFormat, which keeps only rate,
 * channels and bits. Block align and average rate follow from those three, so they are checked on
 * the way in and computed afresh on the way out.
 */
#include "soundparts/dsound/engine/pcm_format.h"

namespace soundparts {

namespace dsound {

HRESULT ParsePcmFormat(const WAVEFORMATEX* record, PcmFormat* format) {
  if (record == nullptr) return DSERR_INVALIDPARAM;
  const WAVEFORMATEX r = *record;  // packed record: copy before reading fields
  if (r.wFormatTag != WAVE_FORMAT_PCM) return DSERR_BADFORMAT;
  if (r.nChannels != 1 && r.nChannels != 2) return DSERR_BADFORMAT;
  if (r.wBitsPerSample != 8 && r.wBitsPerSample != 16) return DSERR_BADFORMAT;
  if (r.nSamplesPerSec < DSBFREQUENCY_MIN || r.nSamplesPerSec > DSBFREQUENCY_MAX) {
    return DSERR_BADFORMAT;
  }
  // The caller's format is assigned only after the last check, so a refused record leaves it as it
  // was.
  const PcmFormat parsed{r.nSamplesPerSec, r.nChannels, r.wBitsPerSample};
  // For 22050 Hz, 16 bits and stereo, the block align must be 4 and the average rate 88200.
  if (r.nBlockAlign != parsed.BlockAlign()) return DSERR_BADFORMAT;
  if (r.nAvgBytesPerSec != parsed.rate * parsed.BlockAlign()) return DSERR_BADFORMAT;
  *format = parsed;
  return DS_OK;
}

WAVEFORMATEX ToWaveFormat(const PcmFormat& format) {
  WAVEFORMATEX r{};
  r.wFormatTag = WAVE_FORMAT_PCM;
  r.nChannels = format.channels;
  r.nSamplesPerSec = format.rate;
  r.nBlockAlign = static_cast<WORD>(format.BlockAlign());
  r.nAvgBytesPerSec = format.rate * format.BlockAlign();
  r.wBitsPerSample = format.bits;
  r.cbSize = 0;
  return r;
}

HRESULT CopyOutFormat(const PcmFormat& format, WAVEFORMATEX* record, DWORD sizeAllocated,
                      DWORD* sizeWritten) {
  if (record == nullptr) {
    if (sizeWritten == nullptr) return DSERR_INVALIDPARAM;
    *sizeWritten = sizeof(WAVEFORMATEX);
    return DS_OK;
  }
  if (sizeAllocated < sizeof(WAVEFORMATEX)) return DSERR_INVALIDPARAM;
  *record = ToWaveFormat(format);
  if (sizeWritten != nullptr) *sizeWritten = sizeof(WAVEFORMATEX);
  return DS_OK;
}

}  // namespace dsound

}  // namespace soundparts
