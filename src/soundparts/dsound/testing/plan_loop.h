// The native output's long queue in a closed loop, for tests: the policy (LongQueuePlan) and
// the mixer, driven as the output's glue drives them, against the model of the server
// (ServerSink), on a simulated clock that only the test moves. Every wake, refill, rewrite,
// timing ask and lag measure happens where the glue would do it; nothing sleeps.
//
// Two things differ from the glue, for the simulated clock's sake. The mixer counts its
// estimate on with the real clock: this driver publishes it standing (`at` at the epoch) and,
// before each caller's call, counts it on to the simulated now itself, as the mixer would.
// A change is written before time moves on (the glue's eventfd wake, without its delay).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"
#include "soundparts/dsound/outputs/pulse/queue_writer.h"
#include "soundparts/dsound/testing/server_sink.h"

namespace soundparts {

namespace dsound::testing {

class PlanLoop final : private Mixer::ChangeListener {
 public:
  using Clock = pulse::Clock;
  // How long the server takes to take an answer after the ask, and as long again to hand it on.
  static constexpr std::chrono::microseconds kServerTurn{1000};

  // Opens the stream at `now`, as the output's Open does: the plan, the mixer's queue, the
  // leading silence and the first queue, the timer, the uncork and the first timing ask.
  PlanLoop(Mixer& mixer, ServerSink& server, Clock::time_point now);
  // Closes it: the mixer stops using the queue and telling this driver of changes.
  ~PlanLoop();
  PlanLoop(const PlanLoop&) = delete;
  PlanLoop& operator=(const PlanLoop&) = delete;

  Clock::time_point Now() const { return now_; }
  // Time runs on to `until`: a change waiting is written first, then the server plays, its
  // answers arrive and the timer wakes, in their order. `afterWake` runs after each wake of the
  // timer, where the handler of an event that it signalled would run (it may call Call).
  void RunTo(Clock::time_point until, const std::function<void()>& afterWake = {});
  // A caller's call at Now(). A change that it makes is written before time moves on.
  void Call(const std::function<void()>& call);

  const pulse::LongQueuePlan& Plan() const { return plan_; }
  // The mixer frame heard in the model now (0 before the stream's first).
  std::uint64_t HeardInModel() const;
  // The reasons that the plan gave for falling back to the short queue.
  const std::vector<std::string>& FallBacks() const { return fallBacks_; }

 private:
  struct Ask {
    Clock::time_point taken;
    Clock::time_point arrives;
    bool forLag;  // the lag measure's ask (OnLagAnswer after the update)
    std::optional<pulse::TimingAnswer> answer;
  };

  void Changed() noexcept override;
  void Wake(bool change);
  std::uint64_t LookAndTell();
  void SetTimer();
  void AskTiming(bool force = false);
  void AskServer(bool forLag);
  void Answered(std::size_t index);
  void Fill(bool change, std::uint64_t end);
  void MeasureChange();
  void Publish(const HeardEstimate& estimate);
  std::optional<std::chrono::microseconds> StreamTime() const;
  std::optional<pulse::TimingAnswer> Timing() const;
  void ServerRunsTo(Clock::time_point t);
  void FallBack(std::optional<std::string_view> why);

  Mixer& mixer_;
  ServerSink& server_;
  pulse::LongQueuePlan plan_;
  std::uint32_t frameBytes_;
  Clock::time_point now_;
  std::optional<Clock::time_point> timer_;
  std::vector<Ask> asks_;
  // The last answer handed on, with the time it was taken (libpulse's timing info).
  std::optional<pulse::TimingAnswer> timing_;
  Clock::time_point timingTaken_{};
  std::int64_t writeIndex_ = 0;
  HeardEstimate published_{};
  bool changed_ = false;
  std::optional<Clock::time_point> changedAt_;
  int underruns_ = 0;
  // The output's own writer, into the model.
  struct Writes {
    PlanLoop& loop;
    bool Write(const std::uint8_t* data, std::size_t bytes, std::int64_t offset);
    Clock::time_point Now() const { return loop.now_; }
  };
  Writes writes_{*this};
  pulse::QueueWriter<Writes> writer_{writes_, plan_};
  std::vector<std::string> fallBacks_;
};

}  // namespace dsound::testing

}  // namespace soundparts
