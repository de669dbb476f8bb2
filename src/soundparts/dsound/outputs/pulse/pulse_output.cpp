// Real sound through libpulse, to a PulseAudio server or PipeWire's PulseAudio service. The
// stream is created in exactly the mixer's format (the server converts for its sink) and is
// fed from the threaded main loop's own thread, the output's thread.
//
// Two ways to feed it. The long queue (the default): the mixer renders a long way ahead of
// what is heard, this output refills it from its timer, and every change renders again from
// the earliest frame that the server still takes and writes over the queue from there
// (absolute stream indexes: the client knows where each quantum lies, so the seam is exact).
// Cursors and notifications follow what is heard, from a timer set for the next notification
// or the refill, whichever comes first. Every decision of it is LongQueuePlan's; this file is
// the connection, the callbacks and the writes. The short queue, as with the SDL2 output (the
// server holds two periods and asks for one whenever one has been played), where the long one
// fails: a stream that ran dry, or a server that does not put rewritten bytes in place.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/engine/voice_trail.h"
#include "soundparts/dsound/outputs/output_factory.h"
#include "soundparts/dsound/outputs/output_period.h"
#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"
#include "soundparts/dsound/outputs/pulse/main_loop.h"
#include "soundparts/dsound/outputs/pulse/queue_writer.h"
#include "soundparts/dsound/outputs/pulse/short_queue.h"
#include "soundparts/dsound/outputs/pulse/stream_view.h"

namespace soundparts {

namespace dsound {
namespace {

using pulse::Clock;
using pulse::LongQueuePlan;
using pulse::MainLoopLock;
using pulse::TimingAnswer;
using pulse::Wait;
using pulse::WaitUntil;
using std::chrono::microseconds;

// A change must still reach back over the whole queue.
static_assert(LongQueuePlan::kLongestQueue.count() < kTrailQuanta * 10);

// How long the creator's thread waits for a server that accepts the connection but does not
// answer. A local server answers in milliseconds; a later open runs on the output's keeper
// thread, whose callers stop waiting much sooner.
constexpr auto kConnectLimit = std::chrono::seconds(3);

bool LongQueueWanted() {
  const char* value = std::getenv("SOUNDPARTS_PULSE_QUEUE");
  return value == nullptr || std::strcmp(value, "short") != 0;
}

const char* ProgramName() {
  const char* name = program_invocation_short_name;
  return name != nullptr && name[0] != '\0' ? name : "soundparts";
}

std::uint32_t BytesFor(std::chrono::milliseconds d, std::uint32_t rate, std::uint32_t frameBytes) {
  return static_cast<std::uint32_t>(std::uint64_t{rate} * d.count() / 1000 * frameBytes);
}

class PulseOutput final : public OutputDevice, public Mixer::ChangeListener {
 public:
  ~PulseOutput() override {
    Close();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    Close();
    frameBytes_ = format.BlockAlign();
    mixer_ = &mixer;
    queued_ = LongQueueWanted() && plan_.LongQueueNext();
    plan_.Open(format.rate, frameBytes_, Clock::now());
    margin_ = plan_.MarginFrames();
    mixer.UseQueue(queued_, margin_);
    // A change told while the output was closed is no measure of this stream.
    changedAt_.store(0, std::memory_order_relaxed);
    if (!Connect(format)) {
      Close();
      return DSERR_NODRIVER;
    }
    *periodFrames = periodFrames_;
    if (queued_) {
      mixer.SetChangeListener(this);
      const MainLoopLock lock(loop_);
      // The stream starts corked: nothing is read before the queue is there. Silence leads it
      // (see LongQueuePlan::Origin).
      writer_.WriteLead(format.bits == 8 ? std::uint8_t{0x80} : std::uint8_t{0});
      Fill(false, plan_.Frames(LongQueuePlan::kQueue));
      SetTimer();
      if (pa_operation* uncork = pa_stream_cork(stream_, 0, nullptr, nullptr)) {
        pa_operation_unref(uncork);
      }
      // Without libpulse's automatic updates: the first answer after the uncork starts the
      // interpolation of what is heard.
      AskTiming(/*force=*/true);
    }
    return DS_OK;
  }

