// Position notifications and the cursors that their handlers read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

using NotifyTest = ManualFixture;

// A notification list together with the events a test expects from it. The list may be reordered
// freely, since events keeps offset order and so the order in which signals must come; the stop
// event is kept out of events because it belongs to no offset.
struct Positions {
  std::vector<DSBPOSITIONNOTIFY> entries;
  std::vector<HANDLE> events;  // of the offsets, in offset order
  HANDLE stop = 0;
};

// Positions at first, first + step and so on below bytes, each with an event of its own, then the
// stop position. With (4000, 80, 0) that is offsets 0 to 3920: 50 events and 51 entries. A step of
// 0 would never end.
Positions EveryStep(ManualFixture& f, DWORD bytes, DWORD step, DWORD first) {
  Positions p;
  for (DWORD offset = first; offset < bytes; offset += step) {
    p.events.push_back(f.NewEvent());
    p.entries.push_back({offset, p.events.back()});
  }
  p.stop = f.NewEvent();
  p.entries.push_back({DSBPN_OFFSETSTOP, p.stop});
  return p;
}

struct PassCase {
  const char* name;
  DWORD rate;
  // The 4000-byte buffer holds 1000 frames of 4 bytes. At 11025 Hz into a 22050 Hz output each of
  // them lasts two output frames, hence 2000.
  std::uint32_t framesPerPass;  // output frames that one pass takes
};

class LoopingPasses : public ManualFixture, public ::testing::WithParamInterface<PassCase> {};

TEST_P(LoopingPasses, FiftyPositionsTenPassesSignalFiveHundredTimesInOrder) {
  const PassCase& c = GetParam();
  auto buffer = MakeBuffer(Pcm(c.rate, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  // Shuffled on purpose: the order of signals follows the offsets, not the list.
  Positions p = EveryStep(*this, 4000, 80, 0);
  std::swap(p.entries[3], p.entries[40]);
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(
                static_cast<DWORD>(p.entries.size()), p.entries.data()),
            DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // One output frame short of ten passes: a last point just past the tenth pass's last frame
  // would read (and so take) the first frame of the eleventh pass as its neighbour.
  const std::uint32_t total = 10 * c.framesPerPass - 1;
  std::uint32_t rendered = 0;
  while (rendered < total) {
    // Pieces of 333 frames do not divide a pass, so each wrap falls inside a render: the first
    // pass of 1000 frames ends in the fourth piece, which covers frames 999 to 1331.
    const std::uint32_t n = std::min<std::uint32_t>(333, total - rendered);
    device->Render(n);
    rendered += n;
  }
  const auto signalled = device->TakeSignalled();
  ASSERT_EQ(signalled.size(), 500u);
  // Signal 53 is the fourth of the second pass and must be the event of offset 240, although the
  // swap put offset 3200 in that place of the list.
  for (std::size_t i = 0; i < signalled.size(); ++i) {
    ASSERT_EQ(signalled[i], p.events[i % 50]) << "signal " << i;
  }
  ASSERT_EQ(buffer->Stop(), DS_OK);
  // The 500 signals were taken above, so what is left can come only from Stop.
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{p.stop});
}

// At the output rate one pass is 1000 output frames, at half the rate 2000.
INSTANTIATE_TEST_SUITE_P(Rates, LoopingPasses,
                         ::testing::Values(PassCase{"Plain", 22050, 1000},
                                           PassCase{"Resampled", 11025, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotifyTest, StopSignalsTheStopPositionBeforeReturning) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  // Offsets 1000 and 3000. The 100 frames rendered below are 400 bytes and reach neither, so the
  // stop event stands alone.
  Positions p = EveryStep(*this, 4000, 2000, 1000);
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(
                static_cast<DWORD>(p.entries.size()), p.entries.data()),
            DS_OK);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  EXPECT_TRUE(device->TakeSignalled().empty()) << "a stopped buffer has nothing to stop";

  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(100);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  // A timeout of 0 only polls: the event has to be set by the time Stop returns, with no render in
  // between to deliver it.
  EXPECT_EQ(WaitForSingleObject(p.stop, 0), WAIT_OBJECT_0);
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{p.stop});
  // In a buffer still looping, 1000 frames would pass both offsets.
  device->Render(1000);
  EXPECT_TRUE(device->TakeSignalled().empty());
}

