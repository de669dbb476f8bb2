// The core of TDSoundBuffer: its state after construction, its destruction, and the two
// operations that wake the worker (SetPlaying and the assignment of OnNotify).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"

namespace soundparts {

namespace {

struct Target : TObject {
  void First(TObject*) {}
  void Second(TObject*) {}
};

// Puts an entry straight into the list, because AddNotification raises when there is no
// BufferObject. The event is auto-reset and starts unsignalled; the buffer's list owns the entry
// from here on.
void AddEntry(TDSoundBuffer& buffer, DWORD offset) {
  auto entry = std::make_unique<DSBPOSITIONNOTIFY>();
  entry->dwOffset = offset;
  entry->hEventNotify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  buffer.Notifications.push_back(std::move(entry));
}

class BufferCoreTest : public sound_testing::DeviceTest {
 protected:
  Target target;
  // Two methods of one target, so that comparing OnNotify() with first also tells it apart from
  // second.
  const TNotifyEvent first = TNotifyEvent::Of<&Target::First>(&target);
  const TNotifyEvent second = TNotifyEvent::Of<&Target::Second>(&target);
};

TEST_F(BufferCoreTest, StartsEmpty) {
  TDSoundBuffer buffer(nullptr);
  EXPECT_FALSE(buffer.Playing());
  EXPECT_FALSE(buffer.StopPending());
  EXPECT_EQ(buffer.NotifyIndex, 0);
  EXPECT_FALSE(buffer.OnNotify());
  EXPECT_FALSE(buffer.OnRestore);
  EXPECT_TRUE(buffer.Notifications.empty());
  EXPECT_FALSE(buffer.BufferObject);
  EXPECT_FALSE(buffer.NotifyObject);
  EXPECT_EQ(buffer.Wave.Stream, nullptr);
  EXPECT_EQ(buffer.Wave.DataSize, 0);
}

TEST_F(BufferCoreTest, DestructionStopsAndReleasesTheObjectAndClosesEveryEvent) {
  // Declared outside the inner block so that it is still there to be asked after the buffer has
  // gone.
  sound_testing::FakeSoundBuffer object;
  std::vector<HANDLE> events;
  {
    TDSoundBuffer buffer(nullptr);
    buffer.BufferObject = RefPtr<IDirectSoundBuffer>::Share(&object);
    buffer.AddNotification(100);
    buffer.AddNotification(DSBPN_OFFSETSTOP);
    // The handles are copied out now, since the entries that hold them are destroyed with the
    // buffer.
    for (const auto& entry : buffer.Notifications) events.push_back(entry->hEventNotify);
    buffer.Play(DSBPLAY_LOOPING);
    // Forgets the calls made so far, so that the list checked below holds just what destruction
    // does.
    object.ClearCalls();
  }
  EXPECT_EQ(object.Calls(), (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(object.References(), 0u) << "buffer object and notify interface released";
  // CloseHandle fails on a handle that is already closed, so FALSE shows that the destructor
  // closed it.
  for (HANDLE event : events) EXPECT_EQ(CloseHandle(event), FALSE);
}

TEST_F(BufferCoreTest, SetPlayingWakesTheWorkerOnEveryCallWithAHandlerOnly) {
  InitializeDevice();
  TDSoundBuffer* buffer = NewBuffer(100);
  // No handler is set yet, so changing the state in either direction has nothing to tell the
  // worker.
  EXPECT_FALSE(Woke([&] { buffer->SetPlaying(true); }));
  EXPECT_FALSE(Woke([&] { buffer->SetPlaying(false); }));
  buffer->SetOnNotify(first);
  EXPECT_TRUE(Woke([&] { buffer->SetPlaying(false); })) << "even when nothing changes";
  EXPECT_TRUE(Woke([&] { buffer->SetPlaying(true); }));
  EXPECT_TRUE(Woke([&] { buffer->SetPlaying(true); }));
}

// Each row but the first changes one condition of the waking case: not playing, no positions, or a
// handler already there.
TEST_F(BufferCoreTest, AssigningAFirstHandlerWakesOnlyAPlayingBufferWithPositions) {
  InitializeDevice();
  struct Case {
    const char* name;
    bool playing;
    bool positions;
    bool handlerBefore;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"playing, positions, no handler yet", true, true, false, true},
      {"stopped", false, true, false, false},
      {"no positions", true, false, false, false},
      {"over another handler", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDSoundBuffer* buffer = NewBuffer(100);
    if (c.positions) AddEntry(*buffer, 40);
    if (c.handlerBefore) buffer->SetOnNotify(second);
    // In the row with a handler before, SetPlaying itself wakes the worker; running it inside Woke
    // uses that wake up here.
    Woke([&] { buffer->SetPlaying(c.playing); });  // its own wake must not count below
    EXPECT_EQ(Woke([&] { buffer->SetOnNotify(first); }), c.wakes);
    EXPECT_TRUE(buffer->OnNotify() == first);
    EXPECT_FALSE(Woke([&] { buffer->SetOnNotify(TNotifyEvent{}); })) << "removing never wakes";
    // Each row gets a fresh buffer, and the old one goes before the next row starts.
    delete buffer;
  }
}

// InitializeDevice is not called here, so there is no worker to wake, and the calls must still
// store their values and return.
TEST_F(BufferCoreTest, WithoutADeviceTheOperationsOnlyStore) {
  TDSoundBuffer buffer(nullptr);
  AddEntry(buffer, 40);
  buffer.SetPlaying(true);
  buffer.SetOnNotify(first);
  buffer.SetPlaying(false);
  EXPECT_FALSE(buffer.Playing());
  EXPECT_TRUE(buffer.OnNotify() == first);
}

}  // namespace

}  // namespace soundparts
