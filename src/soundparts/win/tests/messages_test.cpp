/*
 * Exercises the per-thread message queues by posting thread messages and reading them back, mostly
 * on the test's own thread. Tests on that thread share its queue, so they empty it before posting.
 * Order, filtering, thread lifetime and the size limit are each checked by comparing the message
 * numbers that come out.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "soundparts/win/windows.h"

namespace soundparts {

namespace {

// Removes matching messages until none is left and returns their numbers in queue order. Messages
// the filter passes over stay queued, so a later call with the defaults still finds them.
std::vector<UINT> TakeAll(HWND window = nullptr, UINT filterMin = 0, UINT filterMax = 0) {
  std::vector<UINT> taken;
  MSG msg;
  while (PeekMessageA(&msg, window, filterMin, filterMax, PM_REMOVE)) taken.push_back(msg.message);
  return taken;
}

TEST(MessageQueue, MessagesComeOutInPostingOrderQuitIncluded) {
  DWORD self = GetCurrentThreadId();
  TakeAll();
  for (UINT message : {WM_USER, WM_USER + 1, WM_QUIT, WM_USER + 2}) {
    // Doubling gives wParam a value different from the message number (0x400 becomes 0x800), so
    // swapped fields would show; -1 checks that lParam keeps its sign.
    ASSERT_TRUE(PostThreadMessageA(self, message, message * 2, -1));
  }

  MSG peeked{};
  ASSERT_TRUE(PeekMessageA(&peeked, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(peeked.message, WM_USER);
  EXPECT_EQ(peeked.wParam, WPARAM{WM_USER * 2});
  EXPECT_EQ(peeked.lParam, -1);
  EXPECT_EQ(peeked.hwnd, nullptr);
  EXPECT_FALSE(TranslateMessage(&peeked));
  EXPECT_EQ(DispatchMessageA(&peeked), 0) << "a thread message has no window to go to";

  EXPECT_EQ(TakeAll(), (std::vector<UINT>{WM_USER, WM_USER + 1, WM_QUIT, WM_USER + 2}));
  MSG none;
  EXPECT_FALSE(PeekMessageA(&none, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, FiltersTakeOnlyWhatTheyName) {
  DWORD self = GetCurrentThreadId();
  TakeAll();
  for (UINT message : {WM_USER, WM_QUIT, WM_USER + 5}) PostThreadMessageA(self, message, 0, 0);
  int window = 0;
  // Any non-null pointer serves as a window here, since posted messages carry a null one. Nothing
  // is removed, so the next calls still have three messages to choose from.
  EXPECT_EQ(TakeAll(&window), std::vector<UINT>{}) << "no message belongs to a window";
  EXPECT_EQ(TakeAll(nullptr, WM_USER + 1, WM_USER + 9), std::vector<UINT>{WM_USER + 5});
  EXPECT_EQ(TakeAll(), (std::vector<UINT>{WM_USER, WM_QUIT}));
  EXPECT_FALSE(PeekMessageA(nullptr, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, EachThreadHasItsOwnQueueForAsLongAsItRuns) {
  TakeAll();
  std::promise<DWORD> id;
  std::promise<void> posted;
  std::thread other([&] {
    // Asking for the id also creates the queue, so the id is published only once posting to it can
    // succeed.
    id.set_value(GetCurrentThreadId());
    // Keeps the thread, and with it the queue, alive until the message has been posted.
    posted.get_future().wait();
    EXPECT_EQ(TakeAll(), std::vector<UINT>{WM_USER + 3});
  });
  DWORD otherId = id.get_future().get();
  EXPECT_NE(otherId, GetCurrentThreadId());
  EXPECT_TRUE(PostThreadMessageA(otherId, WM_USER + 3, 0, 0));
  posted.set_value();
  other.join();
  EXPECT_EQ(TakeAll(), std::vector<UINT>{}) << "nothing arrived in the poster's queue";

  EXPECT_FALSE(PostThreadMessageA(otherId, WM_USER, 0, 0)) << "that thread has ended";
  // Thread ids start at 1, so 0 names no thread.
  EXPECT_FALSE(PostThreadMessageA(0, WM_USER, 0, 0));
}

TEST(MessageQueue, AFloodedQueueRefusesFurtherMessages) {
  DWORD self = GetCurrentThreadId();
  TakeAll();
  // The cap of 20000 lies above the queue's limit of 10000, so the loop ends even if the limit
  // fails to work, and the next check then reports it.
  int accepted = 0;
  while (accepted < 20000 && PostThreadMessageA(self, WM_USER, 0, 0)) ++accepted;
  EXPECT_LT(accepted, 20000);
  EXPECT_EQ(TakeAll().size(), static_cast<std::size_t>(accepted));
  EXPECT_TRUE(PostThreadMessageA(self, WM_USER, 0, 0)) << "room again once drained";
  TakeAll();
}

}  // namespace

}  // namespace soundparts