TEST_F(NotifyTest, SinglePlaySignalsItsLastQuantumThenTheStopPosition) {
  // 1000 frames: the last quantum (frames 880..999) holds both the middle offset and the last byte.
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  const HANDLE late = NewEvent();
  const HANDLE last = NewEvent();
  const HANDLE stop = NewEvent();
  // Listed against the order of play: the signals have to come as frame 900, frame 999 and then
  // the stop, whatever the list says.
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, stop}, {3999, last}, {3600, late}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(3, entries), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  device->Render(1200);
  EXPECT_EQ(device->TakeSignalled(), (std::vector<HANDLE>{late, last, stop}));
  EXPECT_EQ(Status(buffer.Get()), 0u);
  EXPECT_EQ(PlayCursor(buffer.Get()), 0u);

  // Played again from the start.
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  // Exactly the buffer's length this time: the end and its stop signal come with the last frame
  // and need no further render to be noticed.
  device->Render(1000);
  EXPECT_EQ(device->TakeSignalled(), (std::vector<HANDLE>{late, last, stop}));
}

// The diagnostic trace: a line per event set, in order, with the moment it was set.
class TracedNotifyTest : public ManualFixture {
 protected:
  void SetUp() override {
    // Non-blocking, so that reading an empty pipe fails at once instead of hanging the test;
    // Traced turns that into an empty string.
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(setenv("SOUNDPARTS_TRACE_FD", std::to_string(fds_[1]).c_str(), 1), 0);
    ManualFixture::SetUp();
    // The variable has to be set before the base fixture sets up and is needed no longer than
    // that. Removing it here keeps it from tests that run later in the same process.
    unsetenv("SOUNDPARTS_TRACE_FD");
  }
  void TearDown() override {
    // The base fixture goes first, so that the descriptor it was given for tracing stays open for
    // as long as it may be written to.
    ManualFixture::TearDown();
    close(fds_[0]);
    close(fds_[1]);
  }
  // Takes what the pipe holds, up to 4096 bytes in one read. The text is consumed: a second call
  // returns only what was traced since.
  std::string Traced() {
    char text[4096];
    const ssize_t n = read(fds_[0], text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }
  int fds_[2] = {-1, -1};
};

TEST_F(TracedNotifyTest, EachEventSetIsTracedWithItsMomentBufferAndOffset) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  const DSBPOSITIONNOTIFY entries[] = {{DSBPN_OFFSETSTOP, NewEvent()}, {3999, NewEvent()}, {3600, NewEvent()}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(3, entries), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
  timespec before{};
  timespec after{};
  // Taken right before and after the render, on the clock that the trace has to use too: each
  // traced moment must lie between the two.
  clock_gettime(CLOCK_MONOTONIC, &before);
  device->Render(1200);
  clock_gettime(CLOCK_MONOTONIC, &after);
  std::istringstream lines(Traced());
  std::vector<std::string> told;
  // Four words make a line: the tag, the nanoseconds, the buffer's size and the offset. The offset
  // is read as text because the stop position is traced as a word, not a number.
  for (std::string word, bytes, offset; lines >> word;) {
    long long ns = 0;
    lines >> ns >> bytes >> offset;
    EXPECT_EQ(word, "signal");
    EXPECT_GE(ns, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(ns, after.tv_sec * 1000000000LL + after.tv_nsec);
    told.push_back(bytes + " " + offset);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"4000 3600", "4000 3999", "4000 stop"}));
}

