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

namespace {

struct BufferCursor {
  DWORD size = 0;  // 0: no cursor to be had
  DWORD play = 0;
  DWORD write = 0;  // with play: tells whether the mixer has published anything since

  bool SameReading(const BufferCursor& other) const {
    return size == other.size && play == other.play && write == other.write;
  }
};

BufferCursor ReadCursor(const TDSoundBuffer& buffer) {
  BufferCursor cursor;
  if (!buffer.BufferObject) return cursor;
  DSBCAPS caps{};
  caps.dwSize = sizeof(DSBCAPS);
  if (FAILED(buffer.BufferObject->GetCaps(&caps)) ||
      FAILED(buffer.BufferObject->GetCurrentPosition(&cursor.play, &cursor.write)) ||
      cursor.play >= caps.dwBufferBytes) {
    return BufferCursor{};
  }
  cursor.size = caps.dwBufferBytes;
  return cursor;
}

// How far the cursor has moved on since it passed `offset` last, in bytes (1 to the size):
// it is past an offset once the byte at it has been played, so the offset at the cursor
// itself was passed a whole loop ago.
std::uint64_t Behind(const BufferCursor& cursor, DWORD offset) {
  return (std::uint64_t{cursor.play} + cursor.size - offset % cursor.size - 1) % cursor.size + 1;
}

bool ObjectPlays(const TDSoundBuffer& buffer) {
  DWORD status = 0;
  return buffer.BufferObject && SUCCEEDED(buffer.BufferObject->GetStatus(&status)) &&
         (status & DSBSTATUS_PLAYING) != 0;
}

std::function<void(HANDLE)>& TakeProbeHook() {
  static std::function<void(HANDLE)> hook;
  return hook;
}

}  // namespace

void TDSoundThread::SetTakeProbeHook(std::function<void(HANDLE event)> hook) {
  TakeProbeHook() = std::move(hook);
}

struct TDSoundThread::TakenRun {
  std::vector<HANDLE> events;  // in list order
  BufferCursor cursor;
};

TDSoundThread::TakenRun TDSoundThread::TakeSignalledRun(const TDSoundBuffer& buffer) {
  const TObject* owner = WaitOwners[WaitResult];
  auto first = static_cast<std::size_t>(WaitResult);
  while (first > 1 && WaitOwners[first - 1] == owner) --first;
  struct Entry {
    HANDLE event;
    DWORD offset;
    bool taken;
  };
  std::vector<Entry> run;
  for (std::size_t i = first; i < WaitOwners.size() && WaitOwners[i] == owner; ++i) {
    const HANDLE event = WaitHandles[i];
    // A deleted entry's event is closed; its signal, if any, has no one to go to.
    const std::int32_t index = FindEntry(buffer, event);
    if (index < 0) continue;
    // The fired event was taken by the wait; the others are taken below without blocking.
    // The worker is held in this step, so nothing else takes them meanwhile.
    run.push_back({event, buffer.Notifications[static_cast<std::size_t>(index)]->dwOffset,
                   i == static_cast<std::size_t>(WaitResult)});
  }

  // The mixer sets a render's events in the order the cursor passed them, while this step
  // looks at them one by one. Looking in the opposite order, the latest pass first, means
  // that when a signal is found, every one set before it is found too: none is left for the
  // next dispatch to deliver after a later pass. That order is counted from the cursor read
  // before looking. The mixer publishes a render's cursor before it sets that render's
  // events, so a signal set while looking belongs to the render of that cursor (its passes
  // lie just behind it and are looked at first), unless a later render has published its
  // cursor meanwhile: then another round looks again, counted from the new cursor. Stops are
  // set after every position of their play, so they are looked at first.
  std::vector<std::size_t> order(run.size());
  BufferCursor before = ReadCursor(buffer);
  for (;;) {
    const auto age = [&](std::size_t i) -> std::uint64_t {
      if (run[i].offset == DSBPN_OFFSETSTOP) return 0;
      // Without a cursor: the highest offset first.
      if (before.size == 0) return (std::uint64_t{1} << 33) - run[i].offset;
      return Behind(before, run[i].offset);
    };
    // Stable over the list reversed: entries with the same offset are set in list order, so
    // the last of them is looked at first.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return age(a) < age(b); });
    for (const std::size_t i : order) {
      if (run[i].taken) continue;
      if (const auto& hook = TakeProbeHook()) hook(run[i].event);
      run[i].taken = WaitForSingleObject(run[i].event, 0) == WAIT_OBJECT_0;
    }
    const BufferCursor after = ReadCursor(buffer);
    if (after.SameReading(before)) break;
    before = after;
  }

  TakenRun taken;
  taken.cursor = before;
  for (const Entry& entry : run) {
    if (entry.taken) taken.events.push_back(entry.event);
  }
  return taken;
}

