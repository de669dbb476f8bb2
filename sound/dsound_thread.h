// TDSoundThread: the notification worker. It blocks in one wait on its wake event, on the
// events of every buffer that plays and has an OnNotify handler, and on its message queue, and
// has the main thread run each step: a rebuild of the wait list, or a dispatch to OnNotify.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vcl/thread.h"
#include "platform/win/windows.h"

class TDSoundBuffer;

// What the device and the worker share, so that neither touches the other after it is gone.
struct TDSoundThreadLink {
  HANDLE WakeEvent = 0;
  std::atomic<bool> Terminated{false};
  std::atomic<TDSoundThread*> Thread{nullptr};  // null once the worker has ended
};

class TDSoundThread final : public TThread {
 public:
  explicit TDSoundThread(std::shared_ptr<TDSoundThreadLink> link);
  ~TDSoundThread() override;

  void TerminateAndWake();
  void RebuildWaitList();
  void DispatchNotification();

  std::int32_t WaitResult = 0;
  HANDLE WakeEvent() const { return link_->WakeEvent; }
  std::vector<HANDLE> WaitHandles;
  // Parallel to WaitHandles: the thread itself at index 0, else the owning buffer.
  std::vector<TObject*> WaitOwners;

 protected:
  void Execute() override;

 private:
  std::shared_ptr<TDSoundThreadLink> link_;
};
