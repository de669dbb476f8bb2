// Loading and playback of TDSoundBuffer: creating the buffer object from a wave stream, filling
// it in one piece, playing it (with recovery of lost buffer memory) and stopping it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/results.h"
#include "soundparts/wave/wave_file.h"

namespace soundparts {

bool TDSoundBuffer::HasStopEntry() const {
  return std::any_of(Notifications.begin(), Notifications.end(),
                     [](const auto& entry) { return entry->dwOffset == DSBPN_OFFSETSTOP; });
}

bool TDSoundBuffer::StopSignalWaiting() const {
  for (const auto& entry : Notifications) {
    if (entry->dwOffset != DSBPN_OFFSETSTOP || entry->hEventNotify == 0) continue;
    // Taking the signal is the only way to see it; it is given back at once. The worker then
    // takes it from its wait as it would have.
    if (WaitForSingleObject(entry->hEventNotify, 0) == WAIT_OBJECT_0) {
      SetEvent(entry->hEventNotify);
      return true;
    }
  }
  return false;
}

void TDSoundBuffer::SignalStopEntries() const {
  for (const auto& entry : Notifications) {
    if (entry->dwOffset == DSBPN_OFFSETSTOP && entry->hEventNotify != 0) {
      SetEvent(entry->hEventNotify);
    }
  }
}

void TDSoundBuffer::NoteStarted() {
  startedSinceRenewal_ = true;
  stopNotified_ = false;
}

HRESULT TDSoundBuffer::Play(DWORD flags) {
  if (!BufferObject) throw Exception("TDSoundBuffer.Play: BufferObject = nil");

  // The last play may have ended (by Stop or by itself) with its stop notification still on
  // its way: it would arrive while this play runs. Fresh end-of-playback events drop it.
  bool renewed = false;
  bool stopStood = false;
  if (startedSinceRenewal_ && HasStopEntry()) {
    DWORD status = 0;
    if (SUCCEEDED(BufferObject->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) == 0) {
      stopStood = stopPending_ || (playing_ && !stopNotified_);
      renewed = SUCCEEDED(ApplyPositionsRenewingStops());
    }
  }

  HRESULT result = BufferObject->Play(0, 0, flags);
  if (result == DSERR_BUFFERLOST) {
    if (SUCCEEDED(BufferObject->Restore())) {
      result = BufferObject->Play(0, 0, flags);
    } else if (OnRestore) {
      // The handler normally loads the sound again, which replaces the buffer object; a handler
      // that leaves none gives up on this play.
      OnRestore(this);
      if (BufferObject) result = BufferObject->Play(0, 0, flags);
    }
  }
  if (result == DS_OK) {
    NoteStarted();
  } else if (renewed && stopStood) {
    // Nothing superseded that stop after all, and its signal went with the old events.
    stopPending_ = true;
    SignalStopEntries();
  }
  // Only exactly DS_OK counts as playing; positive success codes do not.
  SetPlaying(result == DS_OK);
  return result;
}

void TDSoundBuffer::Stop() {
  if (!Playing()) return;
  if (!BufferObject) throw Exception("TDSoundBuffer.Stop: BufferObject = nil");

  const bool stopNotifies = OnNotify() && !Notifications.empty() &&
                            Notifications.back()->dwOffset == DSBPN_OFFSETSTOP;
  bool stopComes = false;
  if (stopNotifies) {
    // A buffer played once that has reached its end signalled its stop then: this Stop signals
    // nothing more. Its notification still comes if the signal waits in the event (or the
    // worker has taken it already); once it has been delivered, nothing is left to wait for.
    DWORD status = 0;
    const bool ended =
        SUCCEEDED(BufferObject->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) == 0;
    stopComes = !ended || StopSignalWaiting();
  }
  if (stopComes) {
    // Stopping signals the end-of-playback entry; the worker rebuilds its list and calls
    // OnNotify when it handles that event, so waking it now would only race the notification.
    playing_ = false;
    stopPending_ = true;
  } else {
    SetPlaying(false);
  }
  BufferObject->Stop();
}

void TDSoundBuffer::FillBufferDesc(DWORD flags, DSBUFFERDESC& desc) {
  desc = DSBUFFERDESC{};
  desc.dwSize = DSBUFFERDESC_SIZE;
  desc.dwFlags = flags | DSBCAPS_STATIC;
  // A negative size (a chunk header above 2 GB) becomes a size the platform refuses.
  desc.dwBufferBytes = static_cast<DWORD>(Wave.DataSize);
  desc.lpwfxFormat = &Wave.Format;
}

void TDSoundBuffer::FillBuffer() {
  if (!BufferObject) throw Exception("TDSoundBuffer.FillBuffer: BufferObject = nil");

  DSBCAPS caps{};
  caps.dwSize = sizeof(DSBCAPS);
  CheckResult("TDSoundBuffer.LoadFromStream: GetCaps", BufferObject->GetCaps(&caps));

  void* region = nullptr;
  DWORD regionBytes = 0;
  void* unusedRegion = nullptr;
  DWORD unusedBytes = 0;
  CheckResult("TDSoundBuffer.LoadFromStream: Lock",
              BufferObject->Lock(0, caps.dwBufferBytes, &region, &regionBytes, &unusedRegion,
                                 &unusedBytes, 0));

  // Straight from the stream into the buffer memory, in one read. Buffer sizes stay below
  // 2^28, so the count fits the reader's signed 32 bits.
  const std::int32_t wanted = static_cast<std::int32_t>(regionBytes);
  std::int32_t got = WaveRead(Wave, wanted, region);
  if (got < 0) got = 0;  // a failed read: nothing arrived
  if (got < wanted) {
    // What the data did not reach plays as silence, not as whatever the memory held.
    WAVEFORMATEX own{};
    const bool known = SUCCEEDED(BufferObject->GetFormat(&own, sizeof own, nullptr));
    const std::uint8_t silence = (known ? own.wBitsPerSample : Wave.Format.wBitsPerSample) == 16 ? 0 : 0x80;
    std::memset(static_cast<std::uint8_t*>(region) + got, silence, static_cast<std::size_t>(wanted - got));
  }
  // Unlock before reporting a short read, so that the buffer is never left locked.
  BufferObject->Unlock(region, regionBytes, nullptr, 0);
  if (got < wanted) throw Exception("EOF beim Lesen der Audiodaten");
}

void TDSoundBuffer::LoadFromStream(std::unique_ptr<TStream> stream, DWORD flags) {
  WaveClose(Wave);
  if (!WaveOpen(std::move(stream), Wave)) return;  // not a wave we accept: keep the old sound

  DSBUFFERDESC desc{};
  FillBufferDesc(flags, desc);

  // The old buffer object goes stopped, and its notify interface with it: a notify reference
  // left behind would keep it alive and playing (a loop forever) out of reach of Stop.
  if (BufferObject) BufferObject->Stop();
  NotifyObject.Reset();
  BufferObject.Reset();

  const HRESULT created =
      DirectSoundObject ? DirectSoundObject->CreateSoundBuffer(&desc,
                                                               BufferObject.ReleaseAndGetAddressOf(),
                                                               nullptr)
                        : DSERR_UNINITIALIZED;
  if (FAILED(created) || !BufferObject) {
    BufferObject.Reset();
    // Without a buffer object the component cannot be playing; Stop must not raise later.
    SetPlaying(false);
    CheckResult("Pufferobjekt anlegen", FAILED(created) ? created : DSERR_GENERIC);
  }

  // Fill before the positions are cleared: for a component that plays, each removal restarts
  // the buffer, which must not start before its data are in it.
  try {
    FillBuffer();
  } catch (...) {
    ClearNotification();
    throw;
  }
  ClearNotification();
}

void TDSoundBuffer::LoadFromFile(const std::string& name, DWORD flags) {
  auto stream = std::make_unique<TFileStream>(name, fmOpenRead | fmShareDenyNone);
  LoadFromStream(std::move(stream), flags);
  // The data are in the buffer: the file is not needed any more. If the reader released it
  // already, this does nothing.
  Wave.Stream.reset();
}

}  // namespace soundparts
