// The native output's long-queue policy, driven with answers and times passed in: what is heard,
// where a change applies, the margin, when to wake, refill and ask, and when to fall back.
#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace soundparts {

namespace dsound::pulse {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kRate = 22050;
constexpr std::uint32_t kFrameBytes = 4;
constexpr std::uint64_t kOrigin = kRate / 100;  // the silence that leads the stream

constexpr std::uint64_t FramesOf(milliseconds d) { return kRate * static_cast<std::uint64_t>(d.count()) / 1000; }

// A timing answer: the read index in the stream's frames (none: unknown).
TimingAnswer Answer(bool playing, std::optional<std::uint64_t> readFrame, milliseconds sink,
                    milliseconds age = milliseconds{0}) {
  TimingAnswer a;
  a.playing = playing;
  if (readFrame) a.readIndex = static_cast<std::int64_t>(*readFrame * kFrameBytes);
  a.sinkLatency = sink;
  a.age = age;
  return a;
}

// libpulse's clock at `d` into the stream (the leading silence included).
std::optional<microseconds> ClockAt(milliseconds d) { return microseconds{d}; }
// libpulse's clock where `d` of the mixer's frames have been heard.
std::optional<microseconds> ClockHeard(milliseconds d) { return microseconds{d + milliseconds{10}}; }

class LongQueuePlanTest : public ::testing::Test {
 protected:
  explicit LongQueuePlanTest(bool takesBack = true) {
    plan.SetServerTakesBack(takesBack);
    plan.Open(kRate, kFrameBytes, t0);
  }
  Clock::time_point At(milliseconds d) const { return t0 + d; }
  // The sink's read-ahead in `n` answers while playing, the read index at `read` frames.
  void AnswerPlaying(int n, milliseconds sink, std::uint64_t read = 1000) {
    for (int i = 0; i < n; ++i) plan.Answered(Answer(true, read, sink), At(milliseconds{10}));
  }

  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  LongQueuePlan plan;
};

// --- What is heard ---

TEST_F(LongQueuePlanTest, HeardFollowsTheServersClockAndNeverGoesBack) {
  struct Step {
    const char* what;
    std::optional<microseconds> clock;
    std::uint64_t heard;
  };
  const std::vector<Step> steps = {
      {"no clock before the first answer", std::nullopt, 0},
      {"inside the leading silence", ClockAt(milliseconds{5}), 0},
      {"the clock less the silence", ClockAt(milliseconds{100}), FramesOf(milliseconds{100}) - kOrigin},
      // libpulse's clock may drop back to the server's (the stream is not monotonic there).
      {"a clock that went back", ClockAt(milliseconds{90}), FramesOf(milliseconds{100}) - kOrigin},
      {"no answer for a look", std::nullopt, FramesOf(milliseconds{100}) - kOrigin},
      // An answer may move the interpolated clock on by several milliseconds at once: what the
      // server says is what is heard.
      {"a clock 12 ms on at an answer", ClockAt(milliseconds{112}), FramesOf(milliseconds{112}) - kOrigin},
  };
  for (const Step& s : steps) {
    plan.Look(s.clock, At(milliseconds{100}));
    EXPECT_EQ(plan.Heard(), s.heard) << s.what;
  }
}

// A sink held at a long latency begins the stream only once that latency has run out, while
// libpulse's clock counts on from the uncork.
TEST_F(LongQueuePlanTest, AStreamThatTheSinkBeginsLateIsHeardFromItsBegin) {
  struct Case {
    const char* what;
    bool takesBack;
    TimingAnswer answer;
    bool waits;
  };
  const Case cases[] = {
      {"not playing, nothing read: the sink begins it 1.5 s on", true,
       Answer(false, 0, milliseconds{1600}, milliseconds{100}), true},
      {"the leading silence read, no more", true, Answer(false, kOrigin, milliseconds{1600}, milliseconds{100}), true},
      {"playing", true, Answer(true, 0, milliseconds{1600}, milliseconds{100}), false},
      {"read past the silence", true, Answer(false, kOrigin + 1, milliseconds{1600}, milliseconds{100}), false},
      {"the read index unknown", true, Answer(false, std::nullopt, milliseconds{1600}, milliseconds{100}), false},
      {"a server that begins every stream at once", false, Answer(false, 0, milliseconds{1600}, milliseconds{100}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongQueuePlan p;
    p.SetServerTakesBack(c.takesBack);
    p.Open(kRate, kFrameBytes, t0);
    p.Wrote(0, FramesOf(LongQueuePlan::kQueue), At(milliseconds{0}));
    p.Answered(c.answer, At(milliseconds{0}));  // the sink begins at t0 + 1.5 s
    EXPECT_EQ(p.AskingOften(), c.waits);
    p.Look(ClockAt(milliseconds{1000}), At(milliseconds{1000}));
    EXPECT_EQ(p.HeardRuns(At(milliseconds{1000})), !c.waits);
    EXPECT_EQ(p.Heard(), c.waits ? 0 : FramesOf(milliseconds{1000}) - kOrigin);
    // The estimate goes further past what is heard until the server says it plays.
    const HeardEstimate e = p.EstimateAfterLook(ClockAt(milliseconds{1000}), c.answer, At(milliseconds{1000}));
    EXPECT_EQ(e.frame, p.Heard() + (c.waits ? FramesOf(LongQueuePlan::kWaitingLead) : 0));
    // ... and stands there until the sink begins it.
    EXPECT_EQ(e.at, c.waits ? At(milliseconds{1500}) : At(milliseconds{1000}));
    EXPECT_EQ(p.EstimateAfterAnswer(c.answer).at, e.at);
    if (!c.waits) continue;
    // The wake waits for the begin, then a look at most kWaitingLook later.
    EXPECT_EQ(p.WakeIn(~std::uint64_t{0}, At(milliseconds{1000})),
              microseconds{FramesOf(milliseconds{600}) * 1000000 / kRate + 1});
    // Once begun, what is heard runs from the begin (the leading silence first), however far
    // libpulse's clock is.
    p.Look(ClockAt(milliseconds{1700}), At(milliseconds{1600}));
    EXPECT_TRUE(p.HeardRuns(At(milliseconds{1600})));
    EXPECT_EQ(p.Heard(), FramesOf(milliseconds{100}) - kOrigin);
  }
}

// --- Where a change applies ---

TEST_F(LongQueuePlanTest, BeforeTheFirstAnswerAChangeCountsOnFromTheFirstWrite) {
  plan.Wrote(0, FramesOf(milliseconds{900}), At(milliseconds{3}));
  const HeardEstimate e = plan.EstimateAfterLook(std::nullopt, std::nullopt, At(milliseconds{20}));
  EXPECT_EQ(e.frame, 0u);
  EXPECT_EQ(e.at, At(milliseconds{3}));  // not the end of the queue, not standing still
  // With a clock, from the look.
  plan.Look(ClockAt(milliseconds{50}), At(milliseconds{50}));
  const HeardEstimate later = plan.EstimateAfterLook(ClockAt(milliseconds{50}), std::nullopt, At(milliseconds{50}));
  EXPECT_EQ(later.frame, FramesOf(milliseconds{50}) - kOrigin);
  EXPECT_EQ(later.at, At(milliseconds{50}));
}

TEST(LongQueuePlanFloor, AChangeGoesAfterWhatTheServerReadWhereItTakesNothingBack) {
  struct Case {
    const char* what;
    bool takesBack;
    milliseconds sink;        // the sink's read-ahead in every answer
    std::uint64_t readFrame;  // the stream's read index, in frames
    std::uint64_t floor;
    std::uint32_t block;
  };
  const Case cases[] = {
      {"a sink that reads far ahead and takes it back: the frame heard", true, milliseconds{200}, 5000, 0, 0},
      {"a sink that reads little ahead: after its read index", true, milliseconds{30}, 5000, 5000 - kOrigin,
       static_cast<std::uint32_t>(FramesOf(milliseconds{30}))},
      {"a server that takes nothing back, however far it reads", false, milliseconds{200}, 5000, 5000 - kOrigin,
       static_cast<std::uint32_t>(FramesOf(milliseconds{200}))},
      {"the read index inside the silence", false, milliseconds{10}, 100, 0,
       static_cast<std::uint32_t>(FramesOf(milliseconds{10}))},
  };
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongQueuePlan plan;
    plan.SetServerTakesBack(c.takesBack);
    plan.Open(kRate, kFrameBytes, now);
    const TimingAnswer answer = Answer(true, c.readFrame, c.sink);
    plan.Answered(answer, now);
    const HeardEstimate e = plan.EstimateAfterAnswer(answer);
    EXPECT_EQ(e.readFloor, c.floor);
    EXPECT_EQ(e.readBlock, c.block);
    // An answer whose read index is unknown leaves the floor as it was.
    const TimingAnswer unknown = Answer(true, std::nullopt, c.sink);
    plan.Answered(unknown, now);
    EXPECT_EQ(plan.EstimateAfterAnswer(unknown).readFloor, c.floor);
  }
}

// The sink's block is the most it read ahead in the last 32 answers, each counted once, however
// often the output looks in between.
TEST_F(LongQueuePlanTest, TheSinksBlockSpansTheLast32AnswersNotTheLooks) {
  AnswerPlaying(32, milliseconds{200});
  const TimingAnswer near = Answer(true, 1000, milliseconds{5});
  plan.Answered(near, At(milliseconds{10}));
  for (int look = 0; look < 40; ++look) {
    plan.Look(ClockAt(milliseconds{100 + look}), At(milliseconds{100 + look}));
    plan.EstimateAfterLook(ClockAt(milliseconds{100 + look}), near, At(milliseconds{100 + look}));
  }
  // 31 answers still say 200 ms: the sink reads far ahead, and takes back what it read.
  EXPECT_EQ(plan.EstimateAfterAnswer(near).readBlock, 0u);
  AnswerPlaying(30, milliseconds{5});
  EXPECT_EQ(plan.EstimateAfterAnswer(near).readBlock, 0u);
  AnswerPlaying(1, milliseconds{5});
  EXPECT_EQ(plan.EstimateAfterAnswer(near).readBlock, FramesOf(milliseconds{5}));
  // Answers while the stream does not play say nothing of the sink's block.
  for (int i = 0; i < 40; ++i) plan.Answered(Answer(false, 1000, milliseconds{300}), At(milliseconds{10}));
  EXPECT_EQ(plan.EstimateAfterAnswer(near).readBlock, FramesOf(milliseconds{5}));
}

// --- The margin ---

TEST(LongQueuePlanMargin, FollowsTheWorstRecentLagTwiceOverWithinBounds) {
  struct Case {
    const char* what;
    bool pastRead;  // a server that takes nothing back: a change goes past what it read
    std::vector<double> lagsMs;  // measured, in order (how late the write was, plus how far
                                 // the server played on past the frame heard at the write)
    double marginMs;
  };
  const Case cases[] = {
      {"no lag measured yet, after the frame heard", false, {}, 4 + 2 * 2.5},
      {"no lag measured yet, after the read floor", true, {}, 2 * 2.5},
      {"a quiet machine: the first guess decays", false, {0.3, 0.2, 0.3}, 4 + 2 * 2.5 * 0.9 * 0.9 * 0.9},
      {"a quiet machine after the read floor", true, {0.3, 0.2, 0.3}, 2 * 2.5 * 0.9 * 0.9 * 0.9},
      {"a spike counts twice over", false, {8}, 4 + 16},
      {"one answer counts for no more than the largest margin", false, {900}, 40},
      {"a spike decays", true, {8, 0, 0, 0, 0, 0}, 2 * 8 * 0.9 * 0.9 * 0.9 * 0.9 * 0.9},
  };
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongQueuePlan plan;
    plan.SetServerTakesBack(!c.pastRead);
    plan.Open(kRate, kFrameBytes, t0);
    const TimingAnswer answer = Answer(true, 5000, milliseconds{200});
    plan.Answered(answer, t0);
    plan.EstimateAfterAnswer(answer);
    Clock::time_point now = t0 + milliseconds{2000};
    for (const double lag : c.lagsMs) {
      // The write comes `lag` after its change; the server's clock has not moved on meanwhile.
      const auto late = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(lag));
      plan.Look(ClockAt(milliseconds{100}), now);
      ASSERT_TRUE(plan.MeasureLag(now - late, now, ClockAt(milliseconds{100})));
      EXPECT_FALSE(plan.MeasureLag(now, now, ClockAt(milliseconds{100}))) << "one measure at a time";
      plan.LagAnswered(ClockAt(milliseconds{100}));
      now += milliseconds{50};
    }
    EXPECT_NEAR(plan.MarginFrames(), c.marginMs * kRate / 1000, 1.0);
  }
}

