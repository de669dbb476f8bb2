// Many buffers created, played, given positions, cleared and destroyed while a second thread
// renders (and so signals their events) and the real worker dispatches them. Meant for the
// sanitizer builds: the worker must never wait on a closed event nor dispatch to a destroyed
// buffer, and every dispatch must name a live buffer and one of its current entries. Each
// buffer's notifications must also follow the order in which the mixer signalled them.
//
// The work is fixed: a number of rounds with one period rendered in each. The audio thread
// blocks until the main thread starts a period, so it can never keep the mixer to itself, and
// the run takes about as long on two cores as on many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <semaphore>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/testing/device_test.h"

namespace soundparts {

namespace {

using sound_testing::Frames;

class StressTest : public sound_testing::DeviceTest {};

// Every event the mixer signalled, in order, with where each event was signalled.
class SignalLog {
 public:
  explicit SignalLog(dsound::ManualDevice& output) : output_(output) {}

  void Take() {
    for (HANDLE event : output_.TakeSignalled()) {
      at_[event].push_back(count_++);
    }
  }
  // The first place at or after `from` where `event` was signalled, or none.
  std::optional<std::uint64_t> FirstAtOrAfter(HANDLE event, std::uint64_t from) const {
    const auto found = at_.find(event);
    if (found == at_.end()) return std::nullopt;
    const auto place = std::lower_bound(found->second.begin(), found->second.end(), from);
    if (place == found->second.end()) return std::nullopt;
    return *place;
  }

 private:
  dsound::ManualDevice& output_;
  std::uint64_t count_ = 0;
  std::unordered_map<HANDLE, std::vector<std::uint64_t>> at_;
};

struct Checker : TObject {
  explicit Checker(SignalLog& log) : signals(log) {}

  void Notify(TObject* sender) {
    auto* buffer = static_cast<TDSoundBuffer*>(sender);
    ++dispatched;
    const auto id = ids.find(buffer);
    if (id == ids.end()) {
      ++strangers;
      return;
    }
    if (buffer->NotifyIndex < 0 ||
        static_cast<std::size_t>(buffer->NotifyIndex) >= buffer->Notifications.size()) {
      ++badIndexes;
      return;
    }
    delivered.push_back({id->second, buffer->Notifications[buffer->NotifyIndex]->hEventNotify});
    // Some handlers free their sender, as the demo's duplicated sounds do.
    if ((dispatched % 7) == 0) Free(buffer);
  }

  void Add(TDSoundBuffer* buffer) { ids[buffer] = nextId++; }
  void Free(TDSoundBuffer* buffer) {
    ids.erase(buffer);  // a new buffer may get the same address
    delete buffer;
  }

  // When the renders so far are done and so every signal of theirs is recorded (the mixer
  // signals an event before it records it, so a handler may run before the record): a
  // notification is in order when a signal of its event came after the one that the buffer's
  // previous notification stood for, and no later than these renders. Signals of one event
  // between two dispatches count once, so the earliest such signal is taken.
  void CheckDeliveries() {
    signals.Take();
    for (const auto& [id, event] : delivered) {
      std::uint64_t& from = next[id];
      if (const auto place = signals.FirstAtOrAfter(event, from)) {
        from = *place + 1;
      } else {
        ++outOfOrder;
      }
    }
    delivered.clear();
  }

  SignalLog& signals;
  std::map<TDSoundBuffer*, std::uint64_t> ids;  // the live buffers
  std::uint64_t nextId = 0;
  std::vector<std::pair<std::uint64_t, HANDLE>> delivered;  // this round's, in order
  std::map<std::uint64_t, std::uint64_t> next;  // per buffer: where its next signal may lie
  std::uint64_t dispatched = 0;
  std::uint64_t strangers = 0;
  std::uint64_t badIndexes = 0;
  std::uint64_t outOfOrder = 0;
};

// The audio thread's part: it renders one period for each one that the main thread starts,
// and blocks when it has rendered them all, so it never runs ahead of the main thread. The
// main thread works beside the renders and lets the audio thread catch up every few rounds:
// it never waits for the mixer longer than a few periods, and the work stays fixed.
class PacedAudio {
 public:
  explicit PacedAudio(std::function<void()> renderPeriod)
      : thread_([this, render = std::move(renderPeriod)] { Run(render); }) {}
  ~PacedAudio() {
    CatchUp();
    done_.store(true, std::memory_order_release);
    start_.release();
    thread_.join();
  }

