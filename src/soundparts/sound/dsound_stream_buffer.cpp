// TDSoundStreamBuffer: a looping buffer of BufferTime milliseconds whose halves are refilled
// from the open wave file as playback leaves them, then with silence until it stops itself.
#include "soundparts/sound/dsound_stream_buffer.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/sound/results.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

namespace {

constexpr std::int32_t kMinimumBufferTime = 500;
constexpr DWORD kCapsUnset = 0xFFFFFFFFu;
// Refills after this many chunks without data stop the buffer: by then the last data have
// played and the half playing holds silence only.
constexpr std::int32_t kShortChunksBeforeStop = 3;

}  // namespace

TDSoundStreamBuffer::TDSoundStreamBuffer(TComponent* owner) : TDSoundBuffer(owner, StaticClass()) {
  BufferTime = 2000;
}

TDSoundStreamBuffer::~TDSoundStreamBuffer() { WaveClose(Wave); }

void TDSoundStreamBuffer::FillBufferDesc(DWORD flags, DSBUFFERDESC& desc) {
  // Every load describes its buffer here; the load then fills the whole of it.
  EndCount = 0;
  lastFilled_ = Half::Second;
  desc = DSBUFFERDESC{};
  if (BufferTime < kMinimumBufferTime) BufferTime = kMinimumBufferTime;
  desc.dwSize = DSBUFFERDESC_SIZE;

  // In 64 bits: any rate times any time fits, so nothing wraps to a small, valid size.
  std::int64_t bytes =
      static_cast<std::int64_t>(Wave.Format.nAvgBytesPerSec) * BufferTime / 1000;
  // Halves of whole frames that tile the buffer: every pass then refills exactly what it plays.
  const std::int64_t pairOfFrames = 2 * static_cast<std::int64_t>(Wave.Format.nBlockAlign);
  if (pairOfFrames > 0) bytes -= bytes % pairOfFrames;

  if (bytes > Wave.DataSize) {
    ++EndCount;
    bytes = Wave.DataSize;
  }
  // Sizes the platform cannot create (0, negative, too large) are left for it to refuse.
  desc.dwBufferBytes = bytes < 0 ? kCapsUnset : static_cast<DWORD>(bytes);
  desc.dwFlags = flags;
  desc.lpwfxFormat = &Wave.Format;
}

void TDSoundStreamBuffer::LoadFromFile(const std::string& name, DWORD flags) {
  // The stream stays with Wave: the refills read from it until the next load or destruction.
  LoadFromStream(std::make_unique<TFileStream>(name, fmOpenRead | fmShareDenyNone), flags);
  // A file that is no wave we accept (format tag 0) is still held by the reader; the earlier
  // buffer object stays, and must not be fed this file's bytes.
  if (Wave.Stream && Wave.Format.wFormatTag == 0) WaveClose(Wave);
}

void TDSoundStreamBuffer::Rewind() {
  if (!BufferObject) return;
  Stop();
  WaveRewind(Wave);
  // Play starts at the play cursor: back to the first byte, so the refilled buffer plays in order.
  BufferObject->SetCurrentPosition(0);
  lastFilled_ = Half::Second;
  FillBuffer();
  EndCount = 0;
}

void TDSoundStreamBuffer::LoadNextChunk() {
  DSBCAPS caps{};
  caps.dwSize = sizeof(DSBCAPS);
  caps.dwBufferBytes = kCapsUnset;
  if (BufferObject) BufferObject->GetCaps(&caps);
  if (caps.dwBufferBytes == kCapsUnset) {
    throw Exception("LoadNextChunk: BufferObject = nil or not playing");
  }
  const DWORD half = caps.dwBufferBytes / 2;

  DWORD playCursor = 0;
  DWORD writeCursor = 0;
  BufferObject->GetCurrentPosition(&playCursor, &writeCursor);
  // The play cursor stands where the mixer has taken the data up to. Below H the first half is
  // playing and the second has been played; from H on it is the other way round.
  const Half target = playCursor < half ? Half::Second : Half::First;
  // A second call in the same half (events dispatched late, back to back, or left over from
  // before a stop) would overwrite the chunk the first one wrote.
  if (target == lastFilled_) return;
  const DWORD offset = target == Half::Second ? half : 0;

  void* region1 = nullptr;
  DWORD bytes1 = 0;
  void* region2 = nullptr;
  DWORD bytes2 = 0;
  CheckResult("TDSoundStreamBuffer.LoadNextChunk",
              BufferObject->Lock(offset, half, &region1, &bytes1, &region2, &bytes2, 0));

  // The silence of the buffer object's own samples: after a failed reload Wave is cleared while
  // the earlier buffer object stays, and a wrong silence byte would be a step in the output.
  WAVEFORMATEX format = Wave.Format;
  WAVEFORMATEX own{};
  if (SUCCEEDED(BufferObject->GetFormat(&own, sizeof own, nullptr))) format = own;
  const int silence = format.wBitsPerSample == 16 ? 0 : 128;
  bool ranOut = false;
  auto fill = [&](void* region, DWORD bytes) {
    if (region == nullptr || bytes == 0) return;
    std::int32_t got = 0;
    if (!ranOut) got = WaveRead(Wave, static_cast<std::int32_t>(bytes), region);
    if (got < 0) got = 0;  // no stream: nothing arrived
    if (static_cast<DWORD>(got) < bytes) {
      std::memset(static_cast<std::uint8_t*>(region) + got, silence, bytes - got);
      ranOut = true;
    }
  };
  fill(region1, bytes1);
  fill(region2, bytes2);
  lastFilled_ = target;

  CheckResult("TDSoundStreamBuffer.LoadNextChunk",
              BufferObject->Unlock(region1, bytes1, region2, bytes2));
  if (ranOut) ++EndCount;
  if (EndCount >= kShortChunksBeforeStop) Stop();
}

}  // namespace soundparts