TEST_F(LongQueuePlanTest, OnlyAChangeOfThisStreamWhileItPlaysMeasuresTheLag) {
  const std::uint32_t before = plan.MarginFrames();
  // Told while the output was closed: no measure of this stream.
  EXPECT_FALSE(plan.MeasureLag(t0 - milliseconds{500}, At(milliseconds{10}), ClockAt(milliseconds{10})));
  EXPECT_FALSE(plan.MeasureLag(std::nullopt, At(milliseconds{10}), ClockAt(milliseconds{10})));
  // A stream that the sink has not begun: its clock says nothing of the lag.
  plan.Answered(Answer(false, 0, milliseconds{1500}), At(milliseconds{10}));
  ASSERT_TRUE(plan.MeasureLag(At(milliseconds{5}), At(milliseconds{40}), ClockAt(milliseconds{40})));
  EXPECT_FALSE(plan.LagAnswered(ClockAt(milliseconds{80})));
  // No answer at all.
  ASSERT_TRUE(plan.MeasureLag(At(milliseconds{45}), At(milliseconds{80}), ClockAt(milliseconds{80})));
  EXPECT_FALSE(plan.LagAnswered(std::nullopt));
  EXPECT_EQ(plan.MarginFrames(), before);
}

// The margin and the server's nature are the plan's knowledge of the server: they outlive a
// stream; the rest begins anew.
TEST_F(LongQueuePlanTest, ANewStreamKeepsWhatWasLearntOfTheServerOnly) {
  plan.Answered(Answer(true, 1000, milliseconds{5}), At(milliseconds{0}));
  plan.EstimateAfterAnswer(Answer(true, 1000, milliseconds{5}));
  ASSERT_TRUE(plan.MeasureLag(At(milliseconds{0}), At(milliseconds{10}), ClockAt(milliseconds{50})));
  plan.LagAnswered(ClockAt(milliseconds{70}));
  plan.Wrote(0, 5000, At(milliseconds{10}));
  plan.Look(ClockAt(milliseconds{100}), At(milliseconds{100}));
  const std::uint32_t margin = plan.MarginFrames();
  plan.Open(kRate, kFrameBytes, At(milliseconds{2000}));
  EXPECT_EQ(plan.MarginFrames(), margin);
  EXPECT_EQ(plan.Heard(), 0u);
  EXPECT_EQ(plan.WrittenEnd(), 0u);
  EXPECT_FALSE(plan.AskingOften());
  EXPECT_TRUE(plan.TimingDue(At(milliseconds{2000})));
}

