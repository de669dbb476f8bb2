/*
 * Tests waits on events and queued input, first on a single thread and then with a second thread
 * that blocks. Single-thread tests set up signals and messages and then mostly poll, checking the
 * returned index and what the wait consumed. Cross-thread tests start a wait with std::async and
 * use the blocking-wait hook to learn when it is about to sleep, so that a signal, post or close
 * lands during the wait without any sleeping or guessing. Futures deliver the wait's result back
 * to the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "soundparts/win/testing.h"
#include "soundparts/win/windows.h"

namespace soundparts {

namespace {

// Auto-reset, unsignalled events, closed at the end of the test.
class Events {
 public:
  explicit Events(int count, BOOL manualReset = FALSE) {
    for (int i = 0; i < count; ++i) handles.push_back(CreateEventA(nullptr, manualReset, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE h : handles) CloseHandle(h);
  }
  DWORD Count() const { return static_cast<DWORD>(handles.size()); }
  // Waits for any one of the events. By default it polls and also counts queued input; a wakeMask
  // of 0 leaves the message queue out, so leftover messages cannot affect the result.
  DWORD Wait(DWORD milliseconds = 0, DWORD wakeMask = QS_ALLINPUT) const {
    return MsgWaitForMultipleObjects(Count(), handles.data(), FALSE, milliseconds, wakeMask);
  }
  std::vector<HANDLE> handles;
};

// Drains the calling thread's queue so that one test's messages do not reach the next.
void DrainQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Lets the test act once the other thread's wait has really begun to block.
class BlockedWaitSignal {
 public:
  BlockedWaitSignal() {
    win_testing::SetBlockingWaitHook([this] {
      // The hook runs before each block, so a wait that wakes and blocks again calls it again.
      // Counting the latch down past zero is undefined behaviour, hence the flag.
      if (!fired_) {
        fired_ = true;
        blocked_.count_down();
      }
    });
  }
  // The hook holds a pointer to this object, so it is removed before the members are destroyed.
  ~BlockedWaitSignal() { win_testing::SetBlockingWaitHook({}); }
  // The waiter still holds the layer's lock when this returns. It gives the lock up only as it
  // goes to sleep, so a post made next cannot slip in before the wait is ready to be woken.
  void AwaitBlocked() { blocked_.wait(); }

 private:
  bool fired_ = false;  // touched under the layer's lock only
  std::latch blocked_{1};
};

struct LowestIndexCase {
  const char* name;
  std::vector<int> signalled;
  BOOL manualReset;
  DWORD expected;
  // The indexes whose events must still be signalled after the wait. For TwoAuto, events 3 and 1
  // are set, the wait returns index 1 and resets it, and 3 remains.
  std::vector<int> stillSignalled;
};

class LowestIndex : public ::testing::TestWithParam<LowestIndexCase> {};

TEST_P(LowestIndex, WinsAndOnlyItsAutoResetSignalIsConsumed) {
  const LowestIndexCase& c = GetParam();
  Events events(4, c.manualReset);
  for (int i : c.signalled) SetEvent(events.handles[i]);
  EXPECT_EQ(events.Wait(), c.expected);
  for (int i = 0; i < 4; ++i) {
    bool expectSignalled = std::find(c.stillSignalled.begin(), c.stillSignalled.end(), i) !=
                           c.stillSignalled.end();
    // This probe itself consumes an auto-reset signal, which does no harm because each event is
    // probed once.
    EXPECT_EQ(WaitForSingleObject(events.handles[i], 0) == WAIT_OBJECT_0, expectSignalled)
        << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LowestIndex,
    ::testing::Values(LowestIndexCase{"None", {}, FALSE, WAIT_TIMEOUT, {}},
                      LowestIndexCase{"One", {2}, FALSE, WAIT_OBJECT_0 + 2, {}},
                      LowestIndexCase{"TwoAuto", {3, 1}, FALSE, WAIT_OBJECT_0 + 1, {3}},
                      LowestIndexCase{"AllAuto", {0, 1, 2, 3}, FALSE, WAIT_OBJECT_0, {1, 2, 3}},
                      LowestIndexCase{"TwoManual", {3, 1}, TRUE, WAIT_OBJECT_0 + 1, {1, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Waits, SeveralSignalsBeforeTheWaitCountOnce) {
  Events events(2);
  // A signal is a flag and not a counter, so three calls leave the same state as one.
  for (int i = 0; i < 3; ++i) SetEvent(events.handles[1]);
  EXPECT_EQ(events.Wait(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(events.Wait(), WAIT_TIMEOUT);
}

TEST(Waits, QueuedInputReturnsCountAndLosesToSignalledObjects) {
  DrainQueue();
  Events events(3);
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(events.Wait(0, 0), WAIT_TIMEOUT) << "input counts only when the mask asks for it";
  SetEvent(events.handles[2]);
  EXPECT_EQ(events.Wait(), WAIT_OBJECT_0 + 2);
  // The previous wait reset event 2, so the queued message now decides the result: with three
  // handles, input is reported as index 3.
  EXPECT_EQ(events.Wait(), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(events.Wait(), WAIT_OBJECT_0 + 3) << "the wait does not remove the message";
  DrainQueue();
  EXPECT_EQ(events.Wait(), WAIT_TIMEOUT);
  // With no handles the list may be null, and an empty queue makes this a plain time-out.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST(Waits, InvalidRequestsFailAtOnce) {
  Events events(64);
  // 63 is the highest count accepted, one slot of the 64 being kept for the message queue. None is
  // signalled, so a valid request times out.
  EXPECT_EQ(MsgWaitForMultipleObjects(63, events.handles.data(), FALSE, 0, QS_ALLINPUT),
            WAIT_TIMEOUT);
  // INFINITE shows that the refusal comes before any blocking: a request wrongly accepted would
  // hang here.
  EXPECT_EQ(MsgWaitForMultipleObjects(64, events.handles.data(), FALSE, INFINITE, QS_ALLINPUT),
            WAIT_FAILED);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events.handles.data(), TRUE, INFINITE, QS_ALLINPUT),
            WAIT_FAILED);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, nullptr, FALSE, INFINITE, QS_ALLINPUT), WAIT_FAILED);

  // A closed handle anywhere in the list fails the wait, even with others signalled.
  HANDLE closed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  CloseHandle(closed);
  SetEvent(events.handles[0]);
  // The signalled event comes first on purpose. Handles are resolved as a whole before any signal
  // is taken, so the closed one fails the wait while event 0 keeps its signal.
  HANDLE list[] = {events.handles[0], closed};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, list, FALSE, INFINITE, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(events.handles[0], 0), WAIT_OBJECT_0) << "no signal consumed";
}

TEST(Waits, TimeOutWithoutSignal) {
  Events events(1);
  EXPECT_EQ(events.Wait(5, 0), WAIT_TIMEOUT);
}

TEST(WaitsAcrossThreads, SignalWakesTheBlockedThreadAtItsIndex) {
  Events events(3);
  BlockedWaitSignal blocked;
  // The async policy matters: a deferred task would not start until get(), and AwaitBlocked()
  // would wait forever.
  auto result = std::async(std::launch::async, [&] { return events.Wait(INFINITE, 0); });
  blocked.AwaitBlocked();
  SetEvent(events.handles[2]);
  EXPECT_EQ(result.get(), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(events.Wait(0, 0), WAIT_TIMEOUT) << "the returned signal was consumed";
}

TEST(WaitsAcrossThreads, PostingWakesTheThreadWaitingForInput) {
  Events events(2);
  std::promise<DWORD> waiterId;
  BlockedWaitSignal blocked;
  auto result = std::async(std::launch::async, [&] {
    // Sent before the wait starts, because this thread cannot report its id while blocked.
    waiterId.set_value(GetCurrentThreadId());
    return events.Wait(INFINITE);
  });
  DWORD id = waiterId.get_future().get();
  blocked.AwaitBlocked();
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 7, 8));
  // Two handles occupy indexes 0 and 1, so input is index 2.
  EXPECT_EQ(result.get(), WAIT_OBJECT_0 + 2);
}

// The worker of the sound components may still wait on an event that the main thread closes.
TEST(WaitsAcrossThreads, HandleClosedDuringAWaitLeavesThatWaitUndisturbed) {
  Events events(2);
  HANDLE doomed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The doomed handle sits in the middle, so the expected result of 2 also proves that closing it
  // does not shift the indexes after it.
  HANDLE list[] = {events.handles[0], doomed, events.handles[1]};
  BlockedWaitSignal blocked;
  auto firstWait = std::async(std::launch::async, [&] {
    return MsgWaitForMultipleObjects(3, list, FALSE, INFINITE, QS_ALLINPUT);
  });
  blocked.AwaitBlocked();
  EXPECT_TRUE(CloseHandle(doomed));
  EXPECT_FALSE(SetEvent(doomed)) << "the closed value names nothing any more";
  SetEvent(events.handles[1]);
  EXPECT_EQ(firstWait.get(), WAIT_OBJECT_0 + 2);

  // The same list now fails, since a new wait looks its handles up afresh and the middle one is
  // gone.
  auto nextWait = std::async(std::launch::async, [&] {
    return MsgWaitForMultipleObjects(3, list, FALSE, INFINITE, QS_ALLINPUT);
  });
  EXPECT_EQ(nextWait.get(), WAIT_FAILED);
}

TEST(WaitsAcrossThreads, SignalsWhileTheWaiterIsBusyCoalesce) {
  Events events(2);
  std::latch busy(1);
  std::latch signalled(1);
  auto results = std::async(std::launch::async, [&] {
    std::vector<DWORD> seen;
    busy.count_down();
    // Holds the worker outside any wait until five signals have been set, so its first wait finds
    // the event already signalled and its second finds nothing.
    signalled.wait();
    seen.push_back(events.Wait(INFINITE, 0));
    seen.push_back(events.Wait(0, 0));
    return seen;
  });
  busy.wait();
  for (int i = 0; i < 5; ++i) SetEvent(events.handles[1]);
  signalled.count_down();
  EXPECT_EQ(results.get(), (std::vector<DWORD>{WAIT_OBJECT_0 + 1, WAIT_TIMEOUT}));
}

// More threads than one signal has room to wake after the lock is released, each ending as
// soon as its wait returns: every one wakes, and none is touched once it has gone.
TEST(WaitsAcrossThreads, OneSignalWakesManyWaitersThatEndAtOnce) {
  // Manual reset lets one signal satisfy all the waiters; an auto-reset event would release a
  // single one and leave the others blocked.
  Events events(1, TRUE);
  constexpr int kWaiters = 24;
  std::atomic<int> blocked{0};
  win_testing::SetBlockingWaitHook([&] { blocked.fetch_add(1); });
  std::vector<std::future<DWORD>> results;
  for (int i = 0; i < kWaiters; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return events.Wait(INFINITE, 0); }));
  }
  while (blocked.load() < kWaiters) std::this_thread::yield();
  EXPECT_TRUE(SetEvent(events.handles[0]));
  for (auto& result : results) EXPECT_EQ(result.get(), WAIT_OBJECT_0);
  // The hook refers to the local counter, so it must be removed before this function returns.
  win_testing::SetBlockingWaitHook({});
}

}  // namespace

}  // namespace soundparts
