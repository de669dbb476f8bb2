// AddNotification, DeleteNotification, ClearNotification and UpdateNotificationPositions
// against a recording fake of the buffer object, so that the exact DirectSound calls, their
// order and the boxes shown can be checked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/testing/message_recorder.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"
#include "soundparts/sound/results.h"

namespace soundparts {

namespace {

using sound_testing::FakeSoundBuffer;
using Calls = std::vector<std::string>;

// Runs the component without an owner and without creating a device, so the checks cover the calls
// it makes on the fake and the boxes it shows.
class NotificationCallsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so both the component and the fake exist by now.
  // The fake starts with the one reference taken here.
  NotificationCallsTest() { buffer->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&fake); }

  // As the component would see a buffer it played (the fake reports what Play set).
  void StartPlaying(DWORD flags) {
    buffer->Play(flags);
    // Drops the Play just made, so that a test sees only what its own operation calls.
    fake.ClearCalls();
  }

  std::vector<DWORD> Offsets() const {
    std::vector<DWORD> offsets;
    for (const auto& entry : buffer->Notifications) offsets.push_back(entry->dwOffset);
    return offsets;
  }

  vcl_testing::MessageRecorder boxes;
  FakeSoundBuffer fake;  // outlives the component
  std::unique_ptr<TDSoundBuffer> buffer = std::make_unique<TDSoundBuffer>(nullptr);
};

