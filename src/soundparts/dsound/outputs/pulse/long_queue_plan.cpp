#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

#include <algorithm>

namespace soundparts {

namespace dsound::pulse {

using std::chrono::duration_cast;

void LongQueuePlan::Open(std::uint32_t rate, std::uint32_t frameBytes, Clock::time_point now) {
  rate_ = rate;
  frameBytes_ = frameBytes;
  origin_ = QuantumFrames();
  opened_ = now;
  next_ = 0;
  heard_ = 0;
  lookedAt_ = {};
  started_ = {};
  timingAsked_ = {};
  timingEvery_ = kFirstTimingGap;
  waiting_ = false;
  beginsAt_ = {};
  waitingAsks_ = 0;
  readAhead_.fill(microseconds{0});
  published_ = {};
  lagAsked_ = false;
}

std::uint64_t LongQueuePlan::Frames(microseconds d) const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count())) * rate_ / 1000000;
}

void LongQueuePlan::Answered(const TimingAnswer& answer, Clock::time_point now) {
  if (answer.playing) readAhead_[readAheadNext_++ % kReadAheadAnswers] = answer.sinkLatency;
  // Not begun: not playing, and nothing read. PipeWire's server begins a stream at once.
  waiting_ = serverTakesBack_ && !answer.playing && answer.readIndex.has_value() &&
             *answer.readIndex <= static_cast<std::int64_t>(origin_ * frameBytes_);
  if (waiting_) {
    beginsAt_ = now + answer.sinkLatency - answer.age;
  } else {
    waitingAsks_ = 0;
  }
}

microseconds LongQueuePlan::SinceBegin(Clock::time_point now) const {
  return duration_cast<microseconds>(now - beginsAt_);
}

bool LongQueuePlan::HeardRuns(Clock::time_point now) const {
  return !waiting_ || SinceBegin(now) >= microseconds{0};
}

void LongQueuePlan::Look(std::optional<microseconds> streamTime, Clock::time_point now) {
  if (!streamTime) return;
  lookedAt_ = now;
  const std::uint64_t played = Frames(*streamTime);
  std::uint64_t frame = played > origin_ ? played - origin_ : 0;
  if (waiting_) {
    // The sink begins with the stream's first frame, the leading silence's.
    const std::uint64_t begun = Frames(SinceBegin(now));
    frame = std::min(frame, begun > origin_ ? begun - origin_ : 0);
  }
  heard_ = std::max(heard_, frame);
}

HeardEstimate LongQueuePlan::EstimateAfterLook(std::optional<microseconds> streamTime,
                                               const std::optional<TimingAnswer>& timing,
                                               Clock::time_point now) {
  if (!streamTime) {
    published_.frame = 0;
    published_.at = started_;
    return published_;
  }
  published_.frame = heard_ + (waiting_ ? Frames(kWaitingLead) : 0);
  // A stream that the sink has not begun stands until it does.
  published_.at = waiting_ ? std::max(now, beginsAt_) : now;
  return EstimateAfterAnswer(timing);
}

HeardEstimate LongQueuePlan::EstimateAfterAnswer(const std::optional<TimingAnswer>& timing) {
  if (waiting_) {
    // The answer says that the sink has not begun the stream: what was told as heard stands
    // at the stream's start until the predicted begin, not from the first write on.
    published_.frame = heard_ + Frames(kWaitingLead);
    published_.at = std::max(beginsAt_, lookedAt_);
  }
  // An answer whose read index libpulse does not know leaves the floor as it was.
  if (!timing || !timing->readIndex) return published_;
  const microseconds readAhead = *std::max_element(readAhead_.begin(), readAhead_.end());
  pastRead_ = !serverTakesBack_ || readAhead <= kShortReadAhead;
  if (!pastRead_) {
    published_.readFloor = 0;
    published_.readBlock = 0;
    return published_;
  }
  const auto read = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *timing->readIndex)) / frameBytes_;
  published_.readFloor = read > origin_ ? read - origin_ : 0;
  published_.readBlock = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, Frames(readAhead)));
  return published_;
}

std::uint32_t LongQueuePlan::MarginFrames() const {
  const microseconds lag{static_cast<std::int64_t>(2 * worstLagUs_)};
  const microseconds margin = pastRead_ ? std::clamp(lag, kMinMarginPastRead, kMaxMargin)
                                        : std::clamp(kLeadPastHeard + lag, kMinMargin, kMaxMargin);
  return static_cast<std::uint32_t>(Frames(margin));
}

void LongQueuePlan::Wrote(std::uint64_t at, std::uint64_t frames, Clock::time_point now) {
  if (next_ == 0) started_ = now;
  next_ = at + frames;
}