  // A caller's thread, after a change: the output's thread writes the new quanta. The first
  // change of a burst sets the time that its write is measured against.
  void Changed() noexcept override {
    std::int64_t none = 0;
    changedAt_.compare_exchange_strong(none, Clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

  // Returns once the output's thread has ended, so no render is under way. Anything still
  // queued at the server is dropped: the output closes only after a grace time of silence.
  void Close() noexcept override {
    if (loop_ == nullptr) return;
    if (mixer_ != nullptr) mixer_->SetChangeListener(nullptr);
    {
      const MainLoopLock lock(loop_);
      closing_ = true;
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      if (wakeEvent_ != nullptr) api->io_free(wakeEvent_);
      wakeEvent_ = nullptr;
      if (heardTimer_ != nullptr) api->time_free(heardTimer_);
      heardTimer_ = nullptr;
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
      if (connectTimer_ != nullptr) api->time_free(connectTimer_);
      connectTimer_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    if (mixer_ != nullptr) mixer_->UseQueue(false, 0);
    mixer_ = nullptr;
  }

 private:
  // Connects to the server and opens the stream, waiting up to kConnectLimit. Leaves what it
  // made for Close on failure.
  bool Connect(const PcmFormat& format) {
    pa_sample_spec sampleSpec{};
    sampleSpec.format = format.bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    sampleSpec.rate = format.rate;
    sampleSpec.channels = static_cast<std::uint8_t>(format.channels);
    if (pa_sample_spec_valid(&sampleSpec) == 0) return false;

    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    // Named so that a look at the process tells the output's thread from the others.
    pa_threaded_mainloop_set_name(loop_, "SoundOutput");
    closing_ = false;
    timedOut_ = false;
    lostTold_ = false;
    const MainLoopLock lock(loop_);
    return ConnectLocked(sampleSpec);
  }

  bool ConnectLocked(const pa_sample_spec& sampleSpec) {
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline),
                   std::chrono::duration_cast<microseconds>(kConnectLimit).count());
    connectTimer_ = api->time_new(api, &deadline, &PulseOutput::OnTimeout, this);

    context_ = pa_context_new(api, ProgramName());
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
    // No server of our own is started where none runs: then the SDL2 output is the fallback.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    const bool connected = WaitUntil(loop_, [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return Wait::kDone;
      return !PA_CONTEXT_IS_GOOD(state) || timedOut_ ? Wait::kFailed : Wait::kPending;
    });
    if (!connected) return false;

    // PipeWire's PulseAudio service names itself so; it never takes back what it has read.
    serverInfoDone_ = false;
    if (pa_operation* info = pa_context_get_server_info(context_, &PulseOutput::OnServerInfo, this)) {
      WaitUntil(loop_, [this, info] {
        const bool going = !serverInfoDone_ && !timedOut_ &&
                           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
                           pa_operation_get_state(info) == PA_OPERATION_RUNNING;
        return going ? Wait::kPending : Wait::kDone;
      });
      pa_operation_unref(info);
    }

    stream_ = pa_stream_new(context_, "Playback", &sampleSpec, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::OnWritable, this);
    pa_stream_set_underflow_callback(stream_, &PulseOutput::OnUnderflow, this);
    if (queued_) pa_stream_set_latency_update_callback(stream_, &PulseOutput::OnTimingUpdate, this);
    const std::uint32_t periodBytes = PeriodFramesFor(sampleSpec.rate) * frameBytes_;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 2 * periodBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = periodBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (queued_ && !PrepareLongQueue(api, sampleSpec.rate, &attr, &flags)) return false;
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return false;
    }
    const bool ready = WaitUntil(loop_, [this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return Wait::kDone;
      return !PA_STREAM_IS_GOOD(state) || timedOut_ ? Wait::kFailed : Wait::kPending;
    });
    if (!ready) return false;
    api->time_free(connectTimer_);
    connectTimer_ = nullptr;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    const std::uint32_t minreq = granted != nullptr ? granted->minreq : periodBytes;
    periodFrames_ = std::max<std::uint32_t>(1, minreq / frameBytes_);
    return true;
  }

