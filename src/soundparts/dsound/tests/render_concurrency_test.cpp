// The render while other threads allocate in the event layer and change another buffer: the
// same samples and the same signals, in the same order, as when nothing else runs. Meant for
// the ThreadSanitizer build as much as for the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

using RenderConcurrencyTest = ManualFixture;

constexpr int kRenders = 150;
constexpr std::uint32_t kFramesPerRender = 256;

struct Recorded {
  std::vector<HANDLE> signalled;
  std::vector<std::uint8_t> output;
};

// Waits on `events` and on its queue until WM_QUIT, as the notification worker does.
class Waiter {
 public:
  explicit Waiter(std::vector<HANDLE> events) : events_(std::move(events)) {
    thread_ = std::thread([this] {
      id_.store(GetCurrentThreadId());
      const auto count = static_cast<DWORD>(events_.size());
      for (;;) {
        const DWORD woke =
            MsgWaitForMultipleObjects(count, events_.data(), FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_FAILED) return;
        MSG msg{};
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
          if (msg.message == WM_QUIT) return;
        }
      }
    });
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~Waiter() {
    while (PostThreadMessageA(id_.load(), WM_QUIT, 0, 0) == FALSE) std::this_thread::yield();
    thread_.join();
  }
  DWORD Id() const { return id_.load(); }

 private:
  std::vector<HANDLE> events_;
  std::atomic<DWORD> id_{0};
  std::thread thread_;
};

TEST_F(RenderConcurrencyTest, SignalsAndSamplesMatchAQuietRunWhileOtherThreadsAllocate) {
  // Three looping buffers at different rates, with positions close together.
  struct Source {
    DWORD rate;
    DWORD bytes;
    DWORD step;
  };
  const Source sources[] = {{22050, 4000, 200}, {11025, 2400, 300}, {44100, 8000, 500}};
  std::vector<RefPtr<IDirectSoundBuffer>> buffers;
  std::vector<HANDLE> watched;
  for (const Source& s : sources) {
    auto buffer = MakeBuffer(Pcm(s.rate, 2, 16), s.bytes, DSBCAPS_CTRLPOSITIONNOTIFY);
    std::vector<std::int16_t> samples(s.bytes / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>((i * 97 + s.rate) % 16000 - 8000);
    }
    Fill(buffer.Get(), Bytes16(samples));
    std::vector<DSBPOSITIONNOTIFY> entries;
    for (DWORD offset = 0; offset < s.bytes; offset += s.step) {
      entries.push_back({offset, NewEvent()});
      watched.push_back(entries.back().hEventNotify);
    }
    ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(
                  static_cast<DWORD>(entries.size()), entries.data()),
              DS_OK);
    buffers.push_back(buffer);
  }
  // A silent buffer that another thread plays, moves and stops meanwhile: silence changes no
  // sample, and its own signals are checked apart.
  auto controlled = MakeBuffer(Pcm(22050, 2, 16), 800, DSBCAPS_CTRLPOSITIONNOTIFY);
  Fill(controlled.Get(), std::vector<std::uint8_t>(800, 0));
  const HANDLE controlledAt = NewEvent();
  const HANDLE controlledStop = NewEvent();
  const DSBPOSITIONNOTIFY controlEntries[] = {
      {0, controlledAt}, {400, controlledAt}, {DSBPN_OFFSETSTOP, controlledStop}};
  ASSERT_EQ(NotifyOf(controlled.Get())->SetNotificationPositions(3, controlEntries), DS_OK);
  watched.push_back(controlledStop);

  const auto run = [&](bool busy) {
    for (auto& buffer : buffers) {
      buffer->Stop();
      buffer->SetCurrentPosition(0);
    }
    device->TakeSignalled();
    for (auto& buffer : buffers) buffer->Play(0, 0, DSBPLAY_LOOPING);

    Recorded recorded;
    std::atomic<bool> rendering{true};
    std::thread audio([&] {
      for (int i = 0; i < kRenders; ++i) {
        const auto out = device->Render(kFramesPerRender);
        recorded.output.insert(recorded.output.end(), out.begin(), out.end());
      }
      rendering = false;
    });
    int cycles = 0;
    if (busy) {
      Waiter waiter(watched);
      const DWORD waiterId = waiter.Id();
      std::thread churn([&] {
        while (rendering) {
          const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
          PostThreadMessageA(waiterId, WM_USER, event, 0);
          CloseHandle(event);
        }
      });
      while (rendering) {
        controlled->Play(0, 0, DSBPLAY_LOOPING);
        controlled->SetCurrentPosition(200);
        controlled->Stop();
        ++cycles;
      }
      churn.join();
    }
    audio.join();

    std::vector<HANDLE> ofControlled;
    for (HANDLE h : device->TakeSignalled()) {
      if (h == controlledAt || h == controlledStop) {
        ofControlled.push_back(h);
      } else {
        recorded.signalled.push_back(h);
      }
    }
    // Each Stop signals its stop event before it returns, after what that play passed.
    EXPECT_EQ(std::count(ofControlled.begin(), ofControlled.end(), controlledStop), cycles);
    if (cycles > 0) {
      EXPECT_EQ(ofControlled.back(), controlledStop);
    }
    return recorded;
  };

  const Recorded quiet = run(false);
  const Recorded busy = run(true);
  EXPECT_GT(quiet.signalled.size(), 100u);
  EXPECT_EQ(busy.signalled, quiet.signalled);
  EXPECT_TRUE(busy.output == quiet.output) << "the samples differ";
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
