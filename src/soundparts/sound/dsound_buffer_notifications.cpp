#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/results.h"

namespace soundparts {

// Message boxes come last in every operation here: a box runs a nested loop in which
// notifications are dispatched, and a handler may free this very component.

HRESULT TDSoundBuffer::UseCurrentNotifyObject() {
  if (NotifyObject && notifySource_ == BufferObject.Get()) return DS_OK;
  // A reload or a stored buffer object: positions must reach the buffer that plays now.
  NotifyObject.Reset();
  notifySource_ = nullptr;
  if (!BufferObject) return DSERR_UNINITIALIZED;
  const HRESULT queried =
      BufferObject->QueryInterface(IID_IDirectSoundNotify, NotifyObject.ReleaseAndGetVoidAddress());
  if (FAILED(queried) || !NotifyObject) {
    NotifyObject.Reset();
    return FAILED(queried) ? queried : E_NOINTERFACE;
  }
  notifySource_ = BufferObject.Get();
  return DS_OK;
}

HRESULT TDSoundBuffer::UpdateNotificationPositions() {
  const HRESULT usable = UseCurrentNotifyObject();
  if (FAILED(usable)) return usable;
  std::vector<DSBPOSITIONNOTIFY> positions;
  positions.reserve(Notifications.size());
  for (const auto& entry : Notifications) positions.push_back(*entry);
  return NotifyObject->SetNotificationPositions(static_cast<DWORD>(positions.size()),
                                                positions.empty() ? nullptr : positions.data());
}

bool TDSoundBuffer::BeginPositionChange(bool wakeWorker) {
  const bool wasPlaying = playing_;
  if (wakeWorker) {
    SetPlaying(false);
  } else {
    playing_ = false;
  }
  return wasPlaying;
}

HRESULT TDSoundBuffer::ApplyPositionsRenewingStops() {
  const HRESULT usable = UseCurrentNotifyObject();
  if (FAILED(usable)) return usable;
  std::vector<DSBPOSITIONNOTIFY> positions;
  std::vector<HANDLE> fresh(Notifications.size(), 0);
  positions.reserve(Notifications.size());
  for (std::size_t i = 0; i < Notifications.size(); ++i) {
    DSBPOSITIONNOTIFY position = *Notifications[i];
    if (position.dwOffset == DSBPN_OFFSETSTOP) {
      fresh[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      // Without a fresh event the entry keeps its own: a stale stop beats a lost one.
      if (fresh[i] != 0) position.hEventNotify = fresh[i];
    }
    positions.push_back(position);
  }
  const HRESULT applied = NotifyObject->SetNotificationPositions(
      static_cast<DWORD>(positions.size()), positions.empty() ? nullptr : positions.data());
  for (std::size_t i = 0; i < Notifications.size(); ++i) {
    if (fresh[i] == 0) continue;
    if (FAILED(applied)) {
      // DirectSound keeps signalling the old events; the entries must keep them.
      CloseHandle(fresh[i]);
    } else {
      CloseHandle(Notifications[i]->hEventNotify);
      Notifications[i]->hEventNotify = fresh[i];
    }
  }
  if (SUCCEEDED(applied)) startedSinceRenewal_ = false;
  return applied;
}

std::string TDSoundBuffer::FinishPositionChange(bool wasPlaying) {
  // DirectSound takes positions only while the buffer is stopped.
  DWORD status = 0;
  if (wasPlaying) {
    BufferObject->GetStatus(&status);
    BufferObject->Stop();
  }

  // A buffer that played is restarted below. Whatever ended its play (that stop just now, or
  // its own end for a buffer played once) is superseded by the restart and must not reach
  // OnNotify after it (a copy would free itself mid-sound): its end-of-playback entries get
  // fresh events with this apply.
  const HRESULT applied =
      wasPlaying ? ApplyPositionsRenewingStops() : UpdateNotificationPositions();
  std::string message;
  if (FAILED(applied)) message = "SetNotificationPositions: " + DirectSoundErrorText(applied);

  if (wasPlaying) {
    SetPlaying(true);
    // Not through Play: neither restores a lost buffer nor changes Playing.
    const HRESULT restarted =
        BufferObject->Play(0, 0, (status & DSBSTATUS_LOOPING) != 0 ? DSBPLAY_LOOPING : 0);
    if (restarted == DS_OK) NoteStarted();
  }
  return message;
}

std::int32_t TDSoundBuffer::AddNotification(DWORD offset) {
  if (!BufferObject) throw Exception("TDSoundBuffer.AddNotification: BufferObject = nil");
  const HRESULT usable = UseCurrentNotifyObject();
  if (FAILED(usable)) {
    ShowMessage(DirectSoundErrorText(usable));
    return -1;
  }

  auto entry = std::make_unique<DSBPOSITIONNOTIFY>();
  entry->dwOffset = offset;
  // A failure to create the event leaves 0, which the worker never waits on.
  entry->hEventNotify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Notifications.push_back(std::move(entry));
  const auto index = static_cast<std::int32_t>(Notifications.size() - 1);

  const bool wasPlaying = BeginPositionChange(true);
  const std::string message = FinishPositionChange(wasPlaying);
  if (!message.empty()) ShowMessage(message);
  return index;
}

std::string TDSoundBuffer::RemoveNotification(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= Notifications.size()) return {};

  const auto erase = [this, index] {
    const auto at = Notifications.begin() + index;
    // Deleting the end-of-playback entry ends the wait for its notification.
    if ((*at)->dwOffset == DSBPN_OFFSETSTOP) stopPending_ = false;
    CloseHandle((*at)->hEventNotify);
    Notifications.erase(at);
  };

  const HRESULT usable = UseCurrentNotifyObject();
  if (FAILED(usable)) {
    // The current buffer object takes no positions, so there is nothing to apply; the entry
    // still goes, so that the list can always be emptied.
    erase();
    return DirectSoundErrorText(usable);
  }
  const bool wasPlaying = BeginPositionChange(false);
  erase();
  return FinishPositionChange(wasPlaying);
}

void TDSoundBuffer::DeleteNotification(std::int32_t index) {
  if (!BufferObject) throw Exception("TDSoundBuffer.DeleteNotification: BufferObject = nil");
  const std::string message = RemoveNotification(index);
  if (!message.empty()) ShowMessage(message);
}

void TDSoundBuffer::ClearNotification() {
  if (!BufferObject) throw Exception("TDSoundBuffer.ClearNotification: BufferObject = nil");
  // Without a handler meanwhile, no deletion wakes the worker.
  const TNotifyEvent handler = onNotify_;
  SetOnNotify(TNotifyEvent{});
  std::vector<std::string> messages;
  while (!Notifications.empty()) {
    std::string message = RemoveNotification(0);
    // The same failure for every entry is told once.
    if (!message.empty() && (messages.empty() || messages.back() != message)) {
      messages.push_back(std::move(message));
    }
  }
  SetOnNotify(handler);
  for (const std::string& message : messages) ShowMessage(message);
}

}  // namespace soundparts
