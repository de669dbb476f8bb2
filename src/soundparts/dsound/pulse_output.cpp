// Real sound through libpulse, to a PulseAudio server or PipeWire's PulseAudio service. The
// stream is created in exactly the mixer's format (the server converts for its sink) and is
// fed from the threaded main loop's own thread: the server asks for the room it has, and the
// mixer renders that much straight into the server's memory block.
//
// The queue is short and fixed, as with the SDL2 output: the server holds two periods, and
// asks for one period whenever one has been played.
#include <pulse/pulseaudio.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "soundparts/dsound/mixer.h"
#include "soundparts/dsound/output_factory.h"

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

const char* ProgramName() {
  const char* name = program_invocation_short_name;
  return name != nullptr && name[0] != '\0' ? name : "soundparts";
}

class PulseOutput final : public OutputDevice {
 public:
  ~PulseOutput() override { Close(); }

  HRESULT Open(const PcmFormat& format, Mixer& mixer, std::uint32_t* periodFrames) override {
    Close();
    frameBytes_ = format.BlockAlign();
    mixer_ = &mixer;
    if (!Connect(format)) {
      Close();
      return DSERR_NODRIVER;
    }
    *periodFrames = periodFrames_;
    return DS_OK;
  }

  // Returns once the main loop's thread has ended, so no render is under way. Anything still
  // queued at the server is dropped: the output closes only after a grace time of silence.
  void Close() noexcept override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    closing_ = true;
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

    stream_ = pa_stream_new(context_, "Playback", &sampleSpec, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::OnWritable, this);
    const std::uint32_t periodBytes = PeriodFramesFor(sampleSpec.rate) * frameBytes_;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 2 * periodBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = periodBytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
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

  // The main loop's thread, with its lock held: renders the room the server has.
  static void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PulseOutput*>(userdata);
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
};

}  // namespace

std::unique_ptr<OutputDevice> MakePulseOutput() { return std::make_unique<PulseOutput>(); }

}  // namespace dsound

}  // namespace soundparts
