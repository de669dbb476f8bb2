// The policy of the native output's long queue, apart from the server and the clock: what is
// heard, where a change applies, when to wake, refill and ask for the timing, how large the
// change margin is, and when the long queue gives way to the short one. The output's glue
// (pulse_output.cpp) feeds it the server's answers and the time, and does what it says; a
// test drives it with tables of answers and times.
//
// Every frame here is an output frame of the mixer's (0 at the stream's first quantum after
// the silence that leads it), every time a steady_clock time point passed in. The stream's
// own indexes (the server's read and write index) are bytes from the stream's start, which
// lies Origin() frames before the mixer's frame 0.
//
// Not thread-safe: the output's thread (libpulse's main loop) owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "soundparts/dsound/engine/heard_estimate.h"

namespace soundparts {

namespace dsound::pulse {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// One timing answer of the server, as libpulse hands it on.
struct TimingAnswer {
  bool playing = false;                    // the server plays the stream
  std::optional<std::int64_t> readIndex;   // bytes; none where libpulse marks it unknown
  std::optional<std::int64_t> writeIndex;  // bytes; likewise
  microseconds sinkLatency{0};             // how far ahead of what is heard the sink has read
  microseconds age{0};                     // how old the answer is when it arrives
};

// What a wake does about the queue.
struct FillStep {
  bool fill = false;        // render and write up to `end`
  bool askTiming = false;   // ask for the timing first (where it is due, see TimingDue)
  std::uint64_t end = 0;    // the frame up to which the queue is to reach
};

class LongQueuePlan {
 public:
  // The queue's length ahead of what is heard while something plays, and the refill mark.
  // Every PulseAudio client pays 60-90 us of CPU per wake-up of its thread, and the server as
  // much again for every message: the cost follows how often the output wakes and writes,
  // hardly how much it renders. 900 ms keeps the demo's stream (a 2000 ms buffer whose
  // notification comes as each half begins) at two wakes a second, its notification's and
  // one refill, and stays short of the half that its handler refills, which so costs no
  // rewrite (400 ms: five refills a second).
  static constexpr milliseconds kQueue{900};
  static constexpr milliseconds kRefillAt{300};
  // A sink that another stream holds at a longer latency reads further ahead than kSink: the
  // queue and its refill mark then reach that much further, so that the sink never reads past
  // the queue's end, with kRefillSlack to spare for a refill that comes late; the queue stays
  // within kLongestQueue, as far back as a change can still reach (the mixer's voices keep
  // their state for 1.28 s of quanta).
  static constexpr milliseconds kRefillSlack{100};
  static constexpr milliseconds kLongestQueue{1200};
  // While nothing plays, only this much silence is rendered ahead: the output closes after a
  // second of silence as rendered, so that it still closes only after 600 ms heard.
  static constexpr milliseconds kIdleQueue{400};
  // How far ahead of what is heard the sink may mix. A change is written over what the sink
  // has already mixed (the server takes that back), so this costs no latency, while a short
  // sink latency makes the server itself wake often (about once per sink latency: at 50 ms
  // ~50 times a second, against ~1400 at the shortest). It stays short of the refill mark: at
  // 200 ms the queue's last 100 ms cover a refill that comes late.
  static constexpr milliseconds kSink{200};
  // The server asks for more each time the sink has read about half its minimum request; its
  // requests are not needed (the timer refills), and each would wake the output's thread.
  static constexpr milliseconds kServerRequest{4000};
  // libpulse's automatic timing updates came every 1.5 s once a stream plays, each a wake for
  // its request and one for its answer; the output asks in wakes that come anyway, soon after
  // the start (first after kFirstTimingGap, doubling) and then every kTiming.
  static constexpr milliseconds kFirstTimingGap{100};
  static constexpr milliseconds kTiming{2000};
  // A PulseAudio sink at a long latency (a fresh server's null sink: 2 s; or one that another
  // stream holds there) begins a new stream only once it has played out what it mixed ahead:
  // 1.2-2 s measured. Until then the server's answers say that the stream does not play and
  // that it has read nothing, while libpulse counts the stream's time on from the uncork.
  // What is heard stays at the stream's start until the sink's latency in the last such
  // answer has run out; the output looks again kWaitingLook after that, or sooner for a
  // notification or the refill, and asks the server at each look, up to kWaitingAsks times,
  // until it says that the stream plays.
  static constexpr milliseconds kWaitingLook{100};
  static constexpr int kWaitingAsks = 30;
  // That begin is a prediction, and the sink reads a block of the stream at once when it
  // begins: until the server says that the stream plays, a change goes this much further past
  // what is heard. Without it a change made just before the begin lost up to 6 ms of its head
  // to a recorder of the sink's monitor.
  static constexpr milliseconds kWaitingLead{50};
  // Where a change applies. The server reads the stream a block at a time, as far ahead of
  // what is heard as its sink's latency, and hands each block on when the block's first frame
  // is due. PulseAudio takes back what its sink has read ahead when it is written over, but
  // not what it has handed to a recorder of the sink's monitor; PipeWire's server takes back
  // nothing. So a change goes after what the server has read (its read index, or a block past
  // the frame heard once that was due) where the server takes nothing back or where the sink
  // reads no more than kShortReadAhead ahead: some recorder or player on it wants sound soon,
  // and the read index is then near. Where the sink reads far ahead and takes it back, a
  // change goes kLeadPastHeard after the frame heard, for what the sink hands on ahead of the
  // frame heard in any case. The sink's block: the most that it read ahead in the server's
  // last kReadAheadAnswers timing answers while the stream played.
  static constexpr microseconds kShortReadAhead{30000};
  static constexpr std::size_t kReadAheadAnswers = 32;
  // Besides, the margin covers how far the server has played on, by its own answer right
  // after the write, past what this side took as heard when the change was made (the thread's
  // wake-up, one quantum's render, the write, and the estimate's own lag): 0.5-0.9 ms on a
  // quiet machine, 2-4 ms under a thread checker. It follows the worst recent such lag twice
  // over, within bounds; a spike decays over some twenty changes. Measured with a recorder at
  // 5 ms (blocks of up to 10 ms): a margin of 6 ms after the frame heard cut up to 9 ms off the
  // head of a sound.
  static constexpr microseconds kLeadPastHeard{4000};
  static constexpr microseconds kMinMargin{6000};
  static constexpr microseconds kMinMarginPastRead{1500};
  static constexpr microseconds kMaxMargin{40000};
  static constexpr microseconds kFirstWorstLag{2500};
  static constexpr double kLagDecay = 0.9;

