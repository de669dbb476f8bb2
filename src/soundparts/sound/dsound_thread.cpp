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

std::vector<HANDLE> TDSoundThread::TakeSignalledRun(const TDSoundBuffer& buffer) {
  const TObject* owner = WaitOwners[WaitResult];
  auto first = static_cast<std::size_t>(WaitResult);
  while (first > 1 && WaitOwners[first - 1] == owner) --first;
  std::vector<HANDLE> signalled;
  for (std::size_t i = first; i < WaitOwners.size() && WaitOwners[i] == owner; ++i) {
    const HANDLE event = WaitHandles[i];
    // A deleted entry's event is closed; its signal, if any, has no one to go to.
    if (FindEntry(buffer, event) < 0) continue;
    // The fired event was taken by the wait; the others are taken here without blocking. The
    // worker is held in this step, so nothing else takes them meanwhile.
    if (i == static_cast<std::size_t>(WaitResult) || WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
      signalled.push_back(event);
    }
  }
  return signalled;
}

void TDSoundThread::OrderAsPassed(const TDSoundBuffer& buffer, std::vector<HANDLE>& signalled) {
  if (signalled.size() < 2) return;
  // Read after the events were taken: the mixer publishes the cursor before it signals, so
  // every position taken lies behind it, the one passed first the farthest (counted back
  // around the loop point). A buffer played once to its end stands at 0 again.
  DWORD size = 0;
  DWORD cursor = 0;
  if (buffer.BufferObject) {
    DSBCAPS caps{};
    caps.dwSize = sizeof(DSBCAPS);
    DWORD write = 0;
    if (FAILED(buffer.BufferObject->GetCaps(&caps)) ||
        FAILED(buffer.BufferObject->GetCurrentPosition(&cursor, &write))) {
      caps.dwBufferBytes = 0;
    }
    size = caps.dwBufferBytes;
  }
  // Smaller is earlier. A stop comes after every offset; without a cursor, offsets go in
  // ascending order.
  const auto passOrder = [&](HANDLE event) -> std::uint64_t {
    const DWORD offset = buffer.Notifications[FindEntry(buffer, event)]->dwOffset;
    if (offset == DSBPN_OFFSETSTOP) return std::uint64_t{1} << 40;
    if (size == 0 || cursor >= size || offset >= size) return offset;
    // The cursor is past an offset once the byte at it has been played: the offset at the
    // cursor itself was passed a whole loop ago.
    const std::uint64_t behind = (std::uint64_t{cursor} + size - offset - 1) % size + 1;
    return size - behind;
  };
  // Stable: entries with the same offset keep the order of the list, as they were signalled.
  std::stable_sort(signalled.begin(), signalled.end(),
                   [&](HANDLE a, HANDLE b) { return passOrder(a) < passOrder(b); });
}

void TDSoundThread::DispatchNotification() {
  if (WaitResult <= 0 || static_cast<std::size_t>(WaitResult) >= WaitOwners.size()) return;
  const TObject* owner = WaitOwners[WaitResult];

  // The buffer may have been destroyed, or may have deleted that entry, since the list was
  // built; then there is nobody to tell.
  TDSoundBuffer* buffer = FindRegisteredBuffer(owner);
  if (buffer == nullptr || !buffer->OnNotify()) return;
  if (FindEntry(*buffer, WaitHandles[WaitResult]) < 0) return;

  // One render can pass several positions, and the wait reports the lowest index first: every
  // position of this buffer that has fired goes to the handler now, in the order passed.
  std::vector<HANDLE> signalled = TakeSignalledRun(*buffer);
  OrderAsPassed(*buffer, signalled);

  bool rebuilt = false;
  bool stopDelivered = false;
  for (const HANDLE fired : signalled) {
    // Each handler may have freed the buffer, dropped its handler or deleted entries.
    buffer = FindRegisteredBuffer(owner);
    if (buffer == nullptr || !buffer->OnNotify()) return;
    std::int32_t index = FindEntry(*buffer, fired);
    if (index < 0) continue;

    // The stop entries of a play all fire together; the play has ended once.
    const bool stop = buffer->Notifications[index]->dwOffset == DSBPN_OFFSETSTOP;
    if (stop && stopDelivered) continue;
    stopDelivered = stopDelivered || stop;
    buffer->NotifyIndex = index;
    buffer->NoteNotified(*buffer->Notifications[index]);
    if (!buffer->Playing() && !rebuilt) {
      rebuilt = true;
      RebuildWaitList();
      // The rebuild may have run OnMaxEventsExceeded, whose handler may free the buffer.
      buffer = FindRegisteredBuffer(owner);
      if (buffer == nullptr || !buffer->OnNotify()) return;
      index = FindEntry(*buffer, fired);
      if (index < 0) continue;
      buffer->NotifyIndex = index;
    }
    // A copy: the handler may free its sender, and with it the stored handler.
    TNotifyEvent handler = buffer->OnNotify();
    try {
      handler(buffer);
    } catch (const std::exception& error) {
      ReportStepError(error.what());
    } catch (...) {
      ReportStepError("Unknown exception");
    }
  }
}

}  // namespace soundparts
