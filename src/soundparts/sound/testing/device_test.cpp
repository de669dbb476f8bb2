/*
 * Builds and tears down a sound device with a real notification worker for each test, and lets the
 * test decide when the worker's steps run. A step waits until the test's thread serves it, so the
 * helpers can hold the worker by waiting for its hand-over count to rise without serving. They
 * read a count first, then wake the worker, then wait for a higher value. The wake hook ties the
 * two threads together through a shared lock and condition variable.
 */
#include "soundparts/sound/testing/device_test.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "soundparts/vcl/thread.h"

namespace soundparts {

namespace sound_testing {

void NotifyLog::Record(TObject* sender) {
  const auto* buffer = dynamic_cast<const TDSoundBuffer*>(sender);
  calls.push_back({sender, buffer != nullptr ? buffer->NotifyIndex : -1});
  // This comes last because the action may free the sender; its NotifyIndex has been read by then.
  if (then) then(sender);
}

std::vector<std::int32_t> NotifyLog::Indexes() const {
  std::vector<std::int32_t> indexes;
  for (const Call& call : calls) indexes.push_back(call.index);
  return indexes;
}

// Shared with the wake hook, which a thread may still be running while the fixture goes. The
// worker counts a hand-over before it queues the step, and the hook runs after that, so a
// waiter that tests the worker's count under this lock misses no hand-over.
struct DeviceTest::HandOverCount {
  std::mutex lock;
  std::condition_variable changed;
};

void DeviceTest::SetUp() {
  handOvers_ = std::make_shared<HandOverCount>();
  // The hook holds its own reference to the counter, so a thread still inside it keeps the lock
  // alive. It is set before any device can start a worker, so the first hand-over is already
  // announced.
  TThread::SetWakeMainThreadHook([counter = handOvers_] {
    std::lock_guard lock(counter->lock);
    counter->changed.notify_all();
  });
  output_ = dsound::ManualDevice::Install();
  boxes_ = std::make_unique<vcl_testing::MessageRecorder>();
  owner_ = std::make_unique<TComponent>(nullptr);
  format_.wFormatTag = WAVE_FORMAT_PCM;
  format_.nChannels = 2;
  format_.nSamplesPerSec = 22050;
  format_.wBitsPerSample = 16;
  // A PCM frame takes channels * bits / 8 bytes, here 2 * 16 / 8 = 4, which must agree with
  // kBytesPerFrame; one second is then 4 * 22050 = 88200 bytes.
  format_.nBlockAlign = 4;
  format_.nAvgBytesPerSec = 4 * 22050;
}

void DeviceTest::TearDown() {
  DirectSoundFinalize();
  owner_.reset();
  OnMaxEventsExceeded = TNotifyEvent{};
  // The worker ends by itself once it has seen the request; it may still need a step served.
  const bool ended = TThread::WaitForAllThreadsUntil(std::chrono::steady_clock::now() +
                                                     vcl_testing::kHangGuard);
  // An EXPECT does not leave the method, so the remaining clean-up runs even when the worker is
  // late.
  EXPECT_TRUE(ended) << "the notification worker did not end";
  DirectSoundObject.Reset();
  dsound::ManualDevice::Uninstall();
  boxes_.reset();
  TThread::SetWakeMainThreadHook(nullptr);
}

bool DeviceTest::AwaitHandOver(std::uint32_t since) {
  const TDSoundThread& worker = Worker();
  std::unique_lock lock(handOvers_->lock);
  // Waiting here blocks the main thread without serving, which is what keeps the worker held in
  // its step. The count is tested before the first sleep, so a hand-over that has already happened
  // returns at once.
  const bool handed = handOvers_->changed.wait_for(
      lock, vcl_testing::kHangGuard, [&] { return worker.StepsHandedOver() > since; });
  EXPECT_TRUE(handed) << "the worker handed no step to the main thread";
  return handed;
}

bool DeviceTest::Woke(const std::function<void()>& action) {
  TDSoundThread& worker = Worker();
  const std::uint32_t rebuilds = worker.Rebuilds();
  // The mark is read before the wake: with a mark of 4 the hand-over makes 5 and ends the wait,
  // whereas a mark read too late could already be 5 and the wait would run into the hang guard.
  const std::uint32_t mark = HandOvers();
  GlobalDSound->WakeThread();
  if (!AwaitHandOver(mark)) return false;
  // The worker is held now; whatever is still signalled came before the action.
  WaitForSingleObject(worker.WakeEvent(), 0);
  action();
  // A zero timeout polls without blocking. The worker is held and cannot take the signal first, so
  // a signal found here was set during the action.
  const bool woke = WaitForSingleObject(worker.WakeEvent(), 0) == WAIT_OBJECT_0;
  Serve([&] { return worker.Rebuilds() > rebuilds; }, "the held rebuild");
  return woke;
}

void DeviceTest::InitializeDevice() {
  ASSERT_TRUE(DirectSoundInitialize(owner_.get())) << "no DirectSound object";
  // The priority level comes first because DirectSound lets a program set the primary buffer's
  // format only at that level or above. A failed ASSERT leaves just this method, not the test that
  // called it.
  ASSERT_EQ(DirectSoundObject->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
  ASSERT_EQ(SetPrimaryBufferFormat(2, 16, 22050), DS_OK);
}

TDSoundThread& DeviceTest::Worker() const {
  TDSoundThread* thread = GlobalDSound != nullptr ? GlobalDSound->Thread() : nullptr;
  if (thread == nullptr) {
    // The method returns a reference and has nothing to return without a worker, so it records the
    // failure and ends the process.
    ADD_FAILURE() << "no notification worker";
    std::abort();
  }
  return *thread;
}

RefPtr<IDirectSoundBuffer> DeviceTest::NewBufferObject(std::uint32_t frames, DWORD flags) {
  RefPtr<IDirectSoundBuffer> object;
  if (!DirectSoundObject) {
    ADD_FAILURE() << "NewBufferObject needs the device";
    return object;
  }
  DSBUFFERDESC desc{};
  desc.dwSize = DSBUFFERDESC_SIZE;
  desc.dwFlags = flags;
  // DirectSound counts in bytes: 2205 frames become 8820 bytes, which is 100 ms at 22050 Hz.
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

TDSoundBuffer* DeviceTest::NewNotifyingBuffer(std::uint32_t frames,
                                              const std::vector<DWORD>& positions,
                                              NotifyLog& log) {
  TDSoundBuffer* buffer = NewBuffer(frames);
  for (DWORD position : positions) {
    // The stop position is a marker and not an offset, so it must not be scaled; frame 100 becomes
    // byte 400.
    buffer->AddNotification(position == DSBPN_OFFSETSTOP ? position : Frames(position));
  }
  buffer->SetOnNotify(log.Handler());
  return buffer;
}

bool DeviceTest::Watches(const TDSoundBuffer& buffer) const {
  // The list also holds the worker itself at index 0, which never equals a buffer. No lock is
  // needed, since the list is written only in the main thread, where tests run.
  for (const TObject* owner : Worker().WaitOwners) {
    if (owner == &buffer) return true;
  }
  return false;
}

bool DeviceTest::WakeAndServeRebuild() {
  const std::uint32_t before = Worker().Rebuilds();
  GlobalDSound->WakeThread();
  return Serve([&] { return Worker().Rebuilds() > before; }, "a rebuild of the wait list");
}

}  // namespace sound_testing

}  // namespace soundparts