// --- When to wake, refill and ask ---

TEST_F(LongQueuePlanTest, AWakeRefillsWhereItIsDueBeforeTheNextNotification) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  constexpr milliseconds kQueue = LongQueuePlan::kQueue;
  struct Case {
    const char* what;
    milliseconds heard;  // what is heard at the wake
    bool change;
    std::uint64_t nextSignal;
    bool playing;
    bool fill, askTiming;
    milliseconds ahead;  // how far past what is heard the queue is to reach
  };
  // The queue reaches 900 ms; its refill mark is at 600 ms.
  const Case cases[] = {
      {"a change: written at once, whatever is due", milliseconds{100}, true, kNone, true, true, false, kQueue},
      {"nothing due", milliseconds{100}, false, kNone, true, false, false, kQueue},
      {"at the refill mark", milliseconds{600}, false, kNone, true, true, true, kQueue},
      {"a timer a little early for the mark", milliseconds{592}, false, kNone, true, true, true, kQueue},
      {"a notification after the mark, half a refill played", milliseconds{300}, false,
       FramesOf(milliseconds{700}), true, true, true, kQueue},
      {"a notification after the mark, too little played", milliseconds{250}, false,
       FramesOf(milliseconds{700}), true, false, false, kQueue},
      {"a notification before the mark", milliseconds{300}, false, FramesOf(milliseconds{500}), true, false,
       false, kQueue},
      {"nothing plays: a shorter queue of silence", milliseconds{600}, false, kNone, false, true, true,
       LongQueuePlan::kIdleQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LongQueuePlan p;
    p.Open(kRate, kFrameBytes, t0);
    p.Wrote(0, FramesOf(kQueue), At(milliseconds{0}));
    p.Look(ClockHeard(c.heard), At(c.heard));
    const FillStep step = p.AtWake(c.change, c.nextSignal, c.playing);
    EXPECT_EQ(step.fill, c.fill);
    EXPECT_EQ(step.askTiming, c.askTiming);
    EXPECT_EQ(step.end, p.Heard() + FramesOf(c.ahead));
  }
}