milliseconds LongQueuePlan::Reach() const {
  const microseconds readAhead = *std::max_element(readAhead_.begin(), readAhead_.end());
  const auto beyond = std::chrono::ceil<milliseconds>(readAhead + kRefillSlack - kRefillAt);
  return std::clamp(beyond, milliseconds{0}, kLongestQueue - kQueue);
}

std::uint64_t LongQueuePlan::RefillFrame() const {
  const std::uint64_t low = Frames(kRefillAt + Reach());
  return next_ > low ? next_ - low : 0;
}

FillStep LongQueuePlan::AtWake(bool change, std::uint64_t nextSignal, bool anyPlaying) const {
  const std::uint64_t refillStep = Frames(kQueue - kRefillAt);
  const std::uint64_t end = heard_ + Frames((anyPlaying ? kQueue : kIdleQueue) + Reach());
  // (A timer may fire a little before its frame.)
  const bool due = heard_ + QuantumFrames() >= RefillFrame();
  if (change) return {.fill = true, .askTiming = false, .end = end};
  if (due || (RefillFrame() <= nextSignal && next_ + refillStep / 2 <= end)) {
    return {.fill = true, .askTiming = true, .end = end};
  }
  return {.fill = false, .askTiming = false, .end = end};
}

std::optional<microseconds> LongQueuePlan::WakeIn(std::uint64_t nextSignal,
                                                  Clock::time_point now) const {
  std::uint64_t wakeAt = std::min(nextSignal, RefillFrame());
  if (AskingOften()) wakeAt = std::min(wakeAt, heard_ + Frames(kWaitingLook));
  if (wakeAt == ~std::uint64_t{0}) return std::nullopt;
  std::uint64_t frames = wakeAt > heard_ ? wakeAt - heard_ : 1;
  // What is heard stands until the sink begins the stream.
  if (!HeardRuns(now)) frames += Frames(-SinceBegin(now));
  return microseconds{static_cast<std::int64_t>(frames * 1000000 / rate_ + 1)};
}

bool LongQueuePlan::TimingDue(Clock::time_point now, bool force) {
  const bool often = AskingOften();
  if (!force && now - timingAsked_ < (often ? kWaitingLook : timingEvery_)) return false;
  timingAsked_ = now;
  if (often) {
    ++waitingAsks_;
  } else {
    timingEvery_ = std::min(2 * timingEvery_, kTiming);
  }
  return true;
}

bool LongQueuePlan::MeasureLag(std::optional<Clock::time_point> changedAt, Clock::time_point now,
                               std::optional<microseconds> streamTime) {
  // A change told while the output was closed is no measure of this stream.
  if (!changedAt || *changedAt < opened_ || lagAsked_) return false;
  lagAsked_ = true;
  timingAsked_ = now;
  lagLateUs_ = static_cast<double>(duration_cast<microseconds>(now - *changedAt).count());
  Look(streamTime, now);
  lagHeardAtWrite_ = heard_;
  return true;
}

bool LongQueuePlan::LagAnswered(std::optional<microseconds> streamTime) {
  lagAsked_ = false;
  // A stream that the server has not begun is no measure of the lag.
  if (!streamTime || waiting_) return false;
  const std::uint64_t played = Frames(*streamTime);
  const std::uint64_t heard = played > origin_ ? played - origin_ : 0;
  const double ahead =
      heard > lagHeardAtWrite_ ? static_cast<double>(heard - lagHeardAtWrite_) * 1e6 / rate_ : 0.0;
  // One answer counts for no more than the largest margin: the next ones tell the rest.
  const double lag = std::min(lagLateUs_ + ahead, static_cast<double>(kMaxMargin.count()));
  const std::uint32_t before = MarginFrames();
  worstLagUs_ = std::max(lag, worstLagUs_ * kLagDecay);
  return MarginFrames() != before;
}

std::optional<std::string_view> LongQueuePlan::FallBack(std::string_view why) {
  if (shortQueueFromNow_) return std::nullopt;
  shortQueueFromNow_ = true;
  return why;
}

std::optional<std::string_view> LongQueuePlan::CheckRewritesInPlace(
    const std::optional<TimingAnswer>& timing) {
  if (!timing || !timing->writeIndex) return std::nullopt;
  if (*timing->writeIndex <= static_cast<std::int64_t>((origin_ + next_) * frameBytes_)) {
    return std::nullopt;
  }
  return FallBack("the sound server appends what is written over its queue");
}

std::optional<std::string_view> LongQueuePlan::RanDry(bool anyPlaying) {
  if (!anyPlaying) return std::nullopt;
  return FallBack("the sound server's queue ran dry");
}

}  // namespace dsound::pulse

}  // namespace soundparts
