/*
 * Drives a LongQueuePlan, a Mixer and a ServerSink as one loop in simulated time. RunTo picks the
 * earliest of the timer and the pending asks, moves the clock and the server there, and handles
 * that one thing before it looks again. A wake tells the plan what has been heard, lets it decide
 * on a refill, and sets the timer anew; answers feed the plan the server's timing two turns after
 * the ask. Mixer changes only raise a flag, which RunTo turns into a wake before time moves.
 */
#include "soundparts/dsound/testing/plan_loop.h"

#include <algorithm>

namespace soundparts {

namespace dsound::testing {

using pulse::LongQueuePlan;
using std::chrono::duration_cast;
using std::chrono::microseconds;

// The order matters: the plan is opened before its margin goes to the mixer, and the silence and
// first queue are written before the uncork, so the server has data when it starts. 8-bit PCM is
// unsigned, hence 0x80 for its silence.
PlanLoop::PlanLoop(Mixer& mixer, ServerSink& server, Clock::time_point now)
    : mixer_(mixer), server_(server), now_(now) {
  const PcmFormat format = mixer.OutputFormat();
  frameBytes_ = format.BlockAlign();
  plan_.SetServerTakesBack(server.Settings().takesBack);
  plan_.Open(format.rate, frameBytes_, now_);
  mixer.UseQueue(true, plan_.MarginFrames());
  mixer.SetChangeListener(this);
  writer_.Prepare(frameBytes_);
  writer_.WriteLead(format.bits == 8 ? std::uint8_t{0x80} : std::uint8_t{0});
  Fill(false, plan_.Frames(LongQueuePlan::kQueue));
  SetTimer();
  server_.Uncork(now_);
  ServerRunsTo(now_);
  AskTiming(/*force=*/true);
}

PlanLoop::~PlanLoop() {
  mixer_.SetChangeListener(nullptr);
  mixer_.UseQueue(false, 0);
}

// Server frames count from the stream's start, mixer frames from the plan's origin: heard 1500
// with origin 500 gives 1000. The test avoids unsigned wrap-around before the origin.
std::uint64_t PlanLoop::HeardInModel() const {
  const std::uint64_t heard = server_.HeardFrame();
  return heard > plan_.Origin() ? heard - plan_.Origin() : 0;
}

void PlanLoop::RunTo(Clock::time_point until, const std::function<void()>& afterWake) {
  for (;;) {
    if (changed_) {
      // Cleared before the wake, so that a change reported during it is kept for the next round.
      changed_ = false;
      Wake(/*change=*/true);
    }
    // The next thing to happen: the server takes or hands on an answer, or the timer fires.
    Clock::time_point next = until;
    std::optional<std::size_t> ask;
    for (std::size_t i = 0; i < asks_.size(); ++i) {
      const Clock::time_point at = asks_[i].answer ? asks_[i].arrives : asks_[i].taken;
      // An ask due exactly at `until` is still handled, but a timer due then waits for a later
      // RunTo, since it must be strictly earlier. Between asks due together, the one made first
      // wins.
      if (at < next || (!ask && at == next)) {
        next = at;
        ask = i;
      }
    }
    const bool timer = timer_ && *timer_ < next;
    if (timer) next = *timer_;
    now_ = std::max(now_, next);
    // An underrun here may append to asks_. `ask` is an index, not a pointer, so it stays valid.
    ServerRunsTo(now_);
    if (timer) {
      timer_.reset();
      Wake(/*change=*/false);
      if (afterWake) afterWake();
    } else if (ask && !asks_[*ask].answer) {
      // First of an ask's two stops: the server's state is captured now and delivered a turn
      // later. An ask made at 5 ms is captured at 6 ms and handed on at 7 ms.
      asks_[*ask].answer = server_.Answer(asks_[*ask].taken, asks_[*ask].arrives);
    } else if (ask) {
      Answered(*ask);
    } else {
      return;
    }
  }
}

void PlanLoop::Call(const std::function<void()>& call) {
  // The mixer counts the estimate on at the output rate from its `at`; on the simulated clock.
  HeardEstimate counted = published_;
  // An estimate at the epoch carries no time to count from. Otherwise 10 ms at 22050 Hz adds 220
  // frames, rounded down. published_ itself stays as it was, so repeated calls don't add up
  // rounding errors.
  if (counted.at != Clock::time_point{}) {
    const auto since = duration_cast<microseconds>(std::max(Clock::duration{0}, now_ - counted.at));
    counted.frame +=
        static_cast<std::uint64_t>(since.count()) * mixer_.OutputFormat().rate / 1000000;
  }
  counted.at = {};
  mixer_.PublishEstimate(counted);
  call();
}

void PlanLoop::Changed() noexcept {
  // The first of several changes sets the time, so the lag is measured from the oldest one not yet
  // measured.
  if (!changedAt_) changedAt_ = now_;
  changed_ = true;
}

void PlanLoop::ServerRunsTo(Clock::time_point t) {
  server_.RunTo(t);
  if (server_.Underruns() == underruns_) return;
  underruns_ = server_.Underruns();
  // The underflow callback.
  AskTiming(/*force=*/true);
  FallBack(plan_.RanDry(mixer_.AnyPlaying()));
}

void PlanLoop::FallBack(std::optional<std::string_view> why) {
  // Only the reason is recorded; the loop goes on driving the same plan.
  if (why) fallBacks_.emplace_back(*why);
}

// --- As the glue ---

std::optional<microseconds> PlanLoop::StreamTime() const {
  return server_.StreamTime(now_, timing_);
}

std::optional<pulse::TimingAnswer> PlanLoop::Timing() const {
  std::optional<pulse::TimingAnswer> timing = timing_;
  // libpulse gives the answer's age as of now, and the write index after its own writes.
  if (timing) {
    timing->age = duration_cast<microseconds>(now_ - timingTaken_);
    timing->writeIndex = writeIndex_;
  }
  return timing;
}

void PlanLoop::Publish(const HeardEstimate& estimate) {
  published_ = estimate;
  HeardEstimate standing = estimate;
  standing.at = {};
  mixer_.PublishEstimate(standing);
  mixer_.SetChangeMargin(plan_.MarginFrames());
}

void PlanLoop::Wake(bool change) {
  // The plan looks at the time before it decides on a fill, and the timer comes last because the
  // fill changes what is queued.
  if (plan_.AskingOften()) AskTiming();
  const std::uint64_t next = LookAndTell();
  const pulse::FillStep step = plan_.AtWake(change, next, mixer_.AnyPlaying());
  if (step.askTiming) AskTiming();
  if (step.fill) Fill(change, step.end);
  SetTimer();
}

std::uint64_t PlanLoop::LookAndTell() {
  const std::optional<microseconds> time = StreamTime();
  plan_.Look(time, now_);
  const std::uint64_t next = mixer_.HeardUpTo(plan_.Heard(), plan_.HeardRuns(now_));
  Publish(plan_.EstimateAfterLook(time, Timing(), now_));
  return next;
}

void PlanLoop::SetTimer() {
  FallBack(plan_.CheckRewritesInPlace(Timing()));
  const std::uint64_t next = LookAndTell();
  const std::optional<microseconds> in = plan_.WakeIn(next, now_);
  // With no time from the plan the timer stays off, and only a change wakes the loop again.
  timer_.reset();
  if (in) timer_ = now_ + *in;
}

void PlanLoop::AskTiming(bool force) {
  if (plan_.TimingDue(now_, force)) AskServer(/*forLag=*/false);
}

void PlanLoop::AskServer(bool forLag) {
  asks_.push_back({now_ + kServerTurn, now_ + 2 * kServerTurn, forLag, std::nullopt});
}

void PlanLoop::Answered(std::size_t index) {
  timing_ = asks_[index].answer;
  timingTaken_ = asks_[index].taken;
  // Copied out first, because the erase destroys the entry.
  const bool forLag = asks_[index].forLag;
  asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(index));
  // The latency-update callback, then the ask's own.
  plan_.Answered(*Timing(), now_);
  Publish(plan_.EstimateAfterAnswer(Timing()));
  if (forLag && plan_.LagAnswered(StreamTime())) mixer_.SetChangeMargin(plan_.MarginFrames());
}

void PlanLoop::Fill(bool change, std::uint64_t end) {
  writer_.Fill(mixer_, change, end, [this] { MeasureChange(); });
}

bool PlanLoop::Writes::Write(const std::uint8_t* data, std::size_t bytes, std::int64_t offset) {
  const auto index = static_cast<std::uint64_t>(offset);
  loop.server_.Write(data, bytes, index);
  // libpulse keeps the write index of its timing info up to date with its own writes.
  loop.writeIndex_ = static_cast<std::int64_t>(index + bytes);
  return true;
}

void PlanLoop::MeasureChange() {
  const std::optional<Clock::time_point> changed = changedAt_;
  // Taken once, so the next change starts a new measure. The lag's ask goes straight to the
  // server, without asking TimingDue.
  changedAt_.reset();
  if (plan_.MeasureLag(changed, now_, StreamTime())) AskServer(/*forLag=*/true);
}

}  // namespace dsound::testing

}  // namespace soundparts