// A sink that reads further ahead than the refill mark leaves (another stream holds it at a
// longer latency) would run the queue dry: the queue and its mark reach further, within the
// longest queue that a change can still reach back over.
TEST(LongQueuePlanReach, TheQueueReachesPastWhatTheSinkReadsAhead) {
  struct Case {
    milliseconds readAhead;
    milliseconds reach;
  };
  const Case cases[] = {{milliseconds{0}, milliseconds{0}},     {milliseconds{200}, milliseconds{0}},
                        {milliseconds{250}, milliseconds{50}},  {milliseconds{400}, milliseconds{200}},
                        {milliseconds{2000}, LongQueuePlan::kLongestQueue - LongQueuePlan::kQueue}};
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readAhead.count());
    LongQueuePlan plan;
    plan.Open(kRate, kFrameBytes, t0);
    plan.Answered(Answer(true, 5000, c.readAhead), t0);
    EXPECT_EQ(plan.Reach(), c.reach);
    plan.Wrote(0, FramesOf(milliseconds{1000}), t0);
    EXPECT_EQ(plan.RefillFrame(), FramesOf(milliseconds{1000}) - FramesOf(LongQueuePlan::kRefillAt + c.reach));
    EXPECT_EQ(plan.AtWake(true, 0, true).end, FramesOf(LongQueuePlan::kQueue + c.reach));
    EXPECT_EQ(plan.AtWake(true, 0, false).end, FramesOf(LongQueuePlan::kIdleQueue + c.reach));
  }
}