  // The long queue's stream: playing starts when the open uncorks it, a queue that ran low
  // goes on playing, and the timing is asked for by this output (AskTiming).
  bool PrepareLongQueue(pa_mainloop_api* api, std::uint32_t rate, pa_buffer_attr* attr,
                        pa_stream_flags_t* flags) {
    attr->prebuf = 0;
    *flags = static_cast<pa_stream_flags_t>((*flags & ~PA_STREAM_AUTO_TIMING_UPDATE) |
                                            PA_STREAM_START_CORKED);
    // On PulseAudio, libpulse's clock may go back to what the server says once it has begun
    // the stream (see LongQueuePlan::kWaitingLook); what the plan takes as heard never goes back.
    if (plan_.ServerTakesBack()) *flags = static_cast<pa_stream_flags_t>(*flags | PA_STREAM_NOT_MONOTONIC);
    // The server's requests come seldom, the sink mixes kSink ahead: with
    // PA_STREAM_ADJUST_LATENCY the server gives the sink half of what the target length leaves
    // after twice the minimum request.
    const std::uint32_t requestBytes = BytesFor(LongQueuePlan::kServerRequest, rate, frameBytes_);
    attr->tlength = 2 * requestBytes + 2 * BytesFor(LongQueuePlan::kSink, rate, frameBytes_);
    attr->minreq = requestBytes;
    // Kept for the output's life: a caller may still be about to ring it as it closes.
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::OnWake, this);
    heardTimer_ = api->time_new(api, nullptr, &PulseOutput::OnHeardTimer, this);
    writer_.Prepare(frameBytes_);
    return true;
  }

  void Publish(const HeardEstimate& estimate) {
    mixer_->PublishEstimate(estimate);
    PublishMargin();
  }

  // The margin changes seldom (a lag answer, a sink that reads ahead otherwise): the mixer is
  // told only then.
  void PublishMargin() {
    const std::uint32_t margin = plan_.MarginFrames();
    if (margin == margin_) return;
    margin_ = margin;
    mixer_->SetChangeMargin(margin);
  }

  // --- The long queue's wakes ---
  // At every wake: what is heard now is told first (cursors and the notifications passed, so
  // that the voices' trails need to reach back no further than the frame heard), then the
  // queue is refilled or rewritten where the plan says so, and the timer is set.
  void Wake(bool change = false) noexcept {
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    if (plan_.AskingOften()) AskTiming();
    const std::uint64_t next = LookAndTell();
    const pulse::FillStep step = plan_.AtWake(change, next, mixer_->AnyPlaying());
    if (step.askTiming) AskTiming();
    if (step.fill) Fill(change, step.end);
    SetTimer();
  }

  // A change's first quantum goes out at once, and its lag is measured from there.
  void Fill(bool change, std::uint64_t end) noexcept {
    writer_.Fill(*mixer_, change, end, [this] { MeasureChange(); });
  }

  // Looks at what is heard, tells the mixer, and returns the frame of the next notification.
  std::uint64_t LookAndTell() {
    const auto now = Clock::now();
    const std::optional<microseconds> time = pulse::StreamTime(stream_);
    plan_.Look(time, now);
    const std::uint64_t next = mixer_->HeardUpTo(plan_.Heard(), plan_.HeardRuns(now));
    Publish(plan_.EstimateAfterLook(time, pulse::Timing(stream_), now));
    return next;
  }

