#include "console_player.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace example {

namespace sp = soundparts;

namespace {

constexpr sp::DWORD kNotifyFlags = sp::DSBCAPS_CTRLPOSITIONNOTIFY | sp::DSBCAPS_GETCURRENTPOSITION2;

sp::DWORD BufferBytes(sp::TDSoundBuffer& sound, const std::string& name) {
  sp::DSBCAPS caps{};
  caps.dwSize = sizeof caps;
  sp::CheckResult("GetCaps of " + name, sound.BufferObject->GetCaps(&caps));
  return caps.dwBufferBytes;
}

// LoadFromFile leaves the sound without a buffer object, without raising, when the file is
// not a PCM wave file the reader accepts.
void Load(sp::TDSoundBuffer& sound, const std::string& path, sp::DWORD flags) {
  sound.LoadFromFile(path, flags);
  if (!sound.BufferObject) {
    throw std::runtime_error(path + ": not a PCM wave file that can be played");
  }
}

// Adds a notification position; -1 means the output offers no position notification.
std::int32_t AddPosition(sp::TDSoundBuffer& sound, sp::DWORD offset) {
  const std::int32_t index = sound.AddNotification(offset);
  if (index < 0) throw std::runtime_error("The sound output offers no position notification");
  return index;
}

}  // namespace

void ConsolePlayer::Open(const std::string& staticPath, const std::string& streamPath) {
  chimeName_ = std::filesystem::path(staticPath).filename().string();
  tuneName_ = std::filesystem::path(streamPath).filename().string();

  // Creates the device component (owned by this one) and with it DirectSoundObject and the
  // notification worker.
  if (!sp::DirectSoundInitialize(this)) {
    throw std::runtime_error(
        "Cannot open the sound output: is a PulseAudio or PipeWire server running? "
        "(SDL_AUDIODRIVER=dummy runs without sound)");
  }
  // The output format may only be set at the priority level.
  sp::CheckResult("SetCooperativeLevel",
                  sp::DirectSoundObject->SetCooperativeLevel(nullptr, sp::DSSCL_PRIORITY));
  const sp::HRESULT format = sp::SetPrimaryBufferFormat(2, 16, 22050);
  if (sp::FAILED(format)) {
    // Not fatal: the mixer then converts from the output's own format.
    std::printf("Setting the output format failed: %s\n",
                sp::Cp1252ToUtf8(sp::DirectSoundErrorText(format)).c_str());
  }

  // Position notification must be asked for when the buffer is created, and a load clears
  // the positions: they are added after it, as byte offsets into the buffer.
  chime_ = new sp::TDSoundBuffer(this);
  Load(*chime_, staticPath, kNotifyFlags);
  chimeBytes_ = BufferBytes(*chime_, chimeName_);
  const sp::DWORD blockAlign = chime_->Wave.Format.nBlockAlign;
  const sp::DWORD frame = blockAlign != 0 ? blockAlign : 1;
  for (sp::DWORD quarter = 1; quarter <= 3; ++quarter) {
    AddPosition(*chime_, chimeBytes_ / 4 * quarter / frame * frame);
  }
  // A sound played once stays Playing when it ends; only this entry tells the end.
  chimeStopEntry_ = AddPosition(*chime_, sp::DSBPN_OFFSETSTOP);
  chime_->SetOnNotify(sp::TNotifyEvent::Of<&ConsolePlayer::StaticNotify>(this));

  // The stream needs its three entries: just before the middle, just before the end (each
  // time a half has been played, LoadNextChunk refills it) and the stop entry, which must be
  // the last one.
  tune_ = new sp::TDSoundStreamBuffer(this);
  tune_->BufferTime = 2000;  // milliseconds, read at the load
  Load(*tune_, streamPath, kNotifyFlags);
  const sp::DWORD tuneBytes = BufferBytes(*tune_, tuneName_);
  AddPosition(*tune_, tuneBytes / 2 - 1);
  AddPosition(*tune_, tuneBytes - 1);
  tuneStopEntry_ = AddPosition(*tune_, sp::DSBPN_OFFSETSTOP);
  tune_->SetOnNotify(sp::TNotifyEvent::Of<&ConsolePlayer::StreamNotify>(this));
}

void ConsolePlayer::PlayStatic() {
  std::printf("Playing %s once (static buffer, %u bytes)\n", chimeName_.c_str(),
              static_cast<unsigned>(chimeBytes_));
  sp::CheckResult("Play " + chimeName_, chime_->Play(0));
}

void ConsolePlayer::StaticNotify(sp::TObject* /*sender*/) {
  const std::int32_t index = chime_->NotifyIndex;
  if (index == chimeStopEntry_) {
    std::printf("static: ended (stop entry)\n");
    // Tells the worker to stop watching this sound's events.
    chime_->SetPlaying(false);
    staticEnded_ = true;
  } else {
    std::printf("static: passed byte %u of %u\n",
                static_cast<unsigned>(chime_->Notifications[index]->dwOffset),
                static_cast<unsigned>(chimeBytes_));
  }
}

void ConsolePlayer::PlayStream() {
  std::printf("Streaming %s (buffer of %d ms, refilled half by half)\n", tuneName_.c_str(),
              static_cast<int>(tune_->BufferTime));
  // Back to the start of the data with a full buffer; then play looping, so that playback
  // wraps into each refilled half.
  tune_->Rewind();
  sp::CheckResult("Play " + tuneName_, tune_->Play(sp::DSBPLAY_LOOPING));
}

void ConsolePlayer::StreamNotify(sp::TObject* /*sender*/) {
  const std::int32_t index = tune_->NotifyIndex;
  if (index == tuneStopEntry_) {
    std::printf("stream: stopped at its end after %d refills\n", refills_);
    streamEnded_ = true;
    return;
  }
  // Refills the half just played; after the third chunk without data it stops the buffer,
  // and the stop entry follows.
  tune_->LoadNextChunk();
  ++refills_;
  std::printf("stream: refill %d (%s half)\n", refills_, index == 0 ? "first" : "second");
}

}  // namespace example
