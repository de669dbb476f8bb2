// The worker's dispatch of fired positions to OnNotify, with the real worker and the mixer
// driven by hand: stop notifications, handlers that free their sender, entries and buffers
// that go while a dispatch is pending, handler exceptions, and the worker's own end.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_thread.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"

namespace soundparts {

namespace {

using sound_testing::Frames;
using sound_testing::NotifyLog;

class DispatchTest : public sound_testing::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    InitializeDevice();
  }

  TDSoundBuffer* Watched(std::uint32_t frames, std::initializer_list<DWORD> positions,
                         NotifyLog& log, DWORD playFlags = DSBPLAY_LOOPING) {
    TDSoundBuffer* buffer = NewNotifyingBuffer(frames, positions, log);
    buffer->Play(playFlags);
    return buffer;
  }

  bool ServeWatching(const TDSoundBuffer& buffer) {
    return Serve([&] { return Watches(buffer); }, "the buffer's events in the list");
  }
  bool ServeCalls(NotifyLog& log, std::size_t count) {
    return Serve([&] { return log.Count() == count; }, "the notifications");
  }
};

TEST_F(DispatchTest, StopPositionRebuildsBeforeItsHandlerAnOffsetDoesNot) {
  NotifyLog log;
  std::vector<bool> watchedAtCall;
  log.then = [&](TObject* sender) {
    watchedAtCall.push_back(Watches(*static_cast<TDSoundBuffer*>(sender)));
  };
  TDSoundBuffer* buffer = Watched(4000, {1000, DSBPN_OFFSETSTOP}, log);
  ASSERT_TRUE(ServeWatching(*buffer));

  Render(1100);
  ASSERT_TRUE(ServeCalls(log, 1));
  buffer->Stop();  // Playing goes false at once; the stop entry's event brings the handler
  EXPECT_FALSE(buffer->Playing());
  ASSERT_TRUE(ServeCalls(log, 2));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(watchedAtCall, (std::vector<bool>{true, false}));
  EXPECT_FALSE(buffer->StopPending());
}

TEST_F(DispatchTest, StopNotificationSurvivesARebuildBeforeIt) {
  NotifyLog log;
  TDSoundBuffer* stream = Watched(4000, {3000, DSBPN_OFFSETSTOP}, log);
  TDSoundBuffer* other = NewBuffer(4000);
  other->AddNotification(Frames(3500));
  other->SetOnNotify(log.Handler());
  ASSERT_TRUE(ServeWatching(*stream));

  // A wake is pending (another buffer starts) when the stop signals: index 0 wins, and the
  // rebuild runs before the stop is seen.
  other->Play(DSBPLAY_LOOPING);
  stream->Stop();
  ASSERT_TRUE(ServeCalls(log, 1));
  EXPECT_EQ(log.calls[0], (NotifyLog::Call{stream, 1}));
}

TEST_F(DispatchTest, StopNotificationSurvivesAnOffsetOfTheSameBufferDispatchedFirst) {
  NotifyLog log;
  TDSoundBuffer* buffer = Watched(4000, {500, DSBPN_OFFSETSTOP}, log);
  ASSERT_TRUE(ServeWatching(*buffer));

  const std::uint32_t mark = HandOvers();
  Render(600);
  ASSERT_TRUE(AwaitHandOver(mark));  // the offset's dispatch is pending
  buffer->Stop();                    // it will find Playing false and rebuild
  ASSERT_TRUE(ServeCalls(log, 2));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0, 1}));
}

TEST_F(DispatchTest, HandlersMayFreeTheirSender) {
  NotifyLog log;
  log.then = [](TObject* sender) { delete sender; };
  // Two copies played once that end in the same render, as the demo's duplicated sounds do.
  TDSoundBuffer* a = Watched(1000, {DSBPN_OFFSETSTOP}, log, 0);
  TDSoundBuffer* b = Watched(1500, {DSBPN_OFFSETSTOP}, log, 0);
  ASSERT_TRUE(ServeWatching(*a));
  ASSERT_TRUE(ServeWatching(*b));

  Render(2000);
  ASSERT_TRUE(ServeCalls(log, 2));
  EXPECT_EQ(log.calls[0], (NotifyLog::Call{a, 0}));
  EXPECT_EQ(log.calls[1], (NotifyLog::Call{b, 0}));
  EXPECT_TRUE(GlobalDSound->Buffers.empty());
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(Worker().WaitHandles.size(), 1u);
}

TEST_F(DispatchTest, NotifyIndexNamesTheFiredEntryAfterAnEarlierOneWasDeleted) {
  NotifyLog log;
  std::vector<DWORD> firedOffsets;
  log.then = [&](TObject* sender) {
    auto* buffer = static_cast<TDSoundBuffer*>(sender);
    firedOffsets.push_back(buffer->Notifications[buffer->NotifyIndex]->dwOffset);
  };
  TDSoundBuffer* buffer = Watched(4000, {500, 600, 700}, log);
  ASSERT_TRUE(ServeWatching(*buffer));

  const std::uint32_t mark = HandOvers();
  Render(650);                   // entries 0 and 1 fire
  ASSERT_TRUE(AwaitHandOver(mark));
  buffer->DeleteNotification(0);  // while entry 0's dispatch is pending: entries move down
  ASSERT_TRUE(ServeCalls(log, 1));
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(firedOffsets, (std::vector<DWORD>{Frames(600)}));
}