  // Main thread.
  void StartPeriod() {
    ++started_;
    start_.release();
  }
  // Main thread: returns once every period started has been rendered.
  void CatchUp() {
    for (; caughtUp_ < started_; ++caughtUp_) finished_.acquire();
  }

 private:
  void Run(const std::function<void()>& render) {
    for (;;) {
      start_.acquire();
      if (done_.load(std::memory_order_acquire)) return;
      render();
      finished_.release();
    }
  }

  std::counting_semaphore<> start_{0};
  std::counting_semaphore<> finished_{0};
  std::atomic<bool> done_{false};
  std::uint64_t started_ = 0;  // main thread only
  std::uint64_t caughtUp_ = 0;
  std::thread thread_;  // last: starts once the rest is there
};

TEST_F(StressTest, BuffersComeAndGoWhileTheirEventsFire) {
  InitializeDevice();
  SignalLog signals(Output());
  Checker checker(signals);
  const TNotifyEvent handler = TNotifyEvent::Of<&Checker::Notify>(&checker);

  std::mt19937 random(12345);
  auto pick = [&](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
  // At most 60 events watched: within the worker's 62, so that no signal waits unwatched.
  constexpr std::size_t kMostLive = 15;
  constexpr std::size_t kMostPositions = 4;
  constexpr int kRounds = 5000;
  constexpr int kRoundsPerCatchUp = 4;
  // A loop lasts 128 periods at least: however late the worker is scheduled, a signal is
  // dispatched before its position comes round again (each round takes microseconds here, so a
  // loop of a few periods would pass in less time than a busy machine lets a thread wait).
  constexpr std::uint32_t kPeriodFrames = 64;
  constexpr std::uint32_t kShortestLoop = 128 * kPeriodFrames;
  {
    PacedAudio audio([this] { Render(kPeriodFrames); });
    for (int round = 0; round < kRounds; ++round) {
      audio.StartPeriod();
      switch (checker.ids.size() < kMostLive ? pick(6) : 5) {
        case 0:
        case 1: {  // a new buffer with a few positions, played
          const std::uint32_t frames = kShortestLoop + pick(kShortestLoop);
          TDSoundBuffer* buffer = NewBuffer(frames);
          const std::uint32_t positions = 1 + pick(kMostPositions);
          for (std::uint32_t i = 0; i < positions; ++i) {
            buffer->AddNotification(pick(4) == 0 ? DSBPN_OFFSETSTOP : Frames(pick(frames)));
          }
          buffer->SetOnNotify(handler);
          buffer->Play(pick(2) == 0 ? DSBPLAY_LOOPING : 0);
          checker.Add(buffer);
          break;
        }
        default: {
          if (checker.ids.empty()) break;
          auto at = checker.ids.begin();
          std::advance(at, pick(static_cast<std::uint32_t>(checker.ids.size())));
          TDSoundBuffer* buffer = at->first;
          switch (pick(5)) {
            case 0:
              checker.Free(buffer);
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
              if (buffer->Notifications.size() < kMostPositions) {
                buffer->AddNotification(Frames(pick(kShortestLoop)));
              }
              buffer->Play(DSBPLAY_LOOPING);
              break;
          }
        }
      }
      while (vcl_testing::ServePending()) {
      }
      if (round % kRoundsPerCatchUp == kRoundsPerCatchUp - 1) {
        audio.CatchUp();
        checker.CheckDeliveries();  // every signal of the renders so far is recorded now
      }
    }
  }

  // The last dispatches, with nothing rendering any more.
  EXPECT_TRUE(WakeAndServeRebuild());
  checker.CheckDeliveries();

  std::printf("%d rounds of %u frames, %llu notifications, %llu out of order\n", kRounds,
              kPeriodFrames, static_cast<unsigned long long>(checker.dispatched),
              static_cast<unsigned long long>(checker.outOfOrder));
  EXPECT_GT(checker.dispatched, 0u);
  EXPECT_EQ(checker.strangers, 0u) << "a dispatch to a buffer that was gone";
  EXPECT_EQ(checker.badIndexes, 0u) << "a NotifyIndex outside the buffer's entries";
  EXPECT_EQ(checker.outOfOrder, 0u) << "notifications of a buffer out of the order signalled";
  EXPECT_TRUE(Boxes().Boxes().empty());
}

}  // namespace

}  // namespace soundparts