TEST_F(NotificationCallsTest, EveryOperationNeedsABufferObject) {
  // Removes the object the constructor set, so each operation must raise before it touches the
  // list or DirectSound.
  buffer->BufferObject = nullptr;
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"TDSoundBuffer.AddNotification: BufferObject = nil", [&] { buffer->AddNotification(0); }},
      // Before the index is looked at, even an index that would do nothing.
      {"TDSoundBuffer.DeleteNotification: BufferObject = nil",
       [&] { buffer->DeleteNotification(-1); }},
      {"TDSoundBuffer.ClearNotification: BufferObject = nil", [&] { buffer->ClearNotification(); }},
  };
  for (const auto& [message, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << "no exception for " << message;
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), message);
    }
  }
  EXPECT_TRUE(buffer->Notifications.empty());
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(NotificationCallsTest, EntriesAreNumberedInOrderAndMoveDownOnDelete) {
  EXPECT_EQ(buffer->AddNotification(100), 0);
  EXPECT_EQ(buffer->AddNotification(200), 1);
  EXPECT_EQ(buffer->AddNotification(DSBPN_OFFSETSTOP), 2);
  // The notify interface is asked for once and then kept. Each add sends the whole list again,
  // hence the counts 1, 2, 3. The buffer is not playing, so there is no status query, stop or
  // restart.
  EXPECT_EQ(fake.Calls(), (Calls{"QueryInterface(notify)", "SetNotificationPositions(1)",
                                 "SetNotificationPositions(2)", "SetNotificationPositions(3)"}));
  ASSERT_EQ(fake.Positions().size(), 3u);
  EXPECT_EQ(fake.Positions()[2].dwOffset, DSBPN_OFFSETSTOP);
  EXPECT_EQ(fake.Positions()[1].hEventNotify, buffer->Notifications[1]->hEventNotify);

  // Read before the delete, which destroys the entry that holds it.
  const HANDLE deleted = buffer->Notifications[0]->hEventNotify;
  buffer->DeleteNotification(0);
  EXPECT_EQ(Offsets(), (std::vector<DWORD>{200, DSBPN_OFFSETSTOP}));
  EXPECT_EQ(fake.Positions().size(), 2u);
  EXPECT_EQ(CloseHandle(deleted), FALSE) << "the deleted entry's event is closed";
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(NotificationCallsTest, DeleteOutsideTheListDoesNothing) {
  buffer->AddNotification(100);
  fake.ClearCalls();
  // With one entry only index 0 is valid: -1 lies before the list, 1 is just past its end, and 7
  // is well beyond it.
  for (std::int32_t index : {-1, 1, 7}) buffer->DeleteNotification(index);
  EXPECT_EQ(Offsets(), (std::vector<DWORD>{100}));
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(NotificationCallsTest, ClearAppliesEachShorterListDownToNone) {
  struct Target : TObject {
    void Handle(TObject*) {}
  } target;
  const TNotifyEvent handler = TNotifyEvent::Of<&Target::Handle>(&target);
  buffer->SetOnNotify(handler);
  for (DWORD offset : {10u, 20u, 30u}) buffer->AddNotification(offset);
  fake.ClearCalls();

  // Three entries go one at a time, so DirectSound is given lists of 2, 1 and 0 entries in turn.
  buffer->ClearNotification();
  // The last call passes no array (the fake refuses one with a count of 0).
  EXPECT_EQ(fake.Calls(), (Calls{"SetNotificationPositions(2)", "SetNotificationPositions(1)",
                                 "SetNotificationPositions(0)"}));
  EXPECT_TRUE(fake.Positions().empty());
  EXPECT_TRUE(buffer->Notifications.empty());
  // Clearing removes positions only; the handler stays assigned.
  EXPECT_TRUE(buffer->OnNotify() == handler);
  EXPECT_TRUE(boxes.Boxes().empty());

  fake.ClearCalls();
  buffer->ClearNotification();
  EXPECT_TRUE(fake.Calls().empty()) << "an empty list makes no DirectSound call";
  EXPECT_TRUE(buffer->OnNotify() == handler);
}

// The status is read before the stop, because stopping clears the looping flag that decides how to
// start again. Positions are changed between Stop and Play, since DirectSound does not accept them
// on a playing buffer.
TEST_F(NotificationCallsTest, ChangeWhilePlayingRestartsWithTheLoopingStateItHad) {
  struct Case {
    const char* name;
    DWORD playFlags;
    bool stoppedByItself;
    Calls expected;
  };
  const std::vector<Case> cases = {
      {"looping", DSBPLAY_LOOPING, false,
       {"GetStatus", "Stop", "SetNotificationPositions(1)", "Play(looping)"}},
      {"played once", 0, false, {"GetStatus", "Stop", "SetNotificationPositions(1)", "Play(once)"}},
      // Playing is still true, the status says stopped: started again, without looping.
      {"ended by itself", DSBPLAY_LOOPING, true,
       {"GetStatus", "Stop", "SetNotificationPositions(1)", "Play(once)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSoundBuffer object;
    auto component = std::make_unique<TDSoundBuffer>(nullptr);
    component->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&object);
    component->Play(c.playFlags);
    // Imitates a sound that ran out: the fake reports stopped while the component, which has not
    // been told, still has Playing true.
    if (c.stoppedByItself) object.status = 0;
    object.ClearCalls();

    EXPECT_EQ(component->AddNotification(100), 0);
    // The first add also has to fetch the notify interface, and does so before it looks at the
    // status.
    Calls withQuery{"QueryInterface(notify)"};
    withQuery.insert(withQuery.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(object.Calls(), withQuery);
    EXPECT_TRUE(component->Playing());
    object.ClearCalls();

    // The delete stops and restarts the same way (the add's restart set the status again).
    component->DeleteNotification(0);
    Calls afterDelete = c.expected;
    // Entry 2 is the SetNotificationPositions call in every row; only its count differs, as the
    // delete leaves no entries. The interface is already held, so no query comes first.
    afterDelete[2] = "SetNotificationPositions(0)";
    EXPECT_EQ(object.Calls(), afterDelete);
    EXPECT_TRUE(component->Playing());
  }
}

// A refusal by DirectSound is reported but not undone: the entry stays, its index is returned and
// the sound goes on.
TEST_F(NotificationCallsTest, RejectedPositionStaysInTheListAndIsReported) {
  const HRESULT refused = DSERR_INVALIDPARAM;
  fake.positionsResult = refused;
  StartPlaying(DSBPLAY_LOOPING);

  EXPECT_EQ(buffer->AddNotification(123), 0);
  EXPECT_EQ(Offsets(), (std::vector<DWORD>{123}));
  EXPECT_EQ(boxes.Messages(),
            (Calls{"SetNotificationPositions: " + DirectSoundErrorText(refused)}));
  EXPECT_EQ(fake.Calls().back(), "Play(looping)") << "restarted all the same";
  EXPECT_TRUE(buffer->Playing());

  boxes.Clear();
  // The second add sends both entries and is refused again, which must give one new box, not one
  // for each entry.
  EXPECT_EQ(buffer->AddNotification(456), 1);
  EXPECT_EQ(Offsets(), (std::vector<DWORD>{123, 456}));
  EXPECT_EQ(boxes.Messages().size(), 1u);
}

TEST_F(NotificationCallsTest, MissingNotifyInterfaceShowsItsTextAndChangesNothing) {
  fake.queryResult = E_NOINTERFACE;
  StartPlaying(DSBPLAY_LOOPING);

  EXPECT_EQ(buffer->AddNotification(100), -1);
  EXPECT_TRUE(buffer->Notifications.empty());
  // The interface is asked for before the status and the stop, so a failure here leaves the sound
  // playing undisturbed.
  EXPECT_EQ(fake.Calls(), (Calls{"QueryInterface(notify)"}));
  EXPECT_EQ(boxes.Messages(), (Calls{DirectSoundErrorText(E_NOINTERFACE)}));
  EXPECT_TRUE(buffer->Playing());
  EXPECT_FALSE(buffer->NotifyObject);
}

TEST_F(NotificationCallsTest, NotifyObjectFollowsTheCurrentBufferObject) {
  buffer->AddNotification(100);
  EXPECT_EQ(fake.References(), 2u) << "the buffer object and its notify interface";

  FakeSoundBuffer replacement;
  buffer->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&replacement);
  // The list belongs to the component, not to the buffer object, so the entry for 100 is still
  // there and the new one gets index 1.
  EXPECT_EQ(buffer->AddNotification(200), 1);
  EXPECT_EQ(replacement.Calls(), (Calls{"QueryInterface(notify)", "SetNotificationPositions(2)"}));
  EXPECT_EQ(replacement.Positions().size(), 2u) << "the whole list reaches the buffer that plays";
  // Replacing BufferObject gave back one reference; the other, held through the notify interface,
  // had to go when the add fetched a new one.
  EXPECT_EQ(fake.References(), 0u) << "the old notify interface is let go";
  EXPECT_EQ(fake.Positions().size(), 1u);

  // A replacement without the interface: its text in a box, nothing applied.
  FakeSoundBuffer withoutNotify;
  withoutNotify.queryResult = E_NOINTERFACE;
  buffer->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&withoutNotify);
  EXPECT_EQ(buffer->AddNotification(300), -1);
  EXPECT_EQ(boxes.Messages(), (Calls{DirectSoundErrorText(E_NOINTERFACE)}));
  // The position 300 was not kept, so the two earlier entries remain.
  EXPECT_EQ(buffer->Notifications.size(), 2u);
  EXPECT_EQ(replacement.References(), 0u);

  // Clearing still empties the list, and tells the failure once.
  boxes.Clear();
  buffer->ClearNotification();
  EXPECT_TRUE(buffer->Notifications.empty());
  // Two entries are removed but one box is shown, so the failure is not repeated for each of them.
  EXPECT_EQ(boxes.Messages(), (Calls{DirectSoundErrorText(E_NOINTERFACE)}));
  // The local fakes are destroyed at the end of this test, before the fixture's component. Letting
  // go here keeps the component from releasing an object that no longer exists.
  buffer->BufferObject = nullptr;
}

TEST_F(NotificationCallsTest, InternalStopLeavesNoStaleStopSignal) {
  buffer->AddNotification(DSBPN_OFFSETSTOP);
  buffer->AddNotification(100);
  // Both handles are noted before the change, to tell afterwards which event was replaced and
  // which was kept.
  const HANDLE stopEvent = buffer->Notifications[0]->hEventNotify;
  const HANDLE offsetEvent = buffer->Notifications[1]->hEventNotify;
  StartPlaying(0);

  buffer->AddNotification(200);  // stops internally, which signals the stop entry
  const HANDLE renewed = buffer->Notifications[0]->hEventNotify;
  EXPECT_NE(renewed, stopEvent);
  EXPECT_EQ(CloseHandle(stopEvent), FALSE) << "the signalled event is gone";
  // A wait of 0 ms only asks for the state: a timeout means the new event is unsignalled, so the
  // internal stop cannot pass for the end of the sound.
  EXPECT_EQ(WaitForSingleObject(renewed, 0), WAIT_TIMEOUT);
  EXPECT_EQ(buffer->Notifications[1]->hEventNotify, offsetEvent) << "offset entries keep theirs";
  EXPECT_EQ(fake.Positions()[0].hEventNotify, renewed) << "DirectSound knows the new event";
  EXPECT_TRUE(buffer->Playing());
}

TEST_F(NotificationCallsTest, BoxComesAfterTheRestartAndMayFreeTheComponent) {
  fake.positionsResult = DSERR_INVALIDPARAM;
  StartPlaying(DSBPLAY_LOOPING);
  bool sawRestart = false;
  boxes.WhileOpen([&](const vcl_testing::Box&) {
    // Read before the reset, as the component is gone afterwards. Playing again at this point
    // shows that the restart came before the box.
    sawRestart = buffer->Playing() && fake.Calls().back() == "Play(looping)";
    buffer.reset();  // a notification dispatched in the box's loop frees the component
  });
  // The call is still running when its component is freed inside the box, so after the box it may
  // not touch any member, yet it must return the new index.
  EXPECT_EQ(buffer->AddNotification(100), 0);
  EXPECT_TRUE(sawRestart);
  EXPECT_EQ(buffer, nullptr);
  // Freeing the component from within the box still gives back both the buffer object and its
  // notify interface.
  EXPECT_EQ(fake.References(), 0u);
}

}  // namespace

}  // namespace soundparts
