// A GoogleTest fixture for the sound components with the manual output device, an owner
// component, recorded message boxes and the real notification worker.
//
//   class MyTest : public sound_testing::DeviceTest {};
//   TEST_F(MyTest, StopPositionReachesHandler) {
//     InitializeDevice();                          // DirectSoundInitialize(Owner()), 2/16/22050
//     sound_testing::NotifyLog log;
//     TDSoundBuffer* buffer = NewBuffer(2205);     // 100 ms, with position notification
//     buffer->AddNotification(DSBPN_OFFSETSTOP);
//     buffer->SetOnNotify(log.Handler());
//     buffer->Play(0);
//     Render(4096);                                // the mixer runs here, by hand
//     ASSERT_TRUE(Serve([&] { return log.Count() == 1; }, "the stop notification"));
//   }
//
// Serve runs the worker's synchronized steps in the test's (main) thread. TearDown ends the
// device, frees the owner and everything it still owns, and waits until the worker has ended,
// so every test starts from nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "soundparts/dsound/testing/manual_device.h"
#include "soundparts/vcl/component.h"
#include "soundparts/vcl/testing/main_thread.h"
#include "soundparts/vcl/testing/message_recorder.h"
#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_thread.h"
#include "soundparts/dsound/ref_ptr.h"

namespace soundparts {

namespace sound_testing {

// The buffers of NewBufferObject and the output are 16-bit stereo at 22050 Hz.
inline constexpr DWORD kBytesPerFrame = 4;
constexpr DWORD Frames(DWORD frames) { return frames * kBytesPerFrame; }

// Records every OnNotify call: the sender and the NotifyIndex it had at the call. An optional
// action runs after recording (it may free the sender).
class NotifyLog : public TObject {
 public:
  struct Call {
    TObject* sender;
    std::int32_t index;
    friend bool operator==(const Call&, const Call&) = default;
  };

  TNotifyEvent Handler() { return TNotifyEvent::Of<&NotifyLog::Record>(this); }
  void Record(TObject* sender);

  std::size_t Count() const { return calls.size(); }
  std::vector<std::int32_t> Indexes() const;

  std::vector<Call> calls;
  std::function<void(TObject* sender)> then;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // DirectSoundInitialize with Owner(), then as the demo: priority level and its primary
  // format. Fails the test if the device cannot be created.
  void InitializeDevice();

  TComponent* Owner() const { return owner_.get(); }
  dsound::ManualDevice& Output() const { return *output_; }
  vcl_testing::MessageRecorder& Boxes() { return *boxes_; }
  // The worker of GlobalDSound (the test fails and aborts if there is none).
  TDSoundThread& Worker() const;

  // A silent buffer object of `frames` frames in the output format (16-bit stereo 22050 Hz).
  RefPtr<IDirectSoundBuffer> NewBufferObject(
      std::uint32_t frames,
      DWORD flags = DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2);
  // A buffer component of `owner` (Owner() when null) holding NewBufferObject(frames).
  TDSoundBuffer* NewBuffer(std::uint32_t frames, TComponent* owner = nullptr);
  // NewBuffer(frames) with notification positions (frame numbers, or DSBPN_OFFSETSTOP) whose
  // OnNotify goes to `log`; not yet played.
  TDSoundBuffer* NewNotifyingBuffer(std::uint32_t frames, const std::vector<DWORD>& positions,
                                    NotifyLog& log);
  // Whether the worker's wait list holds events of `buffer`.
  bool Watches(const TDSoundBuffer& buffer) const;

  // Renders `frames` output frames by hand; this thread plays the audio thread's part.
  void Render(std::uint32_t frames) { output_->Render(frames); }

  // Serves the worker's steps until `condition` holds; false (and a test failure naming
  // `what`) when it does not come true within the hang guard.
  bool Serve(const std::function<bool()>& condition, const std::string& what) {
    return vcl_testing::ServeUntil(condition, what);
  }
  // Signals the worker's wake event and serves until it has rebuilt its wait list.
  bool WakeAndServeRebuild();

  // The steps that the worker has handed to the main thread so far. After AwaitHandOver(mark)
  // the worker has taken the signal of a further step and is held in it until the test serves
  // it, so the test can act "while a step is pending".
  std::uint32_t HandOvers() const { return Worker().StepsHandedOver(); }
  bool AwaitHandOver(std::uint32_t since);

  // Runs `action` while the worker is held in a step and tells whether it signalled the wake
  // event; serves the held step afterwards. The worker must not be held in a step already when
  // it is called: do set-up that may wake it inside Woke too.
  bool Woke(const std::function<void()>& action);

 private:
  std::shared_ptr<dsound::ManualDevice> output_;
  std::unique_ptr<vcl_testing::MessageRecorder> boxes_;
  std::unique_ptr<TComponent> owner_;
  WAVEFORMATEX format_{};
  struct HandOverCount;
  std::shared_ptr<HandOverCount> handOvers_;
};

}  // namespace sound_testing

}  // namespace soundparts
