// The order in which the worker hands a buffer's positions to OnNotify when one render passes
// several of them: the order the play cursor passed them, across the loop point and whatever
// the order of the entries in the list, with the stop last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <semaphore>
#include <thread>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_thread.h"
#include "soundparts/sound/testing/device_test.h"

namespace soundparts {

namespace {

using sound_testing::Frames;
using sound_testing::NotifyLog;

class NotificationOrder : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    InitializeDevice();
  }

  // The entries of `buffer` whose events the renders since the last call signalled, in the
  // order the mixer signalled them.
  std::vector<std::int32_t> SignalledEntries(const TDSoundBuffer& buffer) {
    std::vector<std::int32_t> entries;
    for (HANDLE event : Output().TakeSignalled()) {
      for (std::size_t i = 0; i < buffer.Notifications.size(); ++i) {
        if (buffer.Notifications[i]->hEventNotify == event) {
          entries.push_back(static_cast<std::int32_t>(i));
        }
      }
    }
    return entries;
  }

  bool ServeCalls(NotifyLog& log, std::size_t count) {
    return Serve([&] { return log.Count() >= count; }, "the notifications");
  }

  // A looping buffer of 1000 frames with positions at frames 10, 110, ... 910, watched, whose
  // first two notifications have been delivered (and cleared from `log`).
  TDSoundBuffer* LoopPastItsFirstTwo(NotifyLog& log) {
    TDSoundBuffer* loop = NewBuffer(1000);
    for (DWORD i = 0; i < 10; ++i) loop->AddNotification(Frames(100 * i + 10));
    loop->SetOnNotify(log.Handler());
    EXPECT_EQ(loop->Play(DSBPLAY_LOOPING), DS_OK);
    EXPECT_TRUE(WakeAndServeRebuild());
    Render(200);  // positions 0 and 1
    EXPECT_TRUE(ServeCalls(log, 2));
    log.calls.clear();
    return loop;
  }
};

TEST_F(NotificationOrder, ARenderAcrossTheLoopPointDeliversItsFivePositionsInPassingOrder) {
  // 50 evenly spaced positions on a looping buffer, as on the demo's loop; every position is
  // 20 frames after the one before, the first 10 frames in.
  NotifyLog log;
  std::vector<DWORD> cursorAtCall;
  log.then = [&](TObject* sender) {
    DWORD play = 0;
    DWORD write = 0;
    static_cast<TDSoundBuffer*>(sender)->BufferObject->GetCurrentPosition(&play, &write);
    cursorAtCall.push_back(play);
  };
  TDSoundBuffer* loop = NewBuffer(1000);
  for (DWORD i = 0; i < 50; ++i) loop->AddNotification(Frames(20 * i + 10));
  loop->SetOnNotify(log.Handler());
  ASSERT_EQ(loop->Play(DSBPLAY_LOOPING), DS_OK);
  ASSERT_TRUE(WakeAndServeRebuild());
  Output().TakeSignalled();

  Render(940);  // up to just before position 47: 47 positions, in several quanta
  ASSERT_TRUE(ServeCalls(log, 47));
  std::vector<std::int32_t> first(47);
  std::iota(first.begin(), first.end(), 0);
  EXPECT_EQ(log.Indexes(), first);
  SignalledEntries(*loop);

  // One render of 100 frames: positions 47, 48, 49, the loop point, 0 and 1.
  log.calls.clear();
  cursorAtCall.clear();
  Render(100);
  const std::vector<std::int32_t> passed{47, 48, 49, 0, 1};
  ASSERT_EQ(SignalledEntries(*loop), passed) << "the render passes five positions";
  ASSERT_TRUE(ServeCalls(log, 5));
  EXPECT_EQ(log.Indexes(), passed);
  for (DWORD cursor : cursorAtCall) {
    EXPECT_EQ(cursor, Frames(40)) << "each handler sees the cursor past its position";
  }

  // And once round the loop again, in order.
  log.calls.clear();
  Render(1000);
  ASSERT_TRUE(ServeCalls(log, 50));
  std::vector<std::int32_t> lap(50);
  std::iota(lap.begin(), lap.end(), 0);
  std::rotate(lap.begin(), lap.begin() + 2, lap.end());
  EXPECT_EQ(log.Indexes(), lap);
}

