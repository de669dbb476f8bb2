// The handle table and events.

#include <limits>
#include <map>

#include "soundparts/win/kernel_state.h"
#include "soundparts/win/lock_spinning.h"
#include "soundparts/win/testing.h"

namespace soundparts {

namespace win_detail {

namespace {

// 0 is the null handle and 0xFFFFFFFF the invalid one; neither is ever handed out.
constexpr HANDLE kFirstHandle = 1;
constexpr HANDLE kLastHandle = std::numeric_limits<HANDLE>::max() - 1;

// An ordered map, so that an entry moves in and out as a node made and freed outside the lock
// (inserting never rehashes); values only grow, so every insertion lands at the end.
using Objects = std::map<HANDLE, std::shared_ptr<Event>>;

struct HandleTable {
  Objects objects;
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

std::unique_lock<std::mutex> LockKernelSpinning() { return LockSpinning(KernelLock()); }

const std::shared_ptr<Waiter>& CurrentThreadWaiter() {
  thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  return waiter;
}

void WaitLinks::Add(WaitLink& link) noexcept {
  link.prev = nullptr;
  link.next = first_;
  if (first_ != nullptr) first_->prev = &link;
  first_ = &link;
}

void WaitLinks::Remove(WaitLink& link) noexcept {
  if (link.prev != nullptr) {
    link.prev->next = link.next;
  } else if (first_ == &link) {
    first_ = link.next;
  }
  if (link.next != nullptr) link.next->prev = link.prev;
  link.prev = link.next = nullptr;
}

Wakeups::~Wakeups() {
  for (std::size_t i = 0; i < count_; ++i) waiters_[i]->ready.notify_one();
}

void Wakeups::Add(const std::shared_ptr<Waiter>& waiter) noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    if (waiters_[i] == waiter) return;
  }
  if (count_ == kRoom) {
    waiter->ready.notify_one();
    return;
  }
  waiters_[count_++] = waiter;
}

void Wakeups::AddAll(const WaitLinks& links) noexcept {
  for (const WaitLink* link = links.First(); link != nullptr; link = link->next) Add(*link->waiter);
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
  {
    std::lock_guard lock(KernelLock());
    BlockingWaitHook().swap(hook);
  }
  // `hook` now holds the old one, freed here outside the lock.
}

HANDLE CreateEventA(void* eventAttributes, BOOL manualReset, BOOL initialState, const char* name) {
  // Security attributes and named events are not offered.
  if (eventAttributes != nullptr || name != nullptr) return 0;
  auto event = std::make_shared<Event>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  // The table's entry, made before the lock is taken (and freed after it when no value is left).
  Objects made;
  Objects::node_type entry = made.extract(made.emplace(0, std::move(event)).first);
  std::lock_guard lock(KernelLock());
  HandleTable& table = Table();
  if (table.next > kLastHandle) return 0;
  auto handle = static_cast<HANDLE>(table.next++);
  entry.key() = handle;
  table.objects.insert(table.objects.end(), std::move(entry));
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  Wakeups wakeups;
  const std::unique_lock lock = LockKernelSpinning();  // the audio thread's way in
  auto& objects = Table().objects;
  auto found = objects.find(handle);
  if (found == objects.end()) return FALSE;
  Event& event = *found->second;
  event.signalled = true;
  wakeups.AddAll(event.waiters);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::lock_guard lock(KernelLock());
  auto& objects = Table().objects;
  auto found = objects.find(handle);
  if (found == objects.end()) return FALSE;
  found->second->signalled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  Objects::node_type last;  // freed after the lock is released
  std::lock_guard lock(KernelLock());
  auto& objects = Table().objects;
  auto found = objects.find(handle);
  if (found == objects.end()) return FALSE;
  last = objects.extract(found);
  return TRUE;
}

}  // namespace soundparts
