// Thread identities and per-thread message queues.

#include <atomic>
#include <chrono>
#include <map>

#include "soundparts/win/kernel_state.h"

namespace soundparts {

namespace win_detail {

namespace {

// Posting fails beyond this many waiting messages, so that a flooded queue cannot eat all
// memory.
constexpr std::size_t kMaxQueuedMessages = 10000;

// An ordered map, so that an entry moves in and out as a node made and freed outside the lock.
using QueueTable = std::map<DWORD, std::shared_ptr<MessageQueue>>;

QueueTable& Queues() {
  static auto* queues = new QueueTable;  // leaked on purpose, see kernel_state.h
  return *queues;
}

DWORD NewThreadId() {
  static std::atomic<DWORD> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's identity and queue; the queue leaves the table when the thread ends.
struct ThreadRecord {
  DWORD id = NewThreadId();
  std::shared_ptr<MessageQueue> queue;

  ~ThreadRecord() {
    if (!queue) return;
    QueueTable::node_type entry;  // freed after the lock is released
    std::lock_guard lock(KernelLock());
    entry = Queues().extract(id);
  }
};

ThreadRecord& CurrentThread() {
  thread_local ThreadRecord record;
  return record;
}

DWORD MessageTime() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
  if (window != nullptr && msg.hwnd != window) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

}  // namespace

void PrepareCurrentThreadQueue() {
  ThreadRecord& self = CurrentThread();
  if (self.queue) return;
  auto queue = std::make_shared<MessageQueue>();
  QueueTable made;
  QueueTable::node_type entry = made.extract(made.emplace(self.id, queue).first);
  std::lock_guard lock(KernelLock());
  Queues().insert(std::move(entry));
  self.queue = std::move(queue);
}

MessageQueue& CurrentThreadQueue() { return *CurrentThread().queue; }

}  // namespace win_detail

using namespace win_detail;

DWORD GetCurrentThreadId() {
  // A thread that knows its identity can be posted to, so its queue exists from here on.
  PrepareCurrentThreadQueue();
  return CurrentThread().id;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  // The message's node, made before the lock is taken (and freed after it when posting fails).
  std::list<MSG> posted;
  posted.push_back(MSG{nullptr, message, wParam, lParam, MessageTime(), POINT{0, 0}});
  Wakeups wakeups;
  std::lock_guard lock(KernelLock());
  auto found = Queues().find(threadId);
  if (found == Queues().end()) return FALSE;
  MessageQueue& queue = *found->second;
  if (queue.messages.size() >= kMaxQueuedMessages) return FALSE;
  queue.messages.splice(queue.messages.end(), posted);
  if (queue.waiter != nullptr) wakeups.Add(*queue.waiter);
  return TRUE;
}

BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  if (msg == nullptr) return FALSE;
  PrepareCurrentThreadQueue();
  std::list<MSG> taken;  // the removed message's node, freed after the lock is released
  std::lock_guard lock(KernelLock());
  auto& messages = CurrentThreadQueue().messages;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (!Matches(*it, window, filterMin, filterMax)) continue;
    *msg = *it;
    if ((removeMessage & PM_REMOVE) != 0) taken.splice(taken.end(), messages, it);
    return TRUE;
  }
  return FALSE;
}

BOOL TranslateMessage(const MSG* /*msg*/) {
  // Only key messages are translated, and no keyboard input reaches these queues.
  return FALSE;
}

LRESULT DispatchMessageA(const MSG* /*msg*/) {
  // Every message here is a thread message: there is no window procedure to call.
  return 0;
}

}  // namespace soundparts