TEST_F(NotificationOrder, PositionsSetWhileTheDispatchLooksAtTheOthersStayInOrder) {
  // The dispatch looks at a buffer's other events one by one while the audio thread renders
  // on. Here a render passes positions 3 and 4 after the dispatch has looked at 3 and before
  // it looks at 4 (when it looks in list order), and at the same time in any other order.
  NotifyLog log;
  TDSoundBuffer* loop = nullptr;
  ASSERT_NO_FATAL_FAILURE(loop = LoopPastItsFirstTwo(log));

  bool rendered = false;
  const HANDLE fourth = loop->Notifications[4]->hEventNotify;
  TDSoundThread::SetTakeProbeHook([&](HANDLE event) {
    if (event != fourth || rendered) return;
    rendered = true;
    Render(200);  // from frame 220 to 420: positions 3 and 4
  });
  struct ClearHook {
    ~ClearHook() { TDSoundThread::SetTakeProbeHook(nullptr); }
  } clearHook;
  Render(20);  // position 2: its event wakes the worker
  ASSERT_TRUE(ServeCalls(log, 3));
  EXPECT_TRUE(rendered) << "the dispatch looked at position 4";
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{2, 3, 4}));
}

TEST_F(NotificationOrder, APositionSetAfterItsCursorWasReadStaysAheadOfTheNextRendersOne) {
  // As a soak on a busy machine showed it: the dispatch reads the cursor of a render that has
  // not set its event yet (position 3), looks at that event before it is set, and is held
  // while that render sets it and the next render passes position 4 and sets its event. The
  // dispatch then looks at 4, whatever order it looks in.
  NotifyLog log;
  TDSoundBuffer* loop = nullptr;
  ASSERT_NO_FATAL_FAILURE(loop = LoopPastItsFirstTwo(log));
  Render(20);  // position 2: its event wakes the worker, whose dispatch waits to be served

  const HANDLE third = loop->Notifications[3]->hEventNotify;
  std::binary_semaphore thirdDue{0};
  std::binary_semaphore setThird{0};
  Output().SetSignalHook([&](HANDLE event) {
    if (event != third) return;
    thirdDue.release();
    setThird.acquire();
  });
  // From frame 220 to 320: position 3; its cursor is published, its event held back.
  std::thread audio([&] { Render(100); });
  thirdDue.acquire();
  bool lookedAtThird = false;
  bool rendered = false;
  const auto renderOn = [&] {
    rendered = true;
    setThird.release();
    audio.join();
    Output().SetSignalHook(nullptr);
  };
  TDSoundThread::SetTakeProbeHook([&](HANDLE event) {
    if (rendered) return;
    if (event == third) {
      lookedAtThird = true;
    } else if (lookedAtThird) {
      renderOn();
      Render(100);  // from frame 320 to 420: position 4
    }
  });
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    TDSoundThread::SetTakeProbeHook(nullptr);
    if (!rendered) renderOn();
  }};

  ASSERT_TRUE(ServeCalls(log, 3));
  EXPECT_TRUE(rendered) << "the dispatch looked at position 3 before another one";
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{2, 3, 4}));
}

TEST_F(NotificationOrder, EntriesOutOfOffsetOrderArriveAsPassedAndTheEndComesLast) {
  // Played once: the last render passes three positions and the end. The list holds them in
  // another order than their offsets, the stop first.
  NotifyLog log;
  TDSoundBuffer* once = NewBuffer(1000);
  once->AddNotification(DSBPN_OFFSETSTOP);
  once->AddNotification(Frames(900));
  once->AddNotification(Frames(100));
  once->AddNotification(Frames(500));
  once->SetOnNotify(log.Handler());
  ASSERT_EQ(once->Play(0), DS_OK);
  ASSERT_TRUE(WakeAndServeRebuild());

  Render(1200);
  ASSERT_TRUE(ServeCalls(log, 4));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{2, 3, 1, 0}));
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(log.Count(), 4u) << "one notification per position, one stop";
}

TEST_F(NotificationOrder, EachBufferKeepsItsOwnOrderWhenSeveralFireInOneRender) {
  NotifyLog log;
  TDSoundBuffer* a = NewBuffer(300);
  TDSoundBuffer* b = NewBuffer(200);
  for (DWORD frame : {50u, 150u, 250u}) a->AddNotification(Frames(frame));
  for (DWORD frame : {150u, 50u}) b->AddNotification(Frames(frame));
  for (TDSoundBuffer* buffer : {a, b}) {
    buffer->SetOnNotify(log.Handler());
    ASSERT_EQ(buffer->Play(DSBPLAY_LOOPING), DS_OK);
  }
  ASSERT_TRUE(WakeAndServeRebuild());
  Render(200);
  ASSERT_TRUE(ServeCalls(log, 4));
  log.calls.clear();

  // a: 250, its loop point, 50; b (from its start again): 50, then 150.
  Render(160);
  ASSERT_TRUE(ServeCalls(log, 4));
  std::vector<std::int32_t> ofA;
  std::vector<std::int32_t> ofB;
  for (const NotifyLog::Call& call : log.calls) {
    (call.sender == a ? ofA : ofB).push_back(call.index);
  }
  EXPECT_EQ(ofA, (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(ofB, (std::vector<std::int32_t>{1, 0}));
}

}  // namespace

}  // namespace soundparts