  // A new stream at `rate` frames a second of `frameBytes` each, opened at `now`. What the
  // plan learnt of the server (its lag, whether it takes back what it read, whether a change
  // goes past what it read) is kept from the last stream; a change made before `now` is no
  // measure of this one.
  void Open(std::uint32_t rate, std::uint32_t frameBytes, Clock::time_point now);
  // What the server says it is, once connected: false on PipeWire's server, which never takes
  // back what it has read.
  void SetServerTakesBack(bool takesBack) { serverTakesBack_ = takesBack; }
  bool ServerTakesBack() const { return serverTakesBack_; }
  // The frames of silence that lead the stream (one quantum): the first few milliseconds of a
  // new stream on a sink did not reach the sink's monitor (4.5-7.5 ms measured).
  std::uint64_t Origin() const { return origin_; }
  std::uint32_t QuantumFrames() const { return rate_ / 100; }
  // The frames that `d` lasts at the stream's rate (rounded down).
  std::uint64_t Frames(microseconds d) const;

  // --- The server's answers ---
  // Each timing answer once, as it arrives (libpulse's latency-update callback).
  void Answered(const TimingAnswer& answer, Clock::time_point now);
  // The frame that libpulse's clock says is heard now (its stream time, interpolated between
  // answers; none before the first answer): what is heard moves on to it, never back, and no
  // further than the sink's begin of a stream that it has not begun yet.
  void Look(std::optional<microseconds> streamTime, Clock::time_point now);
  std::uint64_t Heard() const { return heard_; }
  // Whether what is heard counts on in time: not before the sink begins the stream.
  bool HeardRuns(Clock::time_point now) const;
  // Whether the server has not begun the stream and is asked often (see kWaitingLook).
  bool AskingOften() const { return waiting_ && waitingAsks_ < kWaitingAsks; }

  // --- What the mixer is told ---
  // After a look: the frame that a change can still replace and where the server's read
  // floor lies, by `timing`, the stream's timing as libpulse has it now (none before the first
  // answer). Before the server's first timing answer the stream has played at most what the
  // time since its first write holds; before the sink begins it a change goes kWaitingLead
  // further. `streamTime` is the look's.
  HeardEstimate EstimateAfterLook(std::optional<microseconds> streamTime,
                                  const std::optional<TimingAnswer>& timing, Clock::time_point now);
  // After a timing answer: the last estimate with the read floor that the answer gives; where
  // the answer says that the sink has not begun the stream, standing until its begin.
  HeardEstimate EstimateAfterAnswer(const std::optional<TimingAnswer>& timing);
  // The margin after the estimate's frame that a change takes, in output frames.
  std::uint32_t MarginFrames() const;

