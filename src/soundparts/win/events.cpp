// The handle table and events.

#include <limits>
#include <unordered_map>

#include "soundparts/win/kernel_state.h"
#include "soundparts/win/testing.h"

namespace soundparts {

namespace win_detail {

namespace {

// 0 is the null handle and 0xFFFFFFFF the invalid one; neither is ever handed out.
constexpr HANDLE kFirstHandle = 1;
constexpr HANDLE kLastHandle = std::numeric_limits<HANDLE>::max() - 1;

struct HandleTable {
  std::unordered_map<HANDLE, std::shared_ptr<Event>> objects;
  // Next value to hand out; past kLastHandle when values have run out (64 bits: no wrap).
  std::uint64_t next = kFirstHandle;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // leaked on purpose, see kernel_state.h
  return *table;
}

std::function<void()>& BlockingWaitHook() {
  static auto* hook = new std::function<void()>;  // leaked on purpose, see kernel_state.h
  return *hook;
}

}  // namespace

void RunBlockingWaitHook() {
  if (BlockingWaitHook()) BlockingWaitHook()();
}

std::mutex& KernelLock() {
  static std::mutex* lock = new std::mutex;  // leaked on purpose, see kernel_state.h
  return *lock;
}

void Unregister(std::vector<Waiter*>& waiters, const Waiter* waiter) {
  std::erase(waiters, waiter);
}

void NotifyAll(const std::vector<Waiter*>& waiters) {
  for (Waiter* waiter : waiters) waiter->ready.notify_one();
}

std::shared_ptr<Event> FindEvent(HANDLE handle) {
  auto& objects = Table().objects;
  auto found = objects.find(handle);
  return found == objects.end() ? nullptr : found->second;
}

}  // namespace win_detail

using namespace win_detail;

void win_testing::SkipHandleValuesTo(HANDLE value) {
  std::lock_guard lock(KernelLock());
  if (value > Table().next) Table().next = value;
}

void win_testing::SetBlockingWaitHook(std::function<void()> hook) {
  std::lock_guard lock(KernelLock());
  BlockingWaitHook() = std::move(hook);
}

HANDLE CreateEventA(void* eventAttributes, BOOL manualReset, BOOL initialState, const char* name) {
  // Security attributes and named events are not offered.
  if (eventAttributes != nullptr || name != nullptr) return 0;
  auto event = std::make_shared<Event>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  std::lock_guard lock(KernelLock());
  HandleTable& table = Table();
  if (table.next > kLastHandle) return 0;
  auto handle = static_cast<HANDLE>(table.next++);
  table.objects.emplace(handle, std::move(event));
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  std::lock_guard lock(KernelLock());
  std::shared_ptr<Event> event = FindEvent(handle);
  if (!event) return FALSE;
  event->signalled = true;
  NotifyAll(event->waiters);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::lock_guard lock(KernelLock());
  std::shared_ptr<Event> event = FindEvent(handle);
  if (!event) return FALSE;
  event->signalled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<Event> last;  // freed after the lock is released
  std::lock_guard lock(KernelLock());
  auto& objects = Table().objects;
  auto found = objects.find(handle);
  if (found == objects.end()) return FALSE;
  last = std::move(found->second);
  objects.erase(found);
  return TRUE;
}

}  // namespace soundparts
