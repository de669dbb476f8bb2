// What libpulse knows of a playback stream, in the long-queue plan's terms. With the main
// loop's lock held.
#pragma once

#include <pulse/stream.h>

#include <optional>

#include "soundparts/dsound/outputs/pulse/long_queue_plan.h"

namespace soundparts {

namespace dsound::pulse {

// libpulse's clock for the stream: its time, interpolated between the server's answers; none
// before the first answer.
inline std::optional<microseconds> StreamTime(pa_stream* stream) {
  pa_usec_t usec = 0;
  if (pa_stream_get_time(stream, &usec) < 0) return std::nullopt;
  return microseconds{static_cast<std::int64_t>(usec)};
}

// The server's last timing answer, as libpulse keeps it (it moves the write index on with each
// write); none before the first.
inline std::optional<TimingAnswer> Timing(pa_stream* stream) {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr) return std::nullopt;
  TimingAnswer answer;
  answer.playing = timing->playing != 0;
  if (timing->read_index_corrupt == 0) answer.readIndex = timing->read_index;
  if (timing->write_index_corrupt == 0) answer.writeIndex = timing->write_index;
  answer.sinkLatency = microseconds{static_cast<std::int64_t>(timing->sink_usec)};
  answer.age = microseconds{static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp))};
  return answer;
}

}  // namespace dsound::pulse

}  // namespace soundparts
