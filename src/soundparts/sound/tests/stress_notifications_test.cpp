// Many buffers created, played, given positions, cleared and destroyed while a second thread
// renders (and so signals their events) and the real worker dispatches them. Meant for the
// sanitizer builds: the worker must never wait on a closed event nor dispatch to a destroyed
// buffer, and every dispatch must name a live buffer and one of its current entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/testing/device_test.h"

namespace soundparts {

namespace {

using sound_testing::Frames;

class StressTest : public sound_testing::DeviceTest {};

struct Checker : TObject {
  void Notify(TObject* sender) {
    auto* buffer = static_cast<TDSoundBuffer*>(sender);
    ++dispatched;
    if (live.count(buffer) == 0) {
      ++strangers;
      return;
    }
    if (buffer->NotifyIndex < 0 ||
        static_cast<std::size_t>(buffer->NotifyIndex) >= buffer->Notifications.size()) {
      ++badIndexes;
    }
    // Some handlers free their sender, as the demo's duplicated sounds do.
    if ((dispatched % 7) == 0) {
      live.erase(buffer);
      delete buffer;
    }
  }
  std::set<TDSoundBuffer*> live;
  std::uint64_t dispatched = 0;
  std::uint64_t strangers = 0;
  std::uint64_t badIndexes = 0;
};

TEST_F(StressTest, BuffersComeAndGoWhileTheirEventsFire) {
  InitializeDevice();
  Checker checker;
  const TNotifyEvent handler = TNotifyEvent::Of<&Checker::Notify>(&checker);

  // The audio thread's part: render in small periods until told to stop.
  std::atomic<bool> rendering{true};
  std::thread audio([&] {
    while (rendering.load(std::memory_order_acquire)) {
      Render(64);
      std::this_thread::yield();  // let the main thread at the mixer between periods
    }
  });

  std::mt19937 random(12345);
  auto pick = [&](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
  constexpr std::size_t kMostLive = 24;
  for (int round = 0; round < 5000; ++round) {
    switch (checker.live.size() < kMostLive ? pick(6) : 5) {
      case 0:
      case 1: {  // a new buffer with a few positions, played
        TDSoundBuffer* buffer = NewBuffer(256 + pick(1024));
        const std::uint32_t positions = 1 + pick(4);
        for (std::uint32_t i = 0; i < positions; ++i) {
          buffer->AddNotification(pick(4) == 0 ? DSBPN_OFFSETSTOP : Frames(pick(256)));
        }
        buffer->SetOnNotify(handler);
        buffer->Play(pick(2) == 0 ? DSBPLAY_LOOPING : 0);
        checker.live.insert(buffer);
        break;
      }
      default: {
        if (checker.live.empty()) break;
        auto at = checker.live.begin();
        std::advance(at, pick(static_cast<std::uint32_t>(checker.live.size())));
        TDSoundBuffer* buffer = *at;
        switch (pick(5)) {
          case 0:
            checker.live.erase(at);
            delete buffer;
            break;
          case 1:
            buffer->ClearNotification();
            break;
          case 2:
            buffer->DeleteNotification(static_cast<std::int32_t>(pick(3)));
            break;
          case 3:
            buffer->Stop();
            break;
          default:
            buffer->AddNotification(Frames(pick(256)));
            buffer->Play(DSBPLAY_LOOPING);
            break;
        }
      }
    }
    vcl_testing::ServePending();
  }
  rendering.store(false, std::memory_order_release);
  audio.join();

  EXPECT_GT(checker.dispatched, 0u);
  EXPECT_EQ(checker.strangers, 0u) << "a dispatch to a buffer that was gone";
  EXPECT_EQ(checker.badIndexes, 0u) << "a NotifyIndex outside the buffer's entries";
  EXPECT_TRUE(Boxes().Boxes().empty());
  EXPECT_TRUE(WakeAndServeRebuild());
}

}  // namespace

}  // namespace soundparts