// Asks for the cursor and the status from inside the signal itself, as a handler woken by the
// event would, over looping and single plays and with the source below, at and above the output
// rate.
TEST_F(NotifyTest, HandlersFindThePlayCursorPastTheirOffset) {
  struct CursorCase {
    DWORD rate;
    DWORD playFlags;
    std::vector<std::uint32_t> renders;
  };
  // 1000-frame buffers; offset 1999 is passed by a render that ends exactly at byte 2000, and
  // offsets near the end are passed across the wrap.
  const CursorCase cases[] = {
      {22050, DSBPLAY_LOOPING, {500, 499, 2, 1500, 37}},
      {11025, DSBPLAY_LOOPING, {999, 1001, 2500, 3}},
      {22050, 0, {500, 700}},
      {44100, 0, {300, 300}},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " flags " << c.playFlags);
    auto buffer = MakeBuffer(Pcm(c.rate, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
    const std::vector<DWORD> offsets = {0, 1, 1999, 2000, 3000, 3996, 3999};
    std::vector<DSBPOSITIONNOTIFY> entries;
    // The hook is told only the handle; this leads back from it to the offset.
    std::vector<std::pair<HANDLE, DWORD>> byEvent;
    for (DWORD offset : offsets) {
      entries.push_back({offset, NewEvent()});
      byEvent.emplace_back(entries.back().hEventNotify, offset);
    }
    const HANDLE stop = NewEvent();
    entries.push_back({DSBPN_OFFSETSTOP, stop});
    ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(static_cast<DWORD>(entries.size()),
                                                               entries.data()),
              DS_OK);
    int checked = 0;
    bool stopped = false;
    IDirectSoundBuffer* const raw = buffer.Get();
    device->SetSignalHook([&](HANDLE event) {
      DWORD play = 0;
      DWORD status = 0;
      raw->GetCurrentPosition(&play, nullptr);
      raw->GetStatus(&status);
      if (event == stop) {
        stopped = true;
        EXPECT_EQ(status & DSBSTATUS_PLAYING, 0u);
        EXPECT_EQ(play, 0u);
        return;
      }
      for (const auto& [e, offset] : byEvent) {
        if (e != event) continue;
        ++checked;
        // Offsets in the last quantum of a single play are signalled when the buffer has already
        // ended, with its cursor back at 0, so the distance below would mean nothing.
        if ((status & DSBSTATUS_PLAYING) == 0) {
          EXPECT_EQ(play, 0u) << "offset " << offset;  // an ended single play
        } else {
          // Past the offset within this pass: at most one quantum (10 ms of the source) ahead.
          const DWORD ahead = (play + 4000 - offset) % 4000;
          EXPECT_GE(ahead, 1u) << "offset " << offset;
          // The two frames on top of the quantum are slack: at 22050 Hz the limit is (220 + 2) * 4
          // = 888 bytes.
          EXPECT_LE(ahead, (c.rate / 100 + 2) * 4) << "offset " << offset;
        }
      }
    });
    ASSERT_EQ(buffer->Play(0, 0, c.playFlags), DS_OK);
    for (std::uint32_t frames : c.renders) device->Render(frames);
    if (c.playFlags == 0) {
      EXPECT_TRUE(stopped);
    }
    // At least, not exactly: a looping case may pass an offset more than once.
    EXPECT_GE(checked, static_cast<int>(offsets.size()));
    // Cleared before Stop, whose stop signal would otherwise reach the hook, where a cursor of 0
    // is expected; that holds for an ended single play, not for a loop halted midway. The hook
    // also refers to locals of this round, which end with it.
    device->SetSignalHook(nullptr);
    buffer->Stop();
    device->TakeSignalled();
  }
}

TEST_F(NotifyTest, SetCurrentPositionJumpsOverOffsets) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  const HANDLE skipped = NewEvent();
  const HANDLE reached = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{1000, skipped}, {3000, reached}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(2, entries), DS_OK);
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(10);
  ASSERT_EQ(buffer->SetCurrentPosition(2000), DS_OK);
  // From byte 2000 this plays 1600 bytes, to 3600: past offset 3000 but short of the wrap that
  // would lead to offset 1000. The 10 frames before the jump reached only byte 40.
  device->Render(400);
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{reached});
}