TEST_F(LongQueuePlanTest, TheTimerIsSetForTheNextNotificationOrTheRefill) {
  const auto wakeIn = [](std::uint64_t frames) { return microseconds{frames * 1000000 / kRate + 1}; };
  plan.Wrote(0, FramesOf(milliseconds{900}), At(milliseconds{0}));
  plan.Look(ClockHeard(milliseconds{100}), At(milliseconds{100}));
  const std::uint64_t heard = plan.Heard();
  const std::uint64_t refill = FramesOf(milliseconds{600});
  EXPECT_EQ(plan.WakeIn(~std::uint64_t{0}, At(milliseconds{100})), wakeIn(refill - heard));
  EXPECT_EQ(plan.WakeIn(heard + 500, At(milliseconds{100})), wakeIn(500));
  EXPECT_EQ(plan.WakeIn(heard, At(milliseconds{100})), wakeIn(1)) << "a notification due now";
  // While the server has not begun the stream it is looked at every kWaitingLook.
  plan.Answered(Answer(false, 0, milliseconds{0}), At(milliseconds{100}));
  EXPECT_EQ(plan.WakeIn(~std::uint64_t{0}, At(milliseconds{100})), wakeIn(FramesOf(LongQueuePlan::kWaitingLook)));
}

TEST_F(LongQueuePlanTest, TheTimingIsAskedForSoonAfterTheStartThenEveryTwoSeconds) {
  struct Ask {
    int atMs;
    bool due;
  };
  // First at once, then after 200, 400, 800, 1600 ms and every 2 s from there.
  const Ask asks[] = {{0, true},     {150, false},  {200, true},   {500, false},  {600, true},
                      {1300, false}, {1400, true},  {3000, true},  {4999, false}, {5000, true},
                      {7000, true}};
  for (const Ask& a : asks) EXPECT_EQ(plan.TimingDue(At(milliseconds{a.atMs})), a.due) << a.atMs << " ms";
  EXPECT_TRUE(plan.TimingDue(At(milliseconds{7001}), /*force=*/true));
  // A lag measure asks too: the next plain ask counts from it.
  ASSERT_TRUE(plan.MeasureLag(At(milliseconds{7500}), At(milliseconds{8000}), ClockAt(milliseconds{8000})));
  EXPECT_FALSE(plan.TimingDue(At(milliseconds{9100})));
  EXPECT_TRUE(plan.TimingDue(At(milliseconds{10000})));
}