std::vector<HANDLE> TDSoundThread::OrderAsPassed(const TDSoundBuffer& buffer,
                                                 const TakenRun& run) {
  // Every position taken lies behind the cursor read after the taking: the mixer publishes
  // the cursor before it signals. The one passed first lies farthest back, counted round the
  // loop point; a buffer played once to its end stands at 0 again.
  const std::vector<HANDLE>& taken = run.events;
  const BufferCursor cursor = run.cursor;
  // A signal taken may be older than a loop: when the cursor comes round to its position once
  // more before the dispatch, that pass fires the event again. Such an event stands for two
  // passes, the one taken (a loop before the new one) and the new one, ahead of the cursor
  // read above. A stop's second signal waits for the next wait (it belongs to another play).
  std::vector<bool> again(taken.size(), false);
  bool anyAgain = false;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const DWORD offset = buffer.Notifications[FindEntry(buffer, taken[i])]->dwOffset;
    if (offset == DSBPN_OFFSETSTOP) continue;
    again[i] = WaitForSingleObject(taken[i], 0) == WAIT_OBJECT_0;
    anyAgain = anyAgain || again[i];
  }
  const BufferCursor later = anyAgain ? ReadCursor(buffer) : cursor;
  const std::uint64_t movedOn =
      cursor.size != 0 && later.size == cursor.size
          ? (std::uint64_t{later.play} + cursor.size - cursor.play) % cursor.size
          : 0;

  // The age of each pass in bytes behind the later cursor: greater is earlier; a stop is
  // last. Without a cursor, offsets go in ascending order and second passes after them.
  struct Pass {
    HANDLE event;
    std::uint64_t age;
  };
  std::vector<Pass> passes;
  constexpr std::uint64_t kNoCursorSpan = std::uint64_t{1} << 33;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const DWORD offset = buffer.Notifications[FindEntry(buffer, taken[i])]->dwOffset;
    if (offset == DSBPN_OFFSETSTOP) {
      passes.push_back({taken[i], 0});
    } else if (cursor.size == 0 || later.size != cursor.size) {
      const std::uint64_t age = kNoCursorSpan - offset;
      passes.push_back({taken[i], again[i] ? age + kNoCursorSpan : age});
      if (again[i]) passes.push_back({taken[i], 1});
    } else if (again[i]) {
      passes.push_back({taken[i], Behind(later, offset) + cursor.size});
      passes.push_back({taken[i], Behind(later, offset)});
    } else {
      passes.push_back({taken[i], Behind(cursor, offset) + movedOn});
    }
  }
  // Stable: entries with the same offset keep the order of the list, as they were signalled.
  std::stable_sort(passes.begin(), passes.end(),
                   [](const Pass& a, const Pass& b) { return a.age > b.age; });
  std::vector<HANDLE> ordered;
  ordered.reserve(passes.size());
  for (const Pass& pass : passes) ordered.push_back(pass.event);
  return ordered;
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
  const std::vector<HANDLE> passes = OrderAsPassed(*buffer, TakeSignalledRun(*buffer));

  bool rebuilt = false;
  bool stopDelivered = false;
  for (const HANDLE fired : passes) {
    // Each handler may have freed the buffer, dropped its handler or deleted entries.
    buffer = FindRegisteredBuffer(owner);
    if (buffer == nullptr || !buffer->OnNotify()) return;
    std::int32_t index = FindEntry(*buffer, fired);
    if (index < 0) continue;

    // The stop entries of a play all fire together; the play has ended once. A stop of a
    // buffer that plays again (started in the instant after it ended) no longer stands.
    const bool stop = buffer->Notifications[index]->dwOffset == DSBPN_OFFSETSTOP;
    if (stop && (stopDelivered || (buffer->Playing() && ObjectPlays(*buffer)))) continue;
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
