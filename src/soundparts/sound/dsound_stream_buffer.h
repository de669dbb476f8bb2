// TDSoundStreamBuffer: plays a long wave file through a short looping buffer whose halves are
// refilled, one after the other, as playback leaves them.
//
// Main thread only. The buffer does not drive itself: after each LoadFromFile it needs its
// three positions, an OnNotify handler that calls LoadNextChunk for the first two, and Rewind
// and Play(DSBPLAY_LOOPING) to start (see the members below).
#pragma once

#include <cstdint>
#include <string>

#include "soundparts/sound/dsound_buffer.h"

namespace soundparts {

class TDSoundStreamBuffer final : public TDSoundBuffer {
 public:
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TDSoundStreamBuffer, TDSoundBuffer>("TDSoundStreamBuffer");
  }

  // Created with new, as TDSoundBuffer; the same owner rules apply.
  explicit TDSoundStreamBuffer(TComponent* owner);
  // Closes the file, then tears the buffer down as TDSoundBuffer does.
  ~TDSoundStreamBuffer() override;

  // Chunks since the last load or Rewind in which the data ran out (1 right after loading data
  // shorter than the buffer); at 3, LoadNextChunk stops the buffer.
  std::int32_t EndCount = 0;
  // The length of the buffer in milliseconds, read by each load: set it before LoadFromFile.
  // A value below 500 is raised to 500 in the field itself.
  std::int32_t BufferTime = 2000;

  // Describes a buffer of BufferTime milliseconds of the wave's format (whole frames in each
  // half, at most the data's size), with `flags` unchanged; sets EndCount anew.
  void FillBufferDesc(DWORD flags, DSBUFFERDESC& desc) override;
  // Loads as TDSoundBuffer does (the flags need DSBCAPS_CTRLPOSITIONNOTIFY for the positions
  // below), filling the buffer with the start of the data, and keeps the file open for the
  // refills until the next load or destruction. Then add the three positions, in this order,
  // with B the buffer's size in bytes (GetCaps on BufferObject): B / 2 - 1, B - 1 and
  // DSBPN_OFFSETSTOP, whose notification tells the end of the sound.
  void LoadFromFile(const std::string& name, DWORD flags) override;
  // Before each Play(DSBPLAY_LOOPING): stops the buffer, goes back to the start of the data and
  // of the buffer, and fills the whole buffer; EndCount 0. Does nothing before a load; raises
  // FillBuffer's exceptions.
  void Rewind();
  // Called by the OnNotify handler for the first two positions (NotifyIndex 0 and 1): refills
  // the half that the play cursor has left with the next data, then with silence once they
  // have run out; a call that finds that half refilled already does nothing. At the third
  // chunk without data it calls Stop. A refill that comes late (the main thread not serving
  // synchronized calls) lets the buffer replay stale halves. Raises Exception
  // "LoadNextChunk: BufferObject = nil or not playing" before a load, and
  // "TDSoundStreamBuffer.LoadNextChunk: <text>" when DirectSound refuses the lock or unlock.
  void LoadNextChunk();

 private:
  enum class Half { First, Second };
  // The half that the last refill (or load, or rewind) wrote; a refill never writes the same
  // half twice in a row.
  Half lastFilled_ = Half::Second;
};

}  // namespace soundparts