TEST_F(LongQueuePlanTest, AStreamNotBegunIsAskedEveryLookUpToALimit) {
  plan.Answered(Answer(false, 0, milliseconds{5000}), At(milliseconds{0}));
  int asked = 0;
  for (int ms = 0; ms < 3000; ms += 50) asked += plan.TimingDue(At(milliseconds{ms})) ? 1 : 0;
  EXPECT_EQ(asked, LongQueuePlan::kWaitingAsks);  // every 100 ms
  EXPECT_FALSE(plan.AskingOften());
  // An answer that says it plays ends the wait and its count.
  plan.Answered(Answer(true, 9000, milliseconds{200}), At(milliseconds{3000}));
  plan.Answered(Answer(false, 0, milliseconds{5000}), At(milliseconds{3100}));
  EXPECT_TRUE(plan.AskingOften());
}

// --- Falling back to the short queue ---

TEST_F(LongQueuePlanTest, ALongQueueThatDoesNotWorkGivesWayOnceForTheNextStream) {
  plan.Wrote(0, 20000, At(milliseconds{0}));
  const auto writeAt = [](std::uint64_t frame) {
    TimingAnswer a = Answer(true, 1000, milliseconds{200});
    a.writeIndex = static_cast<std::int64_t>(frame * kFrameBytes);
    return a;
  };
  EXPECT_FALSE(plan.CheckRewritesInPlace(std::nullopt));
  EXPECT_FALSE(plan.CheckRewritesInPlace(writeAt(kOrigin + 20000))) << "in place";
  EXPECT_FALSE(plan.RanDry(/*anyPlaying=*/false)) << "silence that ran out is no loss";
  EXPECT_TRUE(plan.LongQueueNext());
  EXPECT_EQ(plan.CheckRewritesInPlace(writeAt(kOrigin + 20001)),
            "the sound server appends what is written over its queue");
  EXPECT_FALSE(plan.LongQueueNext());
  EXPECT_FALSE(plan.RanDry(true)) << "said once";

  LongQueuePlan dry;
  dry.Open(kRate, kFrameBytes, t0);
  EXPECT_EQ(dry.RanDry(true), "the sound server's queue ran dry");
  EXPECT_FALSE(dry.LongQueueNext());
}

}  // namespace
}  // namespace dsound::pulse

}  // namespace soundparts
