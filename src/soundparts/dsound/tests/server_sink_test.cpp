// The model of the server's sink that the closed-loop tests of the long queue stand on: it
// must read a block ahead of what is heard, take back or keep what it has read as its switch
// says, begin late when told, and answer as libpulse would hand the answers on. At 1000 frames
// a second of one byte each, a frame is a millisecond and a byte.
#include <gtest/gtest.h>

#include <vector>

#include "soundparts/dsound/testing/server_sink.h"

namespace soundparts {

namespace dsound::testing {
namespace {

using std::chrono::milliseconds;
using Clock = ServerSink::Clock;

const Clock::time_point kUncork = Clock::time_point{} + std::chrono::hours(1);

SinkSettings Sink(bool takesBack, milliseconds lateBegin = milliseconds{0}) {
  return {"test", takesBack, milliseconds{20}, milliseconds{5}, lateBegin};
}

void WriteFilled(ServerSink& sink, std::uint8_t value, std::uint64_t from, std::uint64_t to) {
  const std::vector<std::uint8_t> data(to - from, value);
  sink.Write(data.data(), data.size(), from);
}

TEST(ServerSinkTest, ReadsWholeBlocksItsLatencyAheadAndAnswersSo) {
  for (const bool takesBack : {true, false}) {
    SCOPED_TRACE(takesBack ? "takes back" : "takes nothing back");
    ServerSink sink(Sink(takesBack), 1000, 1);
    WriteFilled(sink, 1, 0, 100);
    sink.Uncork(kUncork);
    sink.RunTo(kUncork + milliseconds{12});
    EXPECT_EQ(sink.HeardFrame(), 12u);
    EXPECT_EQ(sink.ReadFrame(), 30u);  // 12 + 20, down to whole blocks of 5
    const pulse::TimingAnswer answer =
        sink.Answer(kUncork + milliseconds{12}, kUncork + milliseconds{13});
    EXPECT_TRUE(answer.playing);
    EXPECT_EQ(answer.readIndex, 30);
    EXPECT_EQ(answer.writeIndex, 100);
    EXPECT_EQ(answer.sinkLatency, milliseconds{18});
    EXPECT_EQ(answer.age, milliseconds{1});
    EXPECT_EQ(sink.StreamTime(kUncork + milliseconds{12}, answer), milliseconds{12});
    // Final so far: what is heard, or all that was read where nothing is taken back.
    EXPECT_EQ(sink.Queue().Played().size(), takesBack ? 12u : 30u);
    EXPECT_EQ(sink.Underruns(), 0);
  }
}

TEST(ServerSinkTest, AWriteOverWhatTheSinkReadReplacesItOnlyWhereItTakesItBack) {
  struct Case {
    const char* name;
    bool takesBack;
    std::uint64_t from, to;  // the rewrite, once the sink has heard 12 and read 30
    std::uint64_t firstNew;  // the first frame played from it
  };
  const Case cases[] = {
      {"taken back: from the frame heard on", true, 14, 100, 14},
      {"taken back: a write over what is heard loses that part", true, 5, 100, 12},
      {"kept: what was read stays", false, 20, 100, 30},
      {"kept: a write wholly over what was read is dropped", false, 14, 28, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSink sink(Sink(c.takesBack), 1000, 1);
    WriteFilled(sink, 1, 0, 100);
    sink.Uncork(kUncork);
    sink.RunTo(kUncork + milliseconds{12});
    WriteFilled(sink, 2, c.from, c.to);
    if (c.to < 100) WriteFilled(sink, 1, 30, 100);  // the rest of the queue, written again
    sink.RunTo(kUncork + milliseconds{80});
    const std::vector<std::uint8_t>& played = sink.Queue().Played();
    ASSERT_GE(played.size(), 80u);
    for (std::uint64_t f = 0; f < 80; ++f) {
      const std::uint8_t want = f >= c.firstNew && f >= c.from && f < c.to ? 2 : 1;
      ASSERT_EQ(played[f], want) << "frame " << f;
    }
    EXPECT_EQ(sink.Queue().StaleBytesPlayed(), 0u);
  }
}

TEST(ServerSinkTest, ALateBeginAnswersNotPlayingWhileLibpulseCountsFromTheUncork) {
  ServerSink sink(Sink(true, milliseconds{50}), 1000, 1);
  WriteFilled(sink, 1, 0, 200);
  sink.Uncork(kUncork);
  EXPECT_EQ(sink.StreamTime(kUncork + milliseconds{30}, std::nullopt), std::nullopt);
  sink.RunTo(kUncork + milliseconds{30});
  const pulse::TimingAnswer waiting =
      sink.Answer(kUncork + milliseconds{30}, kUncork + milliseconds{31});
  EXPECT_FALSE(waiting.playing);
  EXPECT_EQ(waiting.readIndex, 0);
  EXPECT_EQ(waiting.sinkLatency, milliseconds{20});  // until the sink begins it
  EXPECT_EQ(sink.StreamTime(kUncork + milliseconds{40}, waiting), milliseconds{40});
  EXPECT_TRUE(sink.Queue().Played().empty());
  sink.RunTo(kUncork + milliseconds{62});
  const pulse::TimingAnswer playing =
      sink.Answer(kUncork + milliseconds{62}, kUncork + milliseconds{63});
  EXPECT_TRUE(playing.playing);
  EXPECT_EQ(playing.readIndex, 30);
  EXPECT_EQ(sink.StreamTime(kUncork + milliseconds{63}, playing), milliseconds{13});
}

TEST(ServerSinkTest, ASinkThatReadsPastWhatIsHeldRunsDry) {
  ServerSink sink(Sink(true), 1000, 1);
  WriteFilled(sink, 1, 0, 25);
  sink.Uncork(kUncork);
  sink.RunTo(kUncork);
  EXPECT_EQ(sink.Underruns(), 0);  // it has read 20 of 25
  sink.RunTo(kUncork + milliseconds{12});
  EXPECT_EQ(sink.Underruns(), 1);
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
