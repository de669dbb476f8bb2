// The example's sound part: the device, one static sound with position notifications and one
// streamed sound, and the handlers that the notification worker calls in the main thread.
#pragma once

#include <cstdint>
#include <string>

#include <soundparts/soundparts.h>

namespace example {

// Owns (as their component owner) the device component and both sounds. Main thread only.
class ConsolePlayer final : public soundparts::TComponent {
 public:
  ConsolePlayer() : soundparts::TComponent(nullptr) {}

  // Creates the device, sets the output format and loads both files. Throws what failed: a
  // soundparts::Exception (Windows-1252 text) from the components, std::runtime_error (UTF-8)
  // for a sound output or file that the example cannot use.
  void Open(const std::string& staticPath, const std::string& streamPath);

  // Plays the static sound once; StaticEnded() turns true with its stop notification.
  void PlayStatic();
  bool StaticEnded() const { return staticEnded_; }

  // Plays the streamed sound from its start; StreamEnded() turns true when it has stopped
  // itself after its last data.
  void PlayStream();
  bool StreamEnded() const { return streamEnded_; }

 private:
  void StaticNotify(soundparts::TObject* sender);
  void StreamNotify(soundparts::TObject* sender);

  soundparts::TDSoundBuffer* chime_ = nullptr;       // owned by this component
  soundparts::TDSoundStreamBuffer* tune_ = nullptr;  // owned by this component
  std::string chimeName_;
  std::string tuneName_;
  soundparts::DWORD chimeBytes_ = 0;
  std::int32_t chimeStopEntry_ = -1;
  std::int32_t tuneStopEntry_ = -1;
  int refills_ = 0;
  bool staticEnded_ = false;
  bool streamEnded_ = false;
};

}  // namespace example