  // Between the timer's wakes a reader's cursors count on by themselves (RefreshHeardCursors).
  void SetTimer() noexcept {
    if (const auto why = plan_.CheckRewritesInPlace(pulse::Timing(stream_))) FallBack(*why);
    const std::uint64_t next = LookAndTell();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const std::optional<microseconds> in = plan_.WakeIn(next, Clock::now());
    if (!in) {
      api->time_restart(heardTimer_, nullptr);
      return;
    }
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(in->count()));
    api->time_restart(heardTimer_, &when);
  }

  void AskTiming(bool force = false) noexcept {
    if (!plan_.TimingDue(Clock::now(), force)) return;
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  // A change's first quantum has been written: asks the server how far it has played by now.
  void MeasureChange() {
    const std::int64_t at = changedAt_.exchange(0, std::memory_order_relaxed);
    std::optional<Clock::time_point> changed;
    if (at != 0) changed = Clock::time_point(Clock::duration(at));
    if (!plan_.MeasureLag(changed, Clock::now(), pulse::StreamTime(stream_))) return;
    pa_operation* ask = pa_stream_update_timing_info(stream_, &PulseOutput::OnLagAnswer, this);
    if (ask == nullptr) {
      plan_.LagAnswered(std::nullopt);
      return;
    }
    pa_operation_unref(ask);
  }

  void FallBack(std::string_view why) {
    std::fprintf(stderr, "sound output: %.*s; the next output uses a short queue\n",
                 static_cast<int>(why.size()), why.data());
  }

  // --- Callbacks, in the output's thread with the loop's lock held ---
  static void OnLagAnswer(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    self->plan_.LagAnswered(success != 0 ? pulse::StreamTime(self->stream_) : std::nullopt);
    self->PublishMargin();
  }

  // Each timing answer once.
  static void OnTimingUpdate(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    const std::optional<TimingAnswer> timing = pulse::Timing(self->stream_);
    if (timing) self->plan_.Answered(*timing, Clock::now());
    self->Publish(self->plan_.EstimateAfterAnswer(timing));
  }

  static void OnWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    std::uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<PulseOutput*>(userdata)->Wake(/*change=*/true);
  }

  static void OnHeardTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    static_cast<PulseOutput*>(userdata)->Wake();
  }

  // The long queue ran dry: the machine was too busy to refill it, or the server does not
  // keep what it was given.
  static void OnUnderflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    if (!self->queued_) return;
    self->AskTiming(/*force=*/true);
    if (const auto why = self->plan_.RanDry(self->mixer_->AnyPlaying())) self->FallBack(*why);
  }

  static void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    // The long queue is refilled from this output's timer; the server's requests follow its
    // own accounting of what it read.
    if (!self->queued_) pulse::FeedShortQueue(stream, *self->mixer_, bytes, self->frameBytes_);
  }

  static void OnContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->Lost();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void OnStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->Lost();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    self->plan_.SetServerTakesBack(info == nullptr || info->server_name == nullptr ||
                                   std::strstr(info->server_name, "PipeWire") == nullptr);
    self->serverInfoDone_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    self->timedOut_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // The server went away, or dropped the stream, while it played: every buffer is lost, and
  // the output's keeper closes this output. During an open the open fails instead.
  void Lost() {
    if (closing_ || lostTold_ || stream_ == nullptr ||
        pa_stream_get_state(stream_) == PA_STREAM_CREATING || connectTimer_ != nullptr) {
      return;
    }
    lostTold_ = true;
    mixer_->MarkLost();
  }

  // Guarded by the main loop's lock while the loop runs.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* connectTimer_ = nullptr;  // the connect limit, while an open waits
  Mixer* mixer_ = nullptr;
  std::uint32_t frameBytes_ = 4;
  std::uint32_t periodFrames_ = 0;
  bool closing_ = false;
  bool timedOut_ = false;
  bool lostTold_ = false;
  bool serverInfoDone_ = false;
  // The long queue's (wakeFd_ is only written to by callers).
  bool queued_ = false;
  LongQueuePlan plan_;
  std::uint32_t margin_ = 0;  // the change margin that the mixer was told last
  std::atomic<int> wakeFd_{-1};
  pa_io_event* wakeEvent_ = nullptr;
  pa_time_event* heardTimer_ = nullptr;
  pulse::StreamWrites writes_{stream_};
  pulse::QueueWriter<pulse::StreamWrites> writer_{writes_, plan_};
  // When the change waiting to be written was made (steady_clock ticks, 0: none).
  std::atomic<std::int64_t> changedAt_{0};
};

}  // namespace

std::unique_ptr<OutputDevice> MakePulseOutput() { return std::make_unique<PulseOutput>(); }

}  // namespace dsound

}  // namespace soundparts
