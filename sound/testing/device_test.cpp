/*
 * Test support that runs the sound components against a hand-clocked output, so a test decides
 * when audio is rendered. SetUp puts the manual device in place before InitializeDevice creates
 * the DirectSound object on it. The buffer helpers need that object, and WakeAndServeRebuild also
 * needs a live worker. TearDown takes everything apart again.
 */
#include "sound/testing/device_test.h"

#include <chrono>
#include <cstdlib>

#include "platform/vcl/thread.h"

namespace sound_testing {

void NotifyLog::Record(TObject* sender) {
  const auto* buffer = dynamic_cast<const TDSoundBuffer*>(sender);
  calls.push_back({sender, buffer != nullptr ? buffer->NotifyIndex : -1});
  // Runs after the entry is stored, so the callback already finds its own call in the log.
  if (then) then(sender);
}

std::vector<std::int32_t> NotifyLog::Indexes() const {
  std::vector<std::int32_t> indexes;
  for (const Call& call : calls) indexes.push_back(call.index);
  return indexes;
}

void DeviceTest::SetUp() {
  output_ = dsound::ManualDevice::Install();
  boxes_ = std::make_unique<vcl_testing::MessageRecorder>();
  owner_ = std::make_unique<TComponent>(nullptr);
  format_.wFormatTag = WAVE_FORMAT_PCM;
  format_.nChannels = 2;
  format_.nSamplesPerSec = 22050;
  format_.wBitsPerSample = 16;
  format_.nBlockAlign = 4;
  format_.nAvgBytesPerSec = 4 * 22050;
}

// The device object and the manual output are let go only after the wait for the worker, which may
// still use them while it ends.
void DeviceTest::TearDown() {
  DirectSoundFinalize();
  owner_.reset();
  OnMaxEventsExceeded = TNotifyEvent{};
  // The worker ends by itself once it has seen the request; it may still need a step served.
  const bool ended = TThread::WaitForAllThreadsUntil(std::chrono::steady_clock::now() +
                                                     vcl_testing::kHangGuard);
  EXPECT_TRUE(ended) << "the notification worker did not end";
  DirectSoundObject.Reset();
  dsound::ManualDevice::Uninstall();
  boxes_.reset();
}

void DeviceTest::InitializeDevice() {
  ASSERT_TRUE(DirectSoundInitialize(owner_.get())) << "no DirectSound object";
  ASSERT_EQ(SetPrimaryBufferFormat(2, 16, 22050), DS_OK);
}

// Returns a reference, so there is no value for a missing worker: it records the failure and
// aborts the whole test program.
TDSoundThread& DeviceTest::Worker() const {
  TDSoundThread* thread = GlobalDSound != nullptr ? GlobalDSound->Thread() : nullptr;
  if (thread == nullptr) {
    ADD_FAILURE() << "no notification worker";
    std::abort();
  }
  return *thread;
}

// Gives back an empty pointer after a recorded failure, so callers must expect one.
RefPtr<IDirectSoundBuffer> DeviceTest::NewBufferObject(std::uint32_t frames, DWORD flags) {
  RefPtr<IDirectSoundBuffer> object;
  if (!DirectSoundObject) {
    ADD_FAILURE() << "NewBufferObject needs the device";
    return object;
  }
  DSBUFFERDESC desc{};
  desc.dwSize = DSBUFFERDESC_SIZE;
  desc.dwFlags = flags;
  desc.dwBufferBytes = frames * kBytesPerFrame;
  desc.lpwfxFormat = &format_;
  const HRESULT created =
      DirectSoundObject->CreateSoundBuffer(&desc, object.ReleaseAndGetAddressOf(), nullptr);
  EXPECT_EQ(created, DS_OK) << "CreateSoundBuffer";
  return object;
}

TDSoundBuffer* DeviceTest::NewBuffer(std::uint32_t frames, TComponent* owner) {
  auto* buffer = new TDSoundBuffer(owner != nullptr ? owner : owner_.get());  // owned by owner
  buffer->BufferObject = NewBufferObject(frames);
  return buffer;
}

bool DeviceTest::WakeAndServeRebuild() {
  // The count is taken before the wake, so a rebuild that finishes at once still counts as new.
  const std::uint32_t before = Worker().Rebuilds();
  GlobalDSound->WakeThread();
  return Serve([&] { return Worker().Rebuilds() > before; }, "a rebuild of the wait list");
}

}  // namespace sound_testing