TEST_F(NotifyTest, PositionsAreCheckedAndChangeOnlyWhileStopped) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  auto notify = NotifyOf(buffer.Get());
  const HANDLE event = NewEvent();
  const DSBPOSITIONNOTIFY inside[] = {{3999, event}};
  const DSBPOSITIONNOTIFY outside[] = {{4000, event}};
  // Offsets run from 0 to the size less one, so 3999 is the last one accepted in 4000 bytes.
  EXPECT_EQ(notify->SetNotificationPositions(1, outside), DSERR_INVALIDPARAM);
  EXPECT_EQ(notify->SetNotificationPositions(1, nullptr), DSERR_INVALIDPARAM);
  ASSERT_EQ(notify->SetNotificationPositions(1, inside), DS_OK);

  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  // An empty list with no pointer is valid in itself, as the call after Stop shows; here it is
  // refused only because the buffer plays.
  EXPECT_EQ(notify->SetNotificationPositions(0, nullptr), DSERR_INVALIDCALL);
  device->Render(1000);
  EXPECT_EQ(device->TakeSignalled(), std::vector<HANDLE>{event}) << "the old positions hold";
  ASSERT_EQ(buffer->Stop(), DS_OK);

  ASSERT_EQ(notify->SetNotificationPositions(0, nullptr), DS_OK);  // removes them all
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(2000);
  ASSERT_EQ(buffer->Stop(), DS_OK);
  EXPECT_TRUE(device->TakeSignalled().empty());
}

TEST_F(NotifyTest, NotifyInterfaceNeedsTheFlagAndTheDevicesSupport) {
  auto plain = MakeBuffer(Pcm(22050, 2, 16), 4000);
  // Any non-null value will do: it shows that the failing call itself clears the pointer.
  void* object = &object;
  EXPECT_EQ(plain->QueryInterface(IID_IDirectSoundNotify, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  device->SetNoPositionNotify(true);
  auto flagged = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  object = &object;
  EXPECT_EQ(flagged->QueryInterface(IID_IDirectSoundNotify, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  device->SetNoPositionNotify(false);
  RefPtr<IDirectSoundBuffer> copy;
  // The flag given at creation outlasts the device's lack of support: a duplicate made once the
  // support is back offers the interface.
  ASSERT_EQ(ds->DuplicateSoundBuffer(flagged.Get(), copy.ReleaseAndGetAddressOf()), DS_OK);
  auto notify = NotifyOf(copy.Get());
  ASSERT_TRUE(notify);
  // The notify interface keeps its buffer alive.
  copy.Reset();
  const DSBPOSITIONNOTIFY entries[] = {{0, NewEvent()}};
  EXPECT_EQ(notify->SetNotificationPositions(1, entries), DS_OK);
}

TEST_F(NotifyTest, EventsClosedMeanwhileAreSimplyNotSignalled) {
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 4000, DSBCAPS_CTRLPOSITIONNOTIFY);
  // Made directly, not with NewEvent, because this test closes the handle itself. Its offset comes
  // first, so the open event at offset 100 shows that playback and later signals go on past the
  // closed one.
  const HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE open = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{0, closed}, {100, open}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(2, entries), DS_OK);
  ASSERT_TRUE(CloseHandle(closed));
  ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  device->Render(100);
  EXPECT_EQ(WaitForSingleObject(open, 0), WAIT_OBJECT_0);
}

TEST_F(NotifyTest, NoOffsetIsSignalledOnceStopHasReturned) {
  // A second thread renders all the time, as the output's thread would.
  auto buffer = MakeBuffer(Pcm(22050, 2, 16), 400, DSBCAPS_CTRLPOSITIONNOTIFY);
  const HANDLE offset = NewEvent();
  const HANDLE stop = NewEvent();
  const DSBPOSITIONNOTIFY entries[] = {{0, offset}, {200, offset}, {DSBPN_OFFSETSTOP, stop}};
  ASSERT_EQ(NotifyOf(buffer.Get())->SetNotificationPositions(3, entries), DS_OK);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    while (!done) device->Render(64);
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    std::this_thread::yield();
    ASSERT_EQ(buffer->Stop(), DS_OK);
    const auto signalled = device->TakeSignalled();
    ASSERT_FALSE(signalled.empty());
    // An offset signalled after the stop event and before the list is taken would stand last here.
    // The render thread may not have run at all in a round; then the stop event is the only entry.
    ASSERT_EQ(signalled.back(), stop) << "round " << round;
    ASSERT_EQ(std::count(signalled.begin(), signalled.end(), stop), 1);
  }
  done = true;
  audio.join();
  // With the render thread joined nothing can be added any more, so this catches an offset
  // signalled after the last round's list was taken.
  EXPECT_TRUE(device->TakeSignalled().empty());
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
