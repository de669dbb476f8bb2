#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/testing/message_recorder.h"
#include "soundparts/vcl/tests/body_thread.h"
#include "soundparts/win/windows.h"

namespace soundparts {

namespace {

using vcl_testing::ServeUntil;

TEST(Synchronize, RunsEachCallInTheMainThreadWhileTheWorkerWaits) {
  std::vector<std::string> journal;  // main thread only
  std::atomic<bool> done{false};
  BodyThread worker([&](BodyThread&) {
    for (int i = 0; i < 3; ++i) {
      int seen = -1;
      TThread::Synchronize([&] {
        journal.push_back("call " + std::to_string(i) + (TThread::IsMainThread() ? " in main" : ""));
        seen = i;
      });
      EXPECT_EQ(seen, i) << "Synchronize returned before the call had run";
    }
    done = true;
    TThread::WakeMainThread();
  });
  ASSERT_TRUE(ServeUntil([&] { return done.load(); }));
  worker.WaitFor();
  EXPECT_EQ(journal, (std::vector<std::string>{"call 0 in main", "call 1 in main", "call 2 in main"}));
  EXPECT_FALSE(TThread::CheckSynchronize()) << "nothing left over";
}

TEST(Synchronize, ExceptionOfTheCallIsRaisedAgainInTheWorker) {
  std::string caught;
  BodyThread worker([&](BodyThread&) {
    try {
      TThread::Synchronize([] { throw Exception("step failed"); });
    } catch (const Exception& error) {
      caught = error.Message();
    }
  });
  worker.WaitFor();  // serves the call meanwhile
  EXPECT_EQ(caught, "step failed");
}

TEST(Synchronize, FromTheMainThreadRunsAtOnce) {
  bool ran = false;
  TThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(TThread::IsMainThread());
}

TEST(Synchronize, WakeHookIsCalledForEveryQueuedCall) {
  std::atomic<int> wakes{0};
  TThread::SetWakeMainThreadHook([&] { ++wakes; });
  BodyThread worker([](BodyThread&) {
    TThread::Synchronize([] {});
    TThread::Synchronize([] {});
  });
  worker.WaitFor();
  TThread::SetWakeMainThreadHook({});
  EXPECT_GE(wakes.load(), 2);
}

// A modal box keeps serving synchronized calls; the call sees the box open.
TEST(Synchronize, CallRunsInsideAModalBoxOfTheMainThread) {
  vcl_testing::MessageRecorder boxes;
  boxes.HoldBoxesOpen();
  std::vector<std::string> journal;
  std::latch boxOpen(1);
  BodyThread worker([&](BodyThread&) {
    boxOpen.wait();
    TThread::Synchronize([&] {
      journal.push_back("step with " + std::to_string(boxes.OpenBoxes()) + " box open");
      boxes.CloseBox();
    });
  });
  boxes.WhileOpen([&](const vcl_testing::Box& box) {
    journal.push_back("box " + box.text + " opened");
    boxOpen.count_down();
  });
  ShowMessage("Hinweis");
  journal.push_back("box closed");
  worker.WaitFor();
  EXPECT_EQ(journal, (std::vector<std::string>{"box Hinweis opened", "step with 1 box open",
                                               "box closed"}));
  EXPECT_EQ(boxes.Messages(), std::vector<std::string>{"Hinweis"});
}

// A synchronized call that runs a nested loop: that loop serves another worker's call, which
// shows that no lock is held while a call runs.
TEST(Synchronize, CheckSynchronizeIsReentrant) {
  std::vector<std::string> journal;
  std::latch firstCallRuns(1);
  bool secondRan = false;  // main thread only
  BodyThread first([&](BodyThread&) {
    TThread::Synchronize([&] {
      journal.push_back("first begins");
      firstCallRuns.count_down();
      TThread::ServeSynchronizedCallsUntil([&] { return secondRan; });
      journal.push_back("first ends");
    });
  });
  BodyThread second([&](BodyThread&) {
    firstCallRuns.wait();
    TThread::Synchronize([&] {
      journal.push_back("second inside the first");
      secondRan = true;
    });
  });
  first.WaitFor();
  second.WaitFor();
  EXPECT_EQ(journal, (std::vector<std::string>{"first begins", "second inside the first", "first ends"}));
}

// A box raised inside a call that a worker waits for opens after that call, from the main
// loop: the worker goes on, and its next call runs inside the open box.
TEST(Synchronize, ABoxRaisedInsideAWaitedCallOpensAfterItAndTheWorkerGoesOn) {
  vcl_testing::MessageRecorder boxes;
  boxes.HoldBoxesOpen();
  std::vector<std::string> journal;  // main thread only
  std::binary_semaphore boxOpened(0);
  boxes.WhileOpen([&](const vcl_testing::Box& box) {
    journal.push_back("box \"" + box.text + "\" opens");
    boxOpened.release();
  });
  BodyThread worker([&](BodyThread&) {
    TThread::Synchronize([&] {
      EXPECT_TRUE(TThread::InWaitedCall());
      ShowMessage("MaxEventsExceeded: LoopSound stopped");
      journal.push_back("step ends with " + std::to_string(boxes.Boxes().size()) + " boxes");
    });
    boxOpened.acquire();
    TThread::Synchronize([&] {
      journal.push_back("next step with " + std::to_string(boxes.OpenBoxes()) + " box open");
      boxes.CloseBox();
    });
  });
  worker.WaitFor();
  EXPECT_FALSE(TThread::InWaitedCall());
  EXPECT_EQ(journal, (std::vector<std::string>{"step ends with 0 boxes",
                                               "box \"MaxEventsExceeded: LoopSound stopped\" opens",
                                               "next step with 1 box open"}));
}

TEST(Synchronize, AnErrorBoxRaisedInsideAWaitedCallOpensAfterIt) {
  vcl_testing::MessageRecorder boxes;
  std::size_t boxesInTheCall = 99;
  BodyThread worker([&](BodyThread&) {
    TThread::Synchronize([&] {
      RunHandler([] { throw Exception("step failed"); });
      boxesInTheCall = boxes.Boxes().size();
    });
  });
  worker.WaitFor();
  vcl_testing::ServePending();
  EXPECT_EQ(boxesInTheCall, 0u);
  EXPECT_EQ(boxes.Errors(), std::vector<std::string>{"step failed"});

  // Outside a waited call a box opens at once, also inside a queued call.
  TThread::Queue([&] {
    ShowMessage("queued");
    EXPECT_EQ(boxes.Messages().size(), 1u);
  });
  vcl_testing::ServePending();
  ShowMessage("direct");
  EXPECT_EQ(boxes.Messages(), (std::vector<std::string>{"queued", "direct"}));
}

TEST(Queue, RunsLaterInTheMainThreadAndShowsItsExceptions) {
  vcl_testing::MessageRecorder boxes;
  std::vector<std::string> journal;
  TThread::Queue([&] { journal.push_back("queued from main"); });
  journal.push_back("queue returned");
  BodyThread worker([&](BodyThread&) {
    TThread::Queue([&] { journal.push_back("queued from worker"); });
    TThread::Queue([] { throw Exception("queued call failed"); });
  });
  worker.WaitFor();
  vcl_testing::ServePending();
  EXPECT_EQ(journal, (std::vector<std::string>{"queue returned", "queued from main",
                                               "queued from worker"}));
  EXPECT_EQ(boxes.Errors(), std::vector<std::string>{"queued call failed"});
}

// The worker's loop: WM_QUIT in its queue ends it once the queue is drained, and everything
// around it is taken in order.
TEST(Thread, PostedMessagesAndQuitReachTheWorkerInOrder) {
  std::vector<UINT> received;  // worker only until WaitFor
  // The worker starts reading only once all three messages stand in its queue; otherwise it
  // may take the first two and end before the third is posted.
  std::latch posted(1);
  BodyThread worker([&](BodyThread& self) {
    posted.wait();
    while (!self.Terminated()) {
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        continue;
      }
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        received.push_back(msg.message);
        if (msg.message == WM_QUIT) self.Terminate();
      }
    }
  });
  ASSERT_NE(worker.ThreadID(), 0u);
  EXPECT_NE(worker.ThreadID(), GetCurrentThreadId());
  for (UINT message : {WM_USER, WM_QUIT, WM_USER + 1}) {
    EXPECT_TRUE(PostThreadMessageA(worker.ThreadID(), message, 0, 0));
  }
  posted.count_down();
  worker.WaitFor();
  EXPECT_EQ(received, (std::vector<UINT>{WM_USER, WM_QUIT, WM_USER + 1}));
}

