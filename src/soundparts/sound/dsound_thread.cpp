#include "soundparts/sound/dsound_thread.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"

namespace soundparts {

namespace {

// MsgWaitForMultipleObjects takes at most this many handles besides the message queue.
constexpr std::size_t kMaxWaitHandles = MAXIMUM_WAIT_OBJECTS - 1;

// Main thread only: whether the error display is showing an exception from a step right now.
bool stepErrorShown = false;

// Shows an exception that left a step through the application's error display. It runs from
// the main loop, so the worker is not held while the box is open; errors that arrive while a
// box is open go to standard error instead of stacking boxes.
void ShowStepError(const std::string& text) {
  if (stepErrorShown) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  stepErrorShown = true;
  struct Reset {
    ~Reset() { stepErrorShown = false; }
  } reset;
  ShowException(Exception(text));
}

void ReportStepError(std::string text) {
  TThread::Queue([text = std::move(text)] { ShowStepError(text); });
}

// The registered buffer that `owner` names, or null when no such buffer exists any more.
// Compares identities only: `owner` may name a buffer that has been destroyed.
TDSoundBuffer* FindRegisteredBuffer(const TObject* owner) {
  if (GlobalDSound == nullptr) return nullptr;
  for (TDSoundBuffer* buffer : GlobalDSound->Buffers) {
    if (static_cast<const TObject*>(buffer) == owner) return buffer;
  }
  return nullptr;
}

// The index of the entry whose event is `event`, or -1. Events are never reused, so this also
// tells whether the buffer found at an address is the one that owned the event.
std::int32_t FindEntry(const TDSoundBuffer& buffer, HANDLE event) {
  for (std::size_t i = 0; i < buffer.Notifications.size(); ++i) {
    if (buffer.Notifications[i]->hEventNotify == event) return static_cast<std::int32_t>(i);
  }
  return -1;
}

}  // namespace

void TDSoundThreadLink::TerminateAndWake() {
  Terminated.store(true, std::memory_order_release);
  SetEvent(WakeEvent);
}

TDSoundThread::TDSoundThread(std::shared_ptr<TDSoundThreadLink> link) : link_(std::move(link)) {
  link_->WakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (link_->WakeEvent == 0) {
    throw Exception("TDSoundThread.Create: the wake event could not be created");
  }
  SetFreeOnTerminate(true);
  RebuildWaitList();
  link_->Thread.store(this, std::memory_order_release);
  Start();
}

TDSoundThread::~TDSoundThread() {
  link_->Thread.store(nullptr, std::memory_order_release);
  CloseHandle(link_->WakeEvent);
}

void TDSoundThread::TerminateAndWake() {
  Terminate();
  link_->TerminateAndWake();
}

bool TDSoundThread::Stopping() const {
  return Terminated() || link_->Terminated.load(std::memory_order_acquire);
}

void TDSoundThread::Execute() {
  while (!Stopping()) {
    const auto count = static_cast<DWORD>(WaitHandles.size());
    const DWORD result =
        MsgWaitForMultipleObjects(count, WaitHandles.data(), FALSE, INFINITE, QS_ALLINPUT);
    WaitResult = result == WAIT_FAILED ? -1 : static_cast<std::int32_t>(result - WAIT_OBJECT_0);
    if (WaitResult >= static_cast<std::int32_t>(count)) {
      DrainMessageQueue();
      continue;
    }
    if (Stopping()) continue;
    stepsHandedOver_.fetch_add(1, std::memory_order_acq_rel);
    if (WaitResult > 0) {
      Synchronize([this] { RunStep(&TDSoundThread::DispatchNotification); });
    } else {
      Synchronize([this] { RunStep(&TDSoundThread::RebuildWaitList); });
    }
  }
}

void TDSoundThread::DrainMessageQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      TerminateAndWake();
    } else {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void TDSoundThread::RunStep(void (TDSoundThread::*step)()) {
  // A device that has gone (or is going) may have freed what the step would walk.
  if (Stopping()) return;
  try {
    (this->*step)();
  } catch (const std::exception& error) {
    ReportStepError(error.what());
  } catch (...) {
    ReportStepError("Unknown exception");
  }
}

void TDSoundThread::RebuildWaitList() {
  ++rebuilds_;
  WaitHandles.clear();
  WaitOwners.clear();
  WaitHandles.push_back(link_->WakeEvent);
  WaitOwners.push_back(this);
  if (GlobalDSound == nullptr) return;

  for (TDSoundBuffer* buffer : GlobalDSound->Buffers) {
    // A buffer whose stop notification is still due stays watched until it has arrived.
    if (!buffer->OnNotify() || !(buffer->Playing() || buffer->StopPending())) continue;
    for (const auto& entry : buffer->Notifications) {
      // An event that could not be created would fail every wait.
      if (entry->hEventNotify == 0) continue;
      if (WaitHandles.size() >= kMaxWaitHandles) {
        if (TNotifyEvent handler = OnMaxEventsExceeded) handler(this);
        return;
      }
      WaitHandles.push_back(entry->hEventNotify);
      WaitOwners.push_back(buffer);
    }
  }
}

void TDSoundThread::DispatchNotification() {
  if (WaitResult <= 0 || static_cast<std::size_t>(WaitResult) >= WaitOwners.size()) return;
  const TObject* owner = WaitOwners[WaitResult];
  const HANDLE fired = WaitHandles[WaitResult];

  // The buffer may have been destroyed, or may have deleted that entry, since the list was
  // built; then there is nobody to tell.
  TDSoundBuffer* buffer = FindRegisteredBuffer(owner);
  if (buffer == nullptr || !buffer->OnNotify()) return;
  const std::int32_t index = FindEntry(*buffer, fired);
  if (index < 0) return;

  buffer->NotifyIndex = index;
  if (buffer->Notifications[index]->dwOffset == DSBPN_OFFSETSTOP) buffer->SetStopPending(false);
  if (!buffer->Playing()) {
    RebuildWaitList();
    // The rebuild may have run OnMaxEventsExceeded, whose handler may free the buffer.
    buffer = FindRegisteredBuffer(owner);
    if (buffer == nullptr || FindEntry(*buffer, fired) != index) return;
  }
  // A copy: the handler may free its sender, and with it the stored handler.
  if (TNotifyEvent handler = buffer->OnNotify()) handler(buffer);
}

}  // namespace soundparts
