// A diagnostic record of when each notification's event was set, for measuring it against a
// recording of what was heard: with SOUNDPARTS_TRACE_FD=N in the environment when a
// DirectSound object is created, one line per event set for a buffer notification goes to the
// already open file descriptor N:
//
//   signal <CLOCK_MONOTONIC nanoseconds> <buffer bytes> <offset, or "stop" for a stop entry>
//
// Off (and free) without the variable. On, it costs one write per event, made by the thread
// that sets it after the mixer's lock is released.
#pragma once

#include "soundparts/dsound/engine/signal_batch.h"

namespace soundparts {

namespace dsound {

class SignalTrace {
 public:
  // Reads SOUNDPARTS_TRACE_FD; a value that is not an open descriptor leaves the trace off.
  static SignalTrace FromEnvironment() noexcept;

  bool On() const noexcept { return fd_ >= 0; }
  // Any thread; a failed write is dropped (the record is a diagnostic, never the sound's).
  void Signalled(const PendingSignal& signal) const noexcept;

 private:
  int fd_ = -1;
};

}  // namespace dsound

}  // namespace soundparts
