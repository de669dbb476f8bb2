// The soak's own checks, on made-up cursor readings and recordings: a soak that miscounts
// would pass a faulty worker or fail a sound one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/soak/position_tracker.h"
#include "bench/soak/recording_check.h"
#include "bench/soak/soak_files.h"

namespace soundparts::soak {
namespace {

// Ten positions 100 bytes apart in a 1000-byte loop that plays 1000 bytes a second: one byte
// is one millisecond.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : tracker_(Offsets(), 1000, 1000.0, 50.0) { tracker_.Restart(start_); }

  static std::vector<std::uint32_t> Offsets() {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < 10; ++i) offsets.push_back(i * 100);
    return offsets;
  }
  // The cursor `played` bytes after the start of the play, read at the matching time.
  void At(std::uint64_t played) {
    played_ = played;
    tracker_.Observe(static_cast<std::uint32_t>(played % 1000), Now());
  }
  void Deliver(std::int32_t index) {
    tracker_.Delivered(index, static_cast<std::uint32_t>(played_ % 1000), Now());
  }
  Clock::time_point Now() const { return start_ + std::chrono::milliseconds(played_); }
  // Every position passed up to `played`, each delivered once as the cursor passes it.
  void PlayInOrder(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to; at += 100) {
      At(at + 10);
      Deliver(static_cast<std::int32_t>(at / 100 % 10));
    }
  }

  Clock::time_point start_ = Clock::now();
  std::uint64_t played_ = 0;
  PositionTracker tracker_;
};

TEST_F(TrackerTest, InOrderPassesOverTheLoopPointCountNoFault) {
  PlayInOrder(0, 3000);
  At(3000);
  tracker_.Settle(0);
  const DeliveryStats& s = tracker_.Stats();
  EXPECT_EQ(s.deliveries, 30u);
  EXPECT_FALSE(s.Faulty());
  EXPECT_EQ(s.late, 0u);
  EXPECT_FLOAT_EQ(LagPercentile(s, 1.0), 10.0f);
}

TEST_F(TrackerTest, ARenderAcrossTheLoopPointDeliveredLowestIndexFirstIsOutOfOrder) {
  PlayInOrder(0, 700);
  // One render passes 7, 8, 9, 0 and 1; the handler sees 0, 1, 7, 8, 9.
  At(1150);
  for (const std::int32_t index : {0, 1, 7, 8, 9}) Deliver(index);
  PlayInOrder(1200, 2000);
  At(2000);
  tracker_.Settle(0);
  const DeliveryStats& s = tracker_.Stats();
  EXPECT_EQ(s.outOfOrder, 3u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.duplicated, 0u);
}

TEST_F(TrackerTest, APassageMergedIntoTheNextIsLostAndASecondDeliveryDuplicated) {
  PlayInOrder(0, 500);
  At(1510);  // position 5 passed twice (at 500 and 1500) before it is delivered once
  Deliver(5);
  Deliver(5);
  At(1600);
  tracker_.Settle(0);
  const DeliveryStats& s = tracker_.Stats();
  EXPECT_EQ(s.duplicated, 1u);
  // 500..1400 never came (10 passages), 1500 came twice.
  EXPECT_EQ(s.lost, 10u);
  EXPECT_EQ(s.late, 0u);
}

TEST_F(TrackerTest, APositionNotYetReachedIsUnpassedAndALagBeyondTheBoundIsLate) {
  At(50);
  Deliver(0);
  Deliver(3);  // offset 300, the cursor at 50: left over from an earlier play
  At(180);
  Deliver(1);  // 80 ms behind
  const DeliveryStats& s = tracker_.Stats();
  EXPECT_EQ(s.unpassed, 1u);
  EXPECT_EQ(s.late, 1u);
  EXPECT_FLOAT_EQ(LagPercentile(s, 1.0), 80.0f);
}

TEST_F(TrackerTest, ALongGapBetweenReadingsIsBridgedByTheClock) {
  PlayInOrder(0, 1000);
  // No reading for 2.2 passes: the cursor alone would say 0.2 of a pass.
  At(3210);
  Deliver(2);
  EXPECT_EQ(tracker_.Gaps(), 1u);
  tracker_.Settle(0);
  // Passages 1000..3100 minus the one delivered (3200) came never: 21 + 1 lost, 3200 delivered.
  EXPECT_EQ(tracker_.Stats().lost, 22u);
  EXPECT_EQ(tracker_.Stats().outOfOrder, 0u);
}