TEST_F(DispatchTest, APendingDispatchToADestroyedBufferIsDropped) {
  NotifyLog log;
  TDSoundBuffer* doomed = Watched(4000, {500}, log);
  ASSERT_TRUE(ServeWatching(*doomed));

  const std::uint32_t mark = HandOvers();
  Render(600);
  ASSERT_TRUE(AwaitHandOver(mark));
  delete doomed;
  // A new buffer may well get the same address; it owns none of the old events.
  TDSoundBuffer* successor = Watched(4000, {3000}, log);
  ASSERT_TRUE(ServeWatching(*successor));
  ASSERT_TRUE(WakeAndServeRebuild());
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(DispatchTest, APositionChangeWhilePlayingDeliversNoStaleStop) {
  NotifyLog log;
  sound_testing::FakeSoundBuffer object;
  auto* copy = new TDSoundBuffer(Owner());
  copy->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&object);
  copy->AddNotification(DSBPN_OFFSETSTOP);
  copy->SetOnNotify(log.Handler());
  copy->Play(0);
  // Each wake served before the next, so that no wake is left pending when the mark is taken.
  ASSERT_TRUE(ServeWatching(*copy));
  // A probe after it in the list: once the probe's own event is dispatched, every signal that
  // was pending for the copy (a lower index) has been dispatched too.
  NotifyLog probeLog;
  auto* probe = new TDSoundBuffer(Owner());
  probe->Notifications.push_back(std::make_unique<DSBPOSITIONNOTIFY>(
      DSBPOSITIONNOTIFY{0, CreateEventA(nullptr, FALSE, FALSE, nullptr)}));
  probe->SetOnNotify(probeLog.Handler());
  probe->SetPlaying(true);
  ASSERT_TRUE(ServeWatching(*probe));

  // The internal stop signals the stop entry; the worker takes that signal before the change
  // goes on. The new entry is an end-of-playback one too, so that Stop still relies on it.
  const std::uint32_t mark = HandOvers();
  object.afterStop = [&] { AwaitHandOver(mark); };
  copy->AddNotification(DSBPN_OFFSETSTOP);
  object.afterStop = nullptr;
  EXPECT_TRUE(copy->Playing());
  SetEvent(probe->Notifications[0]->hEventNotify);
  ASSERT_TRUE(ServeCalls(probeLog, 1));
  EXPECT_EQ(log.Count(), 0u) << "a stop delivered to a buffer that plays on";

  // A real stop still arrives.
  copy->Stop();
  ASSERT_TRUE(ServeCalls(log, 1));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0}));
  delete copy;
}

TEST_F(DispatchTest, HandlerExceptionsAreShownWithoutHoldingTheWorker) {
  NotifyLog log;
  log.then = [&](TObject*) {
    throw Exception("Fehler " + std::to_string(log.Count()));
  };
  Watched(8000, {500, 1500, 2500}, log);
  ASSERT_TRUE(Serve([&] { return Worker().WaitHandles.size() == 4; }, "the list"));

  std::string writtenMeanwhile;
  bool servedInBox = false;
  Boxes().WhileOpen([&](const vcl_testing::Box& box) {
    if (box.text != "Fehler 1") return;
    // The worker goes on while the box is open; a second error does not stack another box.
    testing::internal::CaptureStderr();
    Render(1000);
    servedInBox = Serve([&] { return log.Count() == 2; }, "the notification in the box");
    vcl_testing::ServePending();
    writtenMeanwhile = testing::internal::GetCapturedStderr();
  });
  Render(600);
  ASSERT_TRUE(Serve([&] { return !Boxes().Errors().empty(); }, "the error box"));
  EXPECT_TRUE(servedInBox);
  EXPECT_NE(writtenMeanwhile.find("Fehler 2"), std::string::npos) << writtenMeanwhile;

  Render(1000);
  ASSERT_TRUE(Serve([&] { return Boxes().Errors().size() == 2; }, "the next error box"));
  EXPECT_EQ(Boxes().Errors(), (std::vector<std::string>{"Fehler 1", "Fehler 3"}));
  EXPECT_EQ(log.Indexes(), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(DispatchTest, QuitMessageEndsTheWorkerAndTheDeviceLivesOn) {
  const DWORD worker = Worker().ThreadID();
  // Hold the worker in a step while the messages are posted, so that all three stand in its
  // queue together; otherwise it may drain the first two and end before the third arrives.
  const std::uint32_t mark = HandOvers();
  SetEvent(Worker().WakeEvent());
  ASSERT_TRUE(AwaitHandOver(mark));
  EXPECT_TRUE(PostThreadMessageA(worker, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessageA(worker, WM_QUIT, 0, 0));
  EXPECT_TRUE(PostThreadMessageA(worker, WM_USER + 2, 0, 0));
  ASSERT_TRUE(Serve([] { return GlobalDSound->Thread() == nullptr; }, "the worker's end"));

  // Waking a worker that has gone touches nothing of it.
  NotifyLog log;
  TDSoundBuffer* buffer = Watched(4000, {500}, log);
  buffer->Stop();
  EXPECT_EQ(GlobalDSound->Buffers, (std::vector<TDSoundBuffer*>{buffer}));
}

}  // namespace

}  // namespace soundparts
