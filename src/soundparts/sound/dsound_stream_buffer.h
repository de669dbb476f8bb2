// TDSoundStreamBuffer: plays a long wave file through a short looping buffer whose halves are
// refilled, one after the other, as playback leaves them.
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

  explicit TDSoundStreamBuffer(TComponent* owner);
  ~TDSoundStreamBuffer() override;

  std::int32_t EndCount = 0;
  std::int32_t BufferTime = 2000;

  void FillBufferDesc(DWORD flags, DSBUFFERDESC& desc) override;
  void LoadFromFile(const std::string& name, DWORD flags) override;
  void Rewind();
  void LoadNextChunk();

 private:
  enum class Half { First, Second };
  // The half that the last refill (or load, or rewind) wrote; a refill never writes the same
  // half twice in a row.
  Half lastFilled_ = Half::Second;
};

}  // namespace soundparts