  // --- The writes ---
  // The queue's frames from `at` to `at + frames` were written at `now`.
  void Wrote(std::uint64_t at, std::uint64_t frames, Clock::time_point now);
  // The end of what was written.
  std::uint64_t WrittenEnd() const { return next_; }
  // When the queue is down to its refill mark.
  std::uint64_t RefillFrame() const;
  // How much further than usual the queue and its refill mark reach for the sink's read-ahead.
  milliseconds Reach() const;

  // --- When to do what ---
  // What a wake does after its look: `change` (a caller changed what is heard: it is written
  // at once), `nextSignal` (the frame at which the next position is heard, ~0 for none) and
  // whether anything plays. A refill that falls due before the next notification is done in
  // this wake, where at least half a refill's worth has been played since the last one.
  FillStep AtWake(bool change, std::uint64_t nextSignal, bool anyPlaying) const;
  // How long until the next wake after a look: the next notification, the refill, or (while
  // the sink has not begun the stream) the next look; none where nothing is ahead.
  std::optional<microseconds> WakeIn(std::uint64_t nextSignal, Clock::time_point now) const;
  // Whether the timing is to be asked for now (the last answer is old; `force`: in any case),
  // and if so counts the ask.
  bool TimingDue(Clock::time_point now, bool force = false);

  // --- The change margin, from the measured lag ---
  // A change's first quantum has been written at `now`; `changedAt` is when it was made. True
  // where its lag is to be measured: the output asks for the timing and reports the answer
  // to LagAnswered. No measure is under way then, and the change was made during this stream.
  bool MeasureLag(std::optional<Clock::time_point> changedAt, Clock::time_point now,
                  std::optional<microseconds> streamTime);
  // The answer to that ask: libpulse's clock right after it (none: no answer). Returns
  // whether the margin changed.
  bool LagAnswered(std::optional<microseconds> streamTime);

  // --- Falling back to the short queue ---
  // The reason for falling back, once: the server puts what is written over its queue behind
  // it instead of in its place (its write index in `timing`, the stream's timing as libpulse
  // has it now, runs past the end of what was written).
  std::optional<std::string_view> CheckRewritesInPlace(const std::optional<TimingAnswer>& timing);
  // The queue ran dry (an underflow): the reason, once, where something plays (silence that
  // runs out is no loss).
  std::optional<std::string_view> RanDry(bool anyPlaying);
  // Whether the next stream takes the long queue.
  bool LongQueueNext() const { return !shortQueueFromNow_; }

 private:
  microseconds SinceBegin(Clock::time_point now) const;
  std::optional<std::string_view> FallBack(std::string_view why);

  std::uint32_t rate_ = 22050;
  std::uint32_t frameBytes_ = 4;
  bool serverTakesBack_ = true;
  std::uint64_t origin_ = 0;
  Clock::time_point opened_{};
  std::uint64_t next_ = 0;   // the end of what was written
  std::uint64_t heard_ = 0;  // the frame heard at the last look, and when that was
  Clock::time_point lookedAt_{};
  Clock::time_point started_{};  // the stream's first write
  // Asking for the timing: when last, and how long until the next.
  Clock::time_point timingAsked_{};
  milliseconds timingEvery_ = kFirstTimingGap;
  // The server's last timing answer: whether it had not begun the stream, and when its sink
  // would (see kWaitingLook); the asks made since the wait began.
  bool waiting_ = false;
  Clock::time_point beginsAt_{};
  int waitingAsks_ = 0;
  // How far the sink read ahead in the last answers, each counted once.
  std::array<microseconds, kReadAheadAnswers> readAhead_{};
  std::size_t readAheadNext_ = 0;
  bool pastRead_ = false;  // a change goes after what the server has read
  HeardEstimate published_{};
  // The lag: the worst recent one (kept from one stream to the next) and the one measured.
  double worstLagUs_ = static_cast<double>(kFirstWorstLag.count());
  bool lagAsked_ = false;
  double lagLateUs_ = 0;
  std::uint64_t lagHeardAtWrite_ = 0;
  bool shortQueueFromNow_ = false;
};

}  // namespace dsound::pulse

}  // namespace soundparts
