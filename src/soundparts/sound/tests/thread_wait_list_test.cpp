// The worker's wait list with the real worker and the mixer driven by hand: what it holds, in
// which order, its limit of 63 handles, and how often it is rebuilt.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <vector>

#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_thread.h"
#include "soundparts/sound/testing/device_test.h"

namespace soundparts {

namespace {

using sound_testing::Frames;
using sound_testing::NotifyLog;

struct MaxEventsLog : TObject {
  void Exceeded(TObject* sender) {
    senders.push_back(sender);
    rebuilds.insert(static_cast<TDSoundThread*>(sender)->Rebuilds());
  }
  std::vector<TObject*> senders;
  std::multiset<std::uint32_t> rebuilds;
};

class WaitListTest : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    InitializeDevice();
  }

  // A buffer with positions at the given frames; with `log`'s handler when given; played
  // looping when `play`.
  TDSoundBuffer* Watched(std::uint32_t frames, std::initializer_list<DWORD> positions,
                         NotifyLog* log, bool play = true) {
    TDSoundBuffer* buffer = NewBuffer(frames);
    for (DWORD position : positions) buffer->AddNotification(Frames(position));
    if (log != nullptr) buffer->SetOnNotify(log->Handler());
    if (play) buffer->Play(DSBPLAY_LOOPING);
    return buffer;
  }

  bool ServeListSize(std::size_t size) {
    return Serve([&] { return Worker().WaitHandles.size() == size; }, "the expected wait list");
  }

  std::vector<HANDLE> EventsOf(const TDSoundBuffer& buffer) {
    std::vector<HANDLE> events;
    for (const auto& entry : buffer.Notifications) events.push_back(entry->hEventNotify);
    return events;
  }
};

TEST_F(WaitListTest, WakeEventFirstThenEachWatchedBufferInListOrder) {
  NotifyLog log;
  EXPECT_EQ(Worker().WaitHandles, (std::vector<HANDLE>{Worker().WakeEvent()}));
  TDSoundBuffer* a = Watched(20000, {4000, 5000}, &log);
  TDSoundBuffer* unhandled = Watched(20000, {100}, nullptr);
  TDSoundBuffer* stopped = Watched(20000, {100}, &log, false);
  // Listed out of offset order: entry 2 is passed first.
  TDSoundBuffer* d = Watched(20000, {6000, 7000, 100}, &log);
  ASSERT_TRUE(ServeListSize(6));

  TDSoundThread& worker = Worker();
  std::vector<HANDLE> handles{worker.WakeEvent()};
  for (TDSoundBuffer* buffer : {a, d}) {
    for (HANDLE event : EventsOf(*buffer)) handles.push_back(event);
  }
  EXPECT_EQ(worker.WaitHandles, handles);
  EXPECT_EQ(worker.WaitOwners, (std::vector<TObject*>{&worker, a, a, d, d, d}));

  // Index 5, in a run that starts at 3: the third entry of d.
  Render(200);
  ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "d's notification"));
  EXPECT_EQ(log.calls[0], (NotifyLog::Call{d, 2}));
  (void)unhandled;
  (void)stopped;

  a->Stop();
  d->Stop();
  ASSERT_TRUE(ServeListSize(1)) << "with nothing watched, the wake event alone";
}

TEST_F(WaitListTest, SixtyTwoEventsFitTheSixtyThirdIsLeftOutWithOneCallPerRebuild) {
  MaxEventsLog exceeded;
  OnMaxEventsExceeded = TNotifyEvent::Of<&MaxEventsLog::Exceeded>(&exceeded);
  NotifyLog log;
  TDSoundBuffer* first = NewBuffer(100000);
  for (DWORD i = 0; i < 60; ++i) first->AddNotification(Frames(50000 + i));
  first->SetOnNotify(log.Handler());
  first->Play(DSBPLAY_LOOPING);
  TDSoundBuffer* second = Watched(10000, {100, 200}, &log);
  ASSERT_TRUE(ServeListSize(63));
  EXPECT_TRUE(exceeded.senders.empty()) << "62 events are all watched";

  // Three more for the second buffer: its first two stay watched, the rest are left out.
  for (DWORD frame : {300, 400, 500}) second->AddNotification(Frames(frame));
  ASSERT_TRUE(WakeAndServeRebuild());
  ASSERT_FALSE(exceeded.senders.empty());
  EXPECT_EQ(exceeded.senders[0], &Worker());
  EXPECT_EQ(Worker().WaitHandles.size(), 63u);
  EXPECT_EQ(Worker().WaitOwners.back(), second);
  for (std::uint32_t rebuild : exceeded.rebuilds) {
    EXPECT_EQ(exceeded.rebuilds.count(rebuild), 1u) << "one call per rebuild";
  }

  // All five of the second buffer's positions are passed; the two watched ones arrive, with
  // their index in Notifications.
  Render(600);
  ASSERT_TRUE(Serve([&] { return log.Count() == 2; }, "the watched notifications"));
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(log.calls[1].sender, second);
}

TEST_F(WaitListTest, SeveralWakesDuringAStepGiveOneRebuild) {
  NotifyLog log;
  Watched(4000, {500, 1500}, &log);
  ASSERT_TRUE(ServeListSize(3));
  std::uint32_t atStep = 0;
  log.then = [&](TObject*) {
    if (log.Count() != 1) return;
    atStep = Worker().Rebuilds();
    for (int i = 0; i < 3; ++i) GlobalDSound->WakeThread();
  };
  Render(600);
  ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the first notification"));
  ASSERT_TRUE(Serve([&] { return Worker().Rebuilds() == atStep + 1; }, "the rebuild"));

  // A pending second wake (index 0) would come before the next position.
  Render(1000);
  ASSERT_TRUE(Serve([&] { return log.Count() == 2; }, "the second notification"));
  EXPECT_EQ(Worker().Rebuilds(), atStep + 1);
}

TEST_F(WaitListTest, APositionWhilePlayingIsDispatchedWithoutARebuild) {
  NotifyLog log;
  Watched(4000, {500}, &log);
  ASSERT_TRUE(ServeListSize(2));
  const std::uint32_t before = Worker().Rebuilds();
  for (int pass = 1; pass <= 3; ++pass) {
    Render(4000);  // one whole pass of the looping buffer
    ASSERT_TRUE(Serve([&] { return log.Count() == static_cast<std::size_t>(pass); }, "a pass"));
  }
  EXPECT_EQ(Worker().Rebuilds(), before);
}

TEST_F(WaitListTest, EntriesWhoseEventIsMissingAreLeftOut) {
  NotifyLog log;
  TDSoundBuffer* buffer = Watched(4000, {500, 600}, &log);
  ASSERT_TRUE(ServeListSize(3));
  CloseHandle(buffer->Notifications[0]->hEventNotify);
  buffer->Notifications[0]->hEventNotify = 0;  // as when its creation failed
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(Worker().WaitHandles.size(), 2u);
  Render(700);
  ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the remaining notification"));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{1}));
}

}  // namespace

}  // namespace soundparts
