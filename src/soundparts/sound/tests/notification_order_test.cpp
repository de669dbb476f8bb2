// The order in which the worker hands a buffer's positions to OnNotify when one render passes
// several of them: the order the play cursor passed them, across the loop point and whatever
// the order of the entries in the list, with the stop last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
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