TEST(Thread, ExceptionLeavingExecuteIsShownByTheApplication) {
  vcl_testing::MessageRecorder boxes;
  BodyThread worker([](BodyThread&) { throw Exception("worker failed"); });
  worker.WaitFor();
  vcl_testing::ServePending();
  EXPECT_EQ(boxes.Errors(), std::vector<std::string>{"worker failed"});
}

TEST(Thread, MisuseRaises) {
  BodyThread worker([](BodyThread&) {});
  EXPECT_THROW(worker.Start(), Exception);
  worker.WaitFor();
  worker.WaitFor();  // already ended: returns at once

  std::latch mayEnd(1);
  std::atomic<bool> destroyed{false};
  auto* selfFreeing = new BodyThread([&](BodyThread&) { mayEnd.wait(); }, true,
                                     [&] { destroyed = true; });
  EXPECT_THROW(selfFreeing->WaitFor(), Exception);
  mayEnd.count_down();
  ASSERT_TRUE(ServeUntil([&] { return destroyed.load(); }));
}

// At program end the main loop has returned; a worker that only now hands a call over must
// still be served, and the wait ends once the self-freeing thread is completely gone.
TEST(Thread, WaitForAllThreadsServesLateCallsUntilSelfFreeingThreadsHaveEnded) {
  std::latch loopEnded(1);
  std::atomic<std::thread::id> destroyedIn{};
  std::thread::id workerId;
  bool callRan = false;
  new BodyThread(
      [&](BodyThread&) {
        loopEnded.wait();
        TThread::Synchronize([&] { callRan = true; });
      },
      true, [&] { destroyedIn = std::this_thread::get_id(); });
  loopEnded.count_down();
  TThread::WaitForAllThreads();
  EXPECT_TRUE(callRan);
  EXPECT_NE(destroyedIn.load(), std::thread::id{});
  EXPECT_NE(destroyedIn.load(), std::this_thread::get_id()) << "freed in its own thread";
}

TEST(Thread, WorkerSideOfTheMainThreadCallsDoesNothing) {
  bool checked = true;
  BodyThread worker([&](BodyThread&) {
    checked = TThread::CheckSynchronize();
    EXPECT_FALSE(TThread::IsMainThread());
  });
  worker.WaitFor();
  EXPECT_FALSE(checked);
}

}  // namespace

}  // namespace soundparts
