// Real sound through libpulse, to a PulseAudio server or PipeWire's PulseAudio service. The
// stream is created in exactly the mixer's format (the server converts for its sink) and is
// fed from the threaded main loop's own thread: the server asks for the room it has, and the
// mixer renders that much straight into the server's memory block.
//
// Two ways to feed it. The long queue (the default): the mixer renders kQueueMs ahead of what
// is heard, this output refills it from its timer, and every change renders again from the
// earliest frame that the server still takes (see kLeadPastHeard) and writes over the queue
// from there (absolute stream indexes: the client knows where each quantum lies, so the seam
// is exact). Cursors and notifications follow what is heard, from a timer set for the next
// notification or the refill, whichever comes first. The short queue, as with the SDL2 output (the server
// holds two periods and asks for one whenever one has been played), where the long one fails:
// a stream that ran dry.
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "soundparts/dsound/engine/mixer.h"
#include "soundparts/dsound/outputs/output_factory.h"

namespace soundparts {

namespace dsound {
namespace {

// The same period as the SDL2 output's (512 frames, 23.2 ms, at 22050 Hz): the longest
// power-of-two period within 25 ms.
std::uint32_t PeriodFramesFor(std::uint32_t rate) {
  std::uint32_t frames = 1;
  while (frames * 2 * 40 <= rate && frames * 2 <= 32768) frames *= 2;
  return frames;
}

// How long the creator's thread waits for a server that accepts the connection but does not
// answer. A local server answers in milliseconds; a later open runs on the output's keeper
// thread, whose callers stop waiting much sooner.
constexpr auto kConnectLimit = std::chrono::seconds(3);

// The long queue. Every PulseAudio client pays 60-90 us of CPU per wake-up of its thread, and
// the server as much again for every message: the cost follows how often this output wakes
// and writes, hardly how much it renders. It wakes for a notification, for a change, and to
// refill: the mixer renders kQueueMs ahead of what is heard, and the queue is refilled once
// it is down to kRefillMs, or sooner in a wake that comes anyway. 900 ms keeps the demo's
// stream (a 2000 ms buffer whose notification comes as each half begins) at two wakes a
// second, its notification's and one refill, and stays short of the half that its handler
// refills, which so costs no rewrite (400 ms: five refills a second).
constexpr std::uint32_t kQueueMs = 900;
constexpr std::uint32_t kRefillMs = 300;
// While nothing plays, only this much silence is rendered ahead: the output closes after a
// second of silence as rendered, so that it still closes only after 600 ms heard.
constexpr std::uint32_t kIdleQueueMs = 400;
// Where a change applies. The server reads the stream a block at a time, as far ahead of what is
// heard as its sink's latency, and hands each block on when the block's first frame is due.
// PulseAudio takes back what its sink has read ahead when it is written over, but not what it
// has handed to a recorder of the sink's monitor; PipeWire's server takes back nothing. So a
// change goes after what the server has read (its read index, or a block past the frame heard
// once that was due) where the server takes nothing back or where the sink reads no more than
// kShortReadAhead ahead: some recorder or player on it wants sound soon, and the read index is
// then near. Where the sink reads far ahead and takes it back, a change goes kLeadPastHeard
// after the frame heard, for what the sink hands on ahead of the frame heard in any case.
//
// Besides, the margin covers how far the server has played on, by its own answer right after
// the write, past what this side took as heard when the change was made (this thread's
// wake-up, one quantum's render, the write, and the estimate's own lag): 0.5-0.9 ms on a quiet
// machine, 2-4 ms under a thread checker. It follows the worst recent such lag twice over,
// within bounds; a spike decays over some twenty changes. Measured with a recorder at 5 ms
// (blocks of up to 10 ms): a margin of 6 ms after the frame heard cut up to 9 ms off the head
// of a sound.
constexpr std::chrono::microseconds kLeadPastHeard{4000};
constexpr std::chrono::microseconds kMinMargin{6000};
constexpr std::chrono::microseconds kMinMarginPastRead{1500};
constexpr std::chrono::microseconds kMaxMargin{40000};
constexpr double kLagDecay = 0.9;
constexpr pa_usec_t kShortReadAheadUs = 30000;
// The sink's block: the most that it has read ahead in the server's last timing answers while
// the stream played (each of them a moment of some block).
constexpr std::size_t kReadAheadAnswers = 32;
// How far ahead of what is heard the sink may mix: a change is written over what the sink has
// already mixed (the server takes that back), so this costs no latency, while a short sink
// latency makes the server itself wake often (its sink wakes about once per sink latency,
// and at 50 ms the server woke ~50 times a second, against ~1400 at the shortest). The sink
// reads this far ahead out of the queue, so it stays short of the refill mark: at 200 ms the
// queue's last 100 ms cover a refill that comes late.
constexpr std::uint32_t kSinkMs = 200;
// The server asks for more each time the sink has read about half its minimum request since
// it last asked; its requests are not needed here (the timer refills), and each would wake
// this thread. With PA_STREAM_ADJUST_LATENCY the server gives the sink half of what the
// target length leaves after twice the minimum request, so the target length is set for
// kSinkMs.
constexpr std::uint32_t kServerRequestMs = 4000;
// libpulse's automatic timing updates came every 1.5 s once a stream plays, each a wake of
// this thread for its request and one for its answer; this output asks in wakes that come
// anyway, soon after the start and then every kTimingMs.
constexpr std::uint32_t kTimingMs = 2000;
// A PulseAudio sink at a long latency (a fresh server's null sink: 2 s; or one that another
// stream holds there) begins a new stream only once it has played out what it mixed ahead:
// 1.2-2 s measured. Until then the server's answers say that the stream does not play and that
// it has read nothing, while libpulse counts the stream's time on from the uncork (the first
// notification came up to that much early). What is heard stays at the stream's start until
// the sink's latency in the last such answer has run out; the output looks again
// kWaitingTimingMs after that, or sooner for a notification or the refill, and asks the server
// at each look, up to kWaitingAsks times, until it says that the stream plays.
constexpr std::chrono::milliseconds kWaitingTimingMs{100};
constexpr int kWaitingAsks = 30;
// That begin is a prediction, and the sink reads a block of the stream at once when it begins:
// until the server says that the stream plays, a change goes this much further past what is
// heard. Without it a change made just before the begin lost up to 6 ms of its head to a
// recorder of the sink's monitor.
constexpr std::chrono::milliseconds kWaitingLead{50};

bool LongQueueWanted() {
  const char* value = std::getenv("SOUNDPARTS_PULSE_QUEUE");
  return value == nullptr || std::strcmp(value, "short") != 0;
}

const char* ProgramName() {
  const char* name = program_invocation_short_name;
  return name != nullptr && name[0] != '\0' ? name : "soundparts";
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
    rate_ = format.rate;
    mixer_ = &mixer;
    queued_ = LongQueueWanted() && !shortQueueFromNow_;
    mixer.UseQueue(queued_, MarginFrames());
    // A new stream counts from its own start.
    next_ = 0;
    heard_ = 0;
    waiting_ = false;
    waitingAsks_ = 0;
    started_ = {};
    timingAsked_ = {};
    timingEvery_ = std::chrono::milliseconds(100);
    lagAsked_ = false;
    // A change told while the output was closed is no measure of this stream.
    changedAt_.store(0, std::memory_order_relaxed);
    readAheadUs_.fill(0);
    // Set before the connection: the server may ask for the queue while the open still waits.
    origin_ = queued_ ? rate_ / 100 : 0;
    if (!Connect(format)) {
      Close();
      return DSERR_NODRIVER;
    }
    *periodFrames = periodFrames_;
    if (queued_) {
      mixer.SetChangeListener(this);
      pa_threaded_mainloop_lock(loop_);
      // The stream starts corked: nothing is read before the queue is there. A quantum of
      // silence leads it: the first few milliseconds of a new stream on a sink did not reach
      // the sink's monitor (4.5-7.5 ms measured), and the lead keeps them from being sound.
      std::fill(block_.begin(), block_.end(),
                format.bits == 8 ? std::uint8_t{0x80} : std::uint8_t{0});
      pa_stream_write(stream_, block_.data(), origin_ * frameBytes_, nullptr, 0, PA_SEEK_ABSOLUTE);
      Fill(false, std::uint64_t{rate_} * kQueueMs / 1000);
      SetTimer();
      if (pa_operation* uncork = pa_stream_cork(stream_, 0, nullptr, nullptr)) {
        pa_operation_unref(uncork);
      }
      // Without libpulse's automatic updates: the first answer after the uncork starts the
      // interpolation of what is heard.
      AskTiming(/*now=*/true);
      pa_threaded_mainloop_unlock(loop_);
    }
    return DS_OK;
  }

