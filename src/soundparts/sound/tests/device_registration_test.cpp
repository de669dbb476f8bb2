// TDSound: the one device, its globals, and the buffers it keeps in Buffers and destroys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/testing/device_test.h"
#include "soundparts/sound/testing/fake_sound_buffer.h"

namespace soundparts {

namespace {

using Buffers = std::vector<TDSoundBuffer*>;

// A buffer that tells when it is destroyed.
class TrackedBuffer final : public TDSoundBuffer {
 public:
  // Gives the subclass a class record of its own, with TDSoundBuffer as the parent, to pass to the
  // base constructor.
  static const TComponentClass& StaticClass() {
    return ComponentClassRecord<TrackedBuffer, TDSoundBuffer>("TrackedBuffer");
  }
  TrackedBuffer(TComponent* owner, std::string name, std::vector<std::string>& destroyed)
      : TDSoundBuffer(owner, StaticClass()), name_(std::move(name)), destroyed_(destroyed) {}
  // A derived destructor's body runs before the base destructor, so the name is noted before the
  // base part is torn down.
  ~TrackedBuffer() override { destroyed_.push_back(name_); }

 private:
  std::string name_;
  // Refers to the test's own vector, which must outlive the buffer because the destructor still
  // writes to it.
  std::vector<std::string>& destroyed_;
};

class DeviceRegistrationTest : public sound_testing::DeviceTest {};

TEST_F(DeviceRegistrationTest, KeepsTheBuffersThatJoinItsOwnerAfterIt) {
  // Joins the owner before the device exists, so the device does not list it.
  auto* before = new TDSoundBuffer(Owner());
  TComponent otherOwner(nullptr);
  InitializeDevice();
  auto* first = new TDSoundBuffer(Owner());
  new TDSoundBuffer(&otherOwner);
  auto unowned = std::make_unique<TDSoundBuffer>(nullptr);
  auto* plain = new TComponent(Owner());
  auto* stream = new TDSoundStreamBuffer(Owner());
  // Both listed buffers came after the device and share its owner. The others fail one condition
  // each: too early, another owner, no owner, or not a sound buffer.
  EXPECT_EQ(GlobalDSound->Buffers, (Buffers{first, stream}));

  delete first;
  EXPECT_EQ(GlobalDSound->Buffers, (Buffers{stream}));
  delete before;  // never listed: nothing changes
  delete plain;
  unowned.reset();
  EXPECT_EQ(GlobalDSound->Buffers, (Buffers{stream}));

  // Counted after the deletes, so the difference below comes from DirectSoundFinalize alone.
  const std::size_t owned = Owner()->ComponentCount();
  DirectSoundFinalize();
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_EQ(Owner()->ComponentCount(), owned - 2) << "the device and its stream buffer";
  EXPECT_EQ(otherOwner.ComponentCount(), 1u) << "a buffer of another owner survives";
}

TEST_F(DeviceRegistrationTest, DestroysItsBuffersLastFirstAndThenReleasesTheObject) {
  InitializeDevice();
  std::vector<std::string> destroyed;
  // Declared before the buffers are made and kept to the end of the test, so calls and references
  // can be read after the buffers are destroyed.
  sound_testing::FakeSoundBuffer objects[3];
  std::vector<HANDLE> events;
  for (int i = 0; i < 3; ++i) {
    auto* buffer = new TrackedBuffer(Owner(), std::string(1, static_cast<char>('A' + i)), destroyed);
    buffer->BufferObject = RefPtr<IDirectSoundBuffer>::Share(&objects[i]);
    buffer->AddNotification(DSBPN_OFFSETSTOP);
    buffer->Play(0);
    // Saved while the entry exists; the handle is tried again once the buffer is gone.
    events.push_back(buffer->Notifications[0]->hEventNotify);
  }

  DirectSoundFinalize();
  // The buffers were made as A, B, C, so the reverse order shows that destruction starts from the
  // end.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_FALSE(DirectSoundObject);
  EXPECT_EQ(GlobalDSound, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i].Calls().back(), "Stop") << "stopped before it was released";
    EXPECT_EQ(objects[i].References(), 0u);
    EXPECT_EQ(CloseHandle(events[i]), FALSE) << "its events are closed";
  }

  DirectSoundFinalize();  // a second call does nothing
  EXPECT_EQ(GlobalDSound, nullptr);
}