TEST_F(TrackerTest, ALateArrivalAfterSettlingIsNoLongerLostButOutOfOrder) {
  PlayInOrder(0, 300);
  PlayInOrder(400, 600);
  At(600);
  tracker_.Settle(0);
  EXPECT_EQ(tracker_.Stats().lost, 1u);
  Deliver(3);
  EXPECT_EQ(tracker_.Stats().lost, 0u);
  EXPECT_EQ(tracker_.Stats().outOfOrder, 1u);
}

// Recordings of a ten-frame pattern, frame by frame.
class RecordingTest : public ::testing::Test {
 public:
  static constexpr std::uint32_t kFrames = 10;

  ~RecordingTest() override { std::remove(path_.c_str()); }

  void Pass(std::uint32_t from = 0, std::uint32_t to = kFrames) {
    for (std::uint32_t i = from; i < to; ++i) Frame(PatternLeft(i), PatternRight(i));
  }
  void Silence(int frames) {
    for (int i = 0; i < frames; ++i) Frame(0, 0);
  }
  void Frame(std::int16_t left, std::int16_t right) {
    for (const std::int16_t v : {left, right}) {
      bytes_.push_back(static_cast<char>(v & 0xFF));
      bytes_.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  RecordingResult Check() {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fwrite(bytes_.data(), 1, bytes_.size(), file);
    std::fclose(file);
    return CheckRecording(path_, kFrames);
  }

  std::string path_ = ::testing::TempDir() + "soak_recording_" + std::to_string(getpid());
  std::string bytes_;
};

TEST_F(RecordingTest, WholePassesBetweenSilenceAndALastPassCutByTheEndAreExact) {
  Silence(5);
  Pass();
  Silence(3);
  Pass();
  Pass(0, 4);
  Silence(2);  // the device's last period, rendered after the sounds were freed
  const RecordingResult r = Check();
  ASSERT_TRUE(r.readable);
  EXPECT_EQ(r.frames, 34u);
  EXPECT_EQ(r.passes, 3u);
  EXPECT_EQ(r.wholePasses, 2u);
  EXPECT_EQ(r.breaks, 0u);
}

TEST_F(RecordingTest, EachDepartureCountsOnceAndThePatternIsTakenUpAgain) {
  Pass(0, 3);
  Pass(4, 6);        // a frame skipped
  Pass(5, kFrames);  // a frame repeated
  Pass();
  const RecordingResult r = Check();
  EXPECT_EQ(r.breaks, 2u);
  EXPECT_EQ(r.firstBreakFrame, 3u);
  EXPECT_EQ(r.passes, 2u);
  EXPECT_EQ(r.wholePasses, 1u);
}

TEST_F(RecordingTest, EachWayOfLeavingThePatternIsABreak) {
  struct Case {
    const char* name;
    void (*write)(RecordingTest&);
  };
  const Case cases[] = {
      {"a skipped frame",
       [](RecordingTest& t) {
         t.Pass(0, 4);
         t.Pass(5, kFrames);
       }},
      {"a repeated stretch",
       [](RecordingTest& t) {
         t.Pass(0, 6);
         t.Pass(3, kFrames);
       }},
      {"silence inside a pass",
       [](RecordingTest& t) {
         t.Pass(0, 6);
         t.Silence(1);
         t.Pass(6, kFrames);
       }},
      {"a pass that does not begin at frame 0", [](RecordingTest& t) { t.Pass(2, kFrames); }},
      {"a frame of no pattern",
       [](RecordingTest& t) {
         t.Pass(0, 3);
         t.Frame(-5, 7);
         t.Pass(4, kFrames);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_.clear();
    c.write(*this);
    const RecordingResult r = Check();
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(r.breaks, 1u);
    EXPECT_EQ(r.wholePasses, 0u);
    EXPECT_FALSE(r.firstBreak.empty());
  }
}

TEST(RecordingCheck, AMissingRecordingSaysWhy) {
  const RecordingResult r = CheckRecording("/nonexistent/soak-output.raw", 10);
  EXPECT_FALSE(r.readable);
  EXPECT_NE(r.error.find("/nonexistent/soak-output.raw"), std::string::npos);
}

}  // namespace
}  // namespace soundparts::soak