  // A caller's thread, after a change: the main loop's thread writes the new quanta. The first
  // change of a burst sets the time that its write is measured against.
  void Changed() noexcept override {
    std::int64_t none = 0;
    changedAt_.compare_exchange_strong(
        none, std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

  // Returns once the main loop's thread has ended, so no render is under way. Anything still
  // queued at the server is dropped: the output closes only after a grace time of silence.
  void Close() noexcept override {
    if (loop_ == nullptr) return;
    if (mixer_ != nullptr) mixer_->SetChangeListener(nullptr);
    pa_threaded_mainloop_lock(loop_);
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
    if (timer_ != nullptr) {
      pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
      timer_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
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
    pa_threaded_mainloop_lock(loop_);
    const bool connected = ConnectLocked(sampleSpec);
    pa_threaded_mainloop_unlock(loop_);
    return connected;
  }

  bool ConnectLocked(const pa_sample_spec& sampleSpec) {
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline),
                   std::chrono::duration_cast<std::chrono::microseconds>(kConnectLimit).count());
    timer_ = api->time_new(api, &deadline, &PulseOutput::OnTimeout, this);

    context_ = pa_context_new(api, ProgramName());
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
    // No server of our own is started where none runs: then the SDL2 output is the fallback.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || timedOut_) return false;
      pa_threaded_mainloop_wait(loop_);
    }

    // PipeWire's PulseAudio service names itself so; it never takes back what it has read.
    serverInfoDone_ = false;
    if (pa_operation* info = pa_context_get_server_info(context_, &PulseOutput::OnServerInfo, this)) {
      while (!serverInfoDone_ && !timedOut_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
             pa_operation_get_state(info) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(loop_);
      }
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
    if (queued_) {
      // Playing starts when the open uncorks the stream, and a queue that ran low goes on
      // playing; this output refills it from its timer. The timing is asked for by this
      // output (AskTiming).
      attr.prebuf = 0;
      flags = static_cast<pa_stream_flags_t>(
          (flags & ~PA_STREAM_AUTO_TIMING_UPDATE) | PA_STREAM_START_CORKED);
      // On PulseAudio, libpulse's clock may go back to what the server says once it has begun
      // the stream (see kWaitingTimingMs); what this output takes as heard never goes back
      // (Look).
      if (serverTakesBack_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_NOT_MONOTONIC);
      // The server's requests come seldom (kServerRequestMs), the sink mixes kSinkMs ahead.
      const std::uint32_t sinkBytes = sampleSpec.rate * kSinkMs / 1000 * frameBytes_;
      const std::uint32_t requestBytes = sampleSpec.rate * kServerRequestMs / 1000 * frameBytes_;
      attr.tlength = 2 * requestBytes + 2 * sinkBytes;
      attr.minreq = requestBytes;
      // Kept for the output's life: a caller may still be about to ring it as it closes.
      if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd_ < 0) return false;
      wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::OnWake, this);
      heardTimer_ = api->time_new(api, nullptr, &PulseOutput::OnHeardTimer, this);
      // Room for a whole queue and a change's margin, in quanta.
      block_.assign(std::size_t{sampleSpec.rate / 100} * frameBytes_ * (kQueueMs / 10 + 2), 0);
    }
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return false;
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state) || timedOut_) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    api->time_free(timer_);
    timer_ = nullptr;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    const std::uint32_t minreq = granted != nullptr ? granted->minreq : periodBytes;
    periodFrames_ = std::max<std::uint32_t>(1, minreq / frameBytes_);
    return true;
  }

  // Looks at the frame being heard now: the server's timing, interpolated between its answers,
  // and no further than the sink's begin of a stream that it has not begun yet (see
  // kWaitingTimingMs). It never goes back.
  void Look() {
    pa_usec_t usec = 0;
    if (pa_stream_get_time(stream_, &usec) < 0) return;
    const std::uint64_t played = usec * rate_ / 1000000;
    std::uint64_t frame = played > origin_ ? played - origin_ : 0;
    if (waiting_) {
      frame = std::min<std::uint64_t>(
          frame, static_cast<std::uint64_t>(std::max<std::int64_t>(0, SinceBeginUs())) * rate_ / 1000000);
    }
    heard_ = std::max(heard_, frame);
  }

  // While the server has not begun the stream: microseconds since its sink begins it, by the
  // last answer (below 0 before that).
  std::int64_t SinceBeginUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 beginsAt_)
        .count();
  }

  // Whether what is heard counts on in time: not before the sink begins the stream.
  bool HeardRuns() const { return !waiting_ || SinceBeginUs() >= 0; }

  // The server has not begun the stream, and is asked often (see kWaitingTimingMs).
  bool AskingOften() const { return waiting_ && waitingAsks_ < kWaitingAsks; }

  // Tells the mixer the first frame that a change can still replace: the frame heard. What
  // the sink has mixed ahead of it the server takes back when it is written over. Before the
  // server's first timing answer the stream has played at most what the time since its first
  // write holds; before the sink begins it, a change goes kWaitingLead further.
  void PublishChangePoint() {
    pa_usec_t usec = 0;
    if (pa_stream_get_time(stream_, &usec) < 0) {
      mixer_->SetHeardFrame(0, started_);
      return;
    }
    const std::uint64_t lead = waiting_ ? std::uint64_t{rate_} * kWaitingLead.count() / 1000 : 0;
    mixer_->SetHeardFrame(heard_ + lead, std::chrono::steady_clock::now());
    PublishReadFloor();
  }

  // Whether a change goes after what the server has read, and from where (see kLeadPastHeard).
  void PublishReadFloor() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->read_index_corrupt) return;
    const pa_usec_t readAhead = *std::max_element(readAheadUs_.begin(), readAheadUs_.end());
    const bool pastRead = !serverTakesBack_ || readAhead <= kShortReadAheadUs;
    if (pastRead != pastRead_) {
      pastRead_ = pastRead;
      mixer_->SetChangeMargin(MarginFrames());
    }
    if (!pastRead) {
      mixer_->SetReadFloor(0, 0);
      return;
    }
    const auto read = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timing->read_index)) / frameBytes_;
    const auto block = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, readAhead * rate_ / 1000000));
    mixer_->SetReadFloor(read > origin_ ? read - origin_ : 0, block);
  }

  // Each timing answer once: how far the sink read ahead at its moment.
  static void OnTimingUpdate(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing != nullptr && timing->playing != 0) {
      self->readAheadUs_[self->readAheadNext_++ % kReadAheadAnswers] = timing->sink_usec;
    }
    if (timing != nullptr) {
      // Not begun: not playing, and nothing read; PipeWire's server begins a stream at once.
      self->waiting_ = self->serverTakesBack_ && timing->playing == 0 && !timing->read_index_corrupt &&
                       timing->read_index <= static_cast<std::int64_t>(self->origin_ * self->frameBytes_);
      if (self->waiting_) {
        self->beginsAt_ = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(timing->sink_usec) -
                          std::chrono::microseconds(pa_timeval_age(&timing->timestamp));
      } else {
        self->waitingAsks_ = 0;
      }
    }
    self->PublishReadFloor();
  }

  // Main loop's thread, at every wake: what is heard now is told first (cursors and the
  // notifications passed, so that the voices' trails need to reach back no further than the
  // frame heard), then the queue is refilled where that is due before the next wake, and the
  // timer is set for the next notification or the refill.
  void Wake(bool change = false) noexcept {
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    if (AskingOften()) AskTiming();
    Look();
    const std::uint64_t next = mixer_->HeardUpTo(heard_, HeardRuns());
    PublishChangePoint();
    // A refill that falls due before the next notification is done now, in this wake, where
    // at least half a refill's worth has been played since the last one.
    const std::uint64_t refillStep = std::uint64_t{rate_} * (kQueueMs - kRefillMs) / 1000;
    const std::uint32_t ahead = mixer_->AnyPlaying() ? kQueueMs : kIdleQueueMs;
    const std::uint64_t end = heard_ + std::uint64_t{rate_} * ahead / 1000;
    // (A timer may fire a little before its frame.)
    const bool due = heard_ + rate_ / 100 >= RefillFrame();
    if (change) {
      Fill(true, end);  // its write's lag asks for the timing (MeasureChange)
    } else if (due || (RefillFrame() <= next && next_ + refillStep / 2 <= end)) {
      AskTiming();
      Fill(false, end);
    }
    SetTimer();
  }

  // Asks the server for its timing, in a wake that comes anyway, where the last answer is old:
  // soon after the start, then every kTimingMs. (libpulse's own updates come every 1.5 s
  // while a stream plays, each a wake of this thread for its request and one for its answer.)
  void AskTiming(bool now = false) noexcept {
    const auto at = std::chrono::steady_clock::now();
    const bool often = AskingOften();
    if (!now && at - timingAsked_ < (often ? kWaitingTimingMs : timingEvery_)) return;
    timingAsked_ = at;
    if (often) {
      ++waitingAsks_;
    } else {
      timingEvery_ = std::min(2 * timingEvery_, std::chrono::milliseconds(kTimingMs));
    }
    if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  // Renders from the mixer's next quantum (a change's point, after one) up to `end`, and
  // writes it where it belongs in the stream.
  void Fill(bool change, std::uint64_t end) noexcept {
    const std::uint64_t quantum = rate_ / 100;
    const std::size_t quantumBytes = quantum * frameBytes_;
    const auto most = static_cast<std::uint32_t>(block_.size() / quantumBytes);
    while (change || next_ < end) {
      // One write for the whole stretch: every write wakes the server.
      // After a change its first quantum goes out at once; the rest follows in one block.
      const auto want = static_cast<std::uint32_t>(
          std::clamp<std::uint64_t>(change ? 1 : (end - next_ + quantum - 1) / quantum, 1, most));
      const bool changed = change;
      change = false;
      // Rendered quantum by quantum: the mixer counts a render towards the idle close as
      // silence when nothing plays at its end, and one render of a whole queue would count a
      // short sound in it as silence (the output then closed before the sound's end was heard).
      std::uint64_t at = 0;
      std::uint32_t done = 0;
      while (done < want) {
        std::uint8_t* const out = block_.data() + done * quantumBytes;
        const std::uint64_t got = mixer_->RenderAhead(out, 1);
        if (done > 0 && got != at + done * quantum) {
          // A change moved the point: what was rendered before it goes out first.
          if (!Write(block_.data(), at, done) || !Write(out, got, 1)) return;
          done = 0;
          break;
        }
        if (done == 0) at = got;
        ++done;
      }
      if (done > 0 && !Write(block_.data(), at, done)) return;
      if (changed) MeasureChange();
    }
  }

  // Writes `quanta` quanta of the mixer's frames from `at` on to their place in the stream.
  bool Write(const std::uint8_t* data, std::uint64_t at, std::uint32_t quanta) noexcept {
    const std::uint64_t quantum = rate_ / 100;
    if (next_ == 0) started_ = std::chrono::steady_clock::now();
    const auto offset = static_cast<std::int64_t>((at + origin_) * frameBytes_);
    if (pa_stream_write(stream_, data, quanta * quantum * frameBytes_, nullptr, offset,
                        PA_SEEK_ABSOLUTE) < 0) {
      return false;
    }
    next_ = at + quanta * quantum;
    return true;
  }

  // Main loop's thread: publishes what is heard now and signals what it passed; the timer is
  // set for the next notification, or for the refill.
  void SetTimer() noexcept {
    Look();
    if (ServerAppendsRewrites()) {
      FallBackToShortQueue("the sound server appends what is written over its queue");
    }
    const std::uint64_t next = mixer_->HeardUpTo(heard_, HeardRuns());
    PublishChangePoint();
    // Between these looks a reader's cursors count on by themselves (RefreshHeardCursors).
    std::uint64_t wakeAt = std::min(next, RefillFrame());
    if (AskingOften()) wakeAt = std::min(wakeAt, heard_ + rate_ * kWaitingTimingMs.count() / 1000);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    if (wakeAt == ~std::uint64_t{0}) {
      api->time_restart(heardTimer_, nullptr);
      return;
    }
    std::uint64_t frames = wakeAt > heard_ ? wakeAt - heard_ : 1;
    if (!HeardRuns()) {
      // What is heard stands until the sink begins the stream.
      frames += static_cast<std::uint64_t>(-SinceBeginUs()) * rate_ / 1000000;
    }
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), frames * 1000000 / rate_ + 1);
    api->time_restart(heardTimer_, &when);
  }

  // The margin that the worst recent lag asks for, in output frames.
  std::uint32_t MarginFrames() const {
    const auto lag = std::chrono::microseconds(static_cast<std::int64_t>(2 * worstLagUs_));
    const auto margin = pastRead_ ? std::clamp(lag, kMinMarginPastRead, kMaxMargin)
                                  : std::clamp(kLeadPastHeard + lag, kMinMargin, kMaxMargin);
    return static_cast<std::uint32_t>(std::uint64_t{rate_} * margin.count() / 1000000);
  }

  // A change's first quantum has been written: asks the server how far it has played by now,
  // against what this side takes as heard (see kLeadPastHeard).
  void MeasureChange() {
    const std::int64_t at = changedAt_.exchange(0, std::memory_order_relaxed);
    if (at == 0 || lagAsked_) return;
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch() -
        std::chrono::steady_clock::duration(at));
    pa_operation* ask = pa_stream_update_timing_info(stream_, &PulseOutput::OnLagAnswer, this);
    if (ask == nullptr) return;
    pa_operation_unref(ask);
    lagAsked_ = true;
    timingAsked_ = std::chrono::steady_clock::now();
    lagLateUs_ = static_cast<double>(late.count());
    Look();
    lagHeardAtWrite_ = heard_;
  }

  static void OnLagAnswer(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    self->lagAsked_ = false;
    pa_usec_t usec = 0;
    if (success == 0 || pa_stream_get_time(stream, &usec) < 0) return;
    // A stream that the server has not begun is no measure of the lag.
    if (self->waiting_) return;
    const std::uint64_t played = usec * self->rate_ / 1000000;
    const std::uint64_t heard = played > self->origin_ ? played - self->origin_ : 0;
    const double ahead = heard > self->lagHeardAtWrite_
                             ? static_cast<double>(heard - self->lagHeardAtWrite_) * 1e6 / self->rate_
                             : 0.0;
    // One answer counts for no more than the largest margin: the next ones tell the rest.
    const double lag = std::min(self->lagLateUs_ + ahead, static_cast<double>(kMaxMargin.count()));
    self->worstLagUs_ = std::max(lag, self->worstLagUs_ * kLagDecay);
    self->mixer_->SetChangeMargin(self->MarginFrames());
  }

  static void OnWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    std::uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    static_cast<PulseOutput*>(userdata)->Wake(/*change=*/true);
  }

  // When the queue is down to its refill mark.
  std::uint64_t RefillFrame() const {
    const std::uint64_t low = std::uint64_t{rate_} * kRefillMs / 1000;
    return next_ > low ? next_ - low : 0;
  }

  static void OnHeardTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    static_cast<PulseOutput*>(userdata)->Wake();
  }

  // A server that puts what is written over its queue behind it instead of in its place:
  // its write index runs past the end of what this output wrote.
  bool ServerAppendsRewrites() const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    return timing != nullptr && !timing->write_index_corrupt &&
           timing->write_index > static_cast<std::int64_t>((origin_ + next_) * frameBytes_);
  }

  // The long queue does not work here: from the next open on, the short queue. Said once.
  void FallBackToShortQueue(const char* why) {
    if (!queued_ || shortQueueFromNow_) return;
    shortQueueFromNow_ = true;
    std::fprintf(stderr, "sound output: %s; the next output uses a short queue\n", why);
  }

  // The long queue ran dry: the machine was too busy to refill it, or the server does not
  // keep what it was given.
  static void OnUnderflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    self->AskTiming(/*now=*/true);
    if (!self->mixer_->AnyPlaying()) return;  // silence that ran out is no loss
    self->FallBackToShortQueue("the sound server's queue ran dry");
  }

  // The main loop's thread, with its lock held: renders the room the server has.
  static void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
    // The long queue is refilled from this output's timer; the server's requests follow its
    // own accounting of what it read.
    if (self->queued_) return;
    while (bytes >= self->frameBytes_) {
      void* data = nullptr;
      std::size_t room = bytes;
      if (pa_stream_begin_write(stream, &data, &room) < 0 || data == nullptr) return;
      room -= room % self->frameBytes_;
      if (room == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->mixer_->Pull(static_cast<std::uint8_t*>(data), room);
      if (pa_stream_write(stream, data, room, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= room;
    }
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
    self->serverTakesBack_ = info == nullptr || info->server_name == nullptr ||
                             std::strstr(info->server_name, "PipeWire") == nullptr;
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
        pa_stream_get_state(stream_) == PA_STREAM_CREATING || timer_ != nullptr) {
      return;
    }
    lostTold_ = true;
    mixer_->MarkLost();
  }

  // Guarded by the main loop's lock while the loop runs.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;  // the connect limit, while an open waits
  Mixer* mixer_ = nullptr;
  std::uint32_t frameBytes_ = 4;
  std::uint32_t periodFrames_ = 0;
  bool closing_ = false;
  bool timedOut_ = false;
  bool lostTold_ = false;
  bool serverInfoDone_ = false;
  // The long queue's, guarded by the main loop's lock (wakeFd_ is only written to).
  bool queued_ = false;
  bool shortQueueFromNow_ = false;
  std::uint32_t rate_ = 22050;
  std::atomic<int> wakeFd_{-1};
  pa_io_event* wakeEvent_ = nullptr;
  pa_time_event* heardTimer_ = nullptr;
  std::vector<std::uint8_t> block_;  // a queue's length of quanta, made at the open
  std::uint64_t next_ = 0;   // the end of what was written, in frames
  std::uint64_t origin_ = 0;  // the stream's frame where the mixer's frame 0 lies
  std::uint64_t heard_ = 0;  // the frame heard at the last look
  std::chrono::steady_clock::time_point started_{};  // the stream's first write
  std::chrono::steady_clock::time_point timingAsked_{};  // the last request for the timing
  std::chrono::milliseconds timingEvery_{100};            // and how long until the next
  // The server's last timing answer: whether it had not begun the stream, and when its sink
  // would (see kWaitingTimingMs); the asks made since the wait began.
  bool waiting_ = false;
  std::chrono::steady_clock::time_point beginsAt_{};
  int waitingAsks_ = 0;
  // When the change waiting to be written was made (steady_clock ticks, 0: none).
  std::atomic<std::int64_t> changedAt_{0};
  // The worst recent lag (see kLeadPastHeard), kept from one open to the next, and the one
  // being measured.
  double worstLagUs_ = 2500;
  bool lagAsked_ = false;
  double lagLateUs_ = 0;
  std::uint64_t lagHeardAtWrite_ = 0;
  bool serverTakesBack_ = true;  // false on PipeWire's server
  bool pastRead_ = false;        // see PublishReadFloor
  std::array<pa_usec_t, kReadAheadAnswers> readAheadUs_{};
  std::size_t readAheadNext_ = 0;
};

}  // namespace

std::unique_ptr<OutputDevice> MakePulseOutput() { return std::make_unique<PulseOutput>(); }

}  // namespace dsound

}  // namespace soundparts