// The refusal must undo the failed construction completely: globals, owners' component counts and
// the first device's list stay as they were.
TEST_F(DeviceRegistrationTest, ASecondDeviceAnywhereIsRefusedAndLeavesNothing) {
  InitializeDevice();
  TDSound* first = GlobalDSound;
  IDirectSound* object = DirectSoundObject.Get();
  auto* listed = new TDSoundBuffer(Owner());
  TComponent otherOwner(nullptr);
  const std::size_t owned = Owner()->ComponentCount();

  // The same owner, another owner and no owner at all: the limit is one device per program, not
  // one per owner.
  for (TComponent* owner : {Owner(), &otherOwner, static_cast<TComponent*>(nullptr)}) {
    try {
      DirectSoundInitialize(owner);
      ADD_FAILURE() << "a second device was created";
    } catch (const Exception& error) {
      // The message is compared byte for byte, with the umlaut as the single byte F6. The escape
      // ends there because the g after it is no hex digit.
      EXPECT_EQ(error.Message(), "Nur eine DSound-Komponente m\xF6glich!");
    }
    EXPECT_EQ(GlobalDSound, first);
    EXPECT_EQ(DirectSoundObject.Get(), object);
    EXPECT_EQ(Owner()->ComponentCount(), owned);
    EXPECT_EQ(otherOwner.ComponentCount(), 0u);
  }

  // The first one goes on working: it registers buffers and its worker answers.
  auto* later = new TDSoundBuffer(Owner());
  EXPECT_EQ(first->Buffers, (Buffers{listed, later}));
  EXPECT_TRUE(WakeAndServeRebuild());
}

// Registration goes through the common owner, so a device without one lists neither an owned
// buffer nor one that also has no owner.
TEST_F(DeviceRegistrationTest, ADeviceWithoutOwnerRegistersNothing) {
  auto device = std::make_unique<TDSound>(nullptr);
  auto* owned = new TDSoundBuffer(Owner());
  auto unowned = std::make_unique<TDSoundBuffer>(nullptr);
  EXPECT_TRUE(device->Buffers.empty());
  device.reset();
  // The device never joined this owner, and its destruction leaves the buffer alone.
  EXPECT_EQ(Owner()->ComponentCount(), 1u);
  EXPECT_EQ(Owner()->Components(0), owned);
}

// The return value reports the failure, yet the device component exists. That is why
// SetPrimaryBufferFormat returns an error code here, whereas without any device it raises an
// exception.
TEST_F(DeviceRegistrationTest, AFailedCreateStillSetsTheDevice) {
  Output().SetFailCreate(true);
  EXPECT_FALSE(DirectSoundInitialize(Owner()));
  ASSERT_NE(GlobalDSound, nullptr);
  EXPECT_FALSE(DirectSoundObject);
  EXPECT_EQ(SetPrimaryBufferFormat(2, 16, 22050), DSERR_UNINITIALIZED);
}

TEST_F(DeviceRegistrationTest, PrimaryFormatNeedsTheDeviceAndSetsTheOutput) {
  try {
    SetPrimaryBufferFormat(2, 16, 22050);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Use DirectSoundInitialize first");
  }

  ASSERT_TRUE(DirectSoundInitialize(Owner()));
  // DirectSound lets a program set the primary buffer's format only at priority level or above.
  ASSERT_EQ(DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  struct Case {
    std::uint16_t channels, bits;
    std::int32_t rate;
    WORD blockAlign;
    DWORD bytesPerSecond;
  };
  // Block align is channels * bits / 8: 2 * 16 / 8 = 4 bytes, so 4 * 22050 = 88200 a second; 8-bit
  // mono has 1 byte a frame, so 11025.
  for (const Case& c : {Case{2, 16, 22050, 4, 4 * 22050}, Case{1, 8, 11025, 1, 11025}}) {
    EXPECT_EQ(SetPrimaryBufferFormat(c.channels, c.bits, c.rate), DS_OK);
    const WAVEFORMATEX format = Output().OutputFormat();
    EXPECT_EQ(format.nChannels, c.channels);
    EXPECT_EQ(format.wBitsPerSample, c.bits);
    EXPECT_EQ(format.nSamplesPerSec, static_cast<DWORD>(c.rate));
    EXPECT_EQ(format.nBlockAlign, c.blockAlign);
    EXPECT_EQ(format.nAvgBytesPerSec, c.bytesPerSecond);
  }
}

TEST_F(DeviceRegistrationTest, AnOwnerDestroyedFirstLeavesNoDanglingBuffer) {
  // Separate from the fixture's owner, so that the test decides when it is destroyed.
  auto owner = std::make_unique<TComponent>(nullptr);
  ASSERT_TRUE(DirectSoundInitialize(owner.get()));
  NewBuffer(1000, owner.get());
  NewBuffer(1000, owner.get());
  // Without DirectSoundFinalize the owner destroys the buffers, then the device, unannounced.
  owner.reset();
  // The device clears both globals from its own destruction, without help from
  // DirectSoundFinalize.
  EXPECT_EQ(GlobalDSound, nullptr);
  EXPECT_FALSE(DirectSoundObject);
}

TEST_F(DeviceRegistrationTest, ProgramEndReleasesTheObjectAndEndsTheWorker) {
  InitializeDevice();
  // The device outlived everything (no DirectSoundFinalize): its worker must still end.
  DirectSoundShutdown();
  EXPECT_FALSE(DirectSoundObject);
  // Shutdown leaves the component itself in place, so GlobalDSound can still be used here; only
  // the thread and the DirectSound object are gone.
  EXPECT_EQ(GlobalDSound->Thread(), nullptr);
  GlobalDSound->WakeThread();  // harmless once the worker is gone
}

}  // namespace

}  // namespace soundparts
