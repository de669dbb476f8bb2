/*
 * Takes a descriptor number from the environment and writes one line to it for each signal handed
 * over. FromEnvironment returns a trace that is off unless every check passes; Signalled does not
 * test for that, so On has to be asked first.
 */
#include "soundparts/dsound/engine/signal_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace soundparts {

namespace dsound {

SignalTrace SignalTrace::FromEnvironment() noexcept {
  SignalTrace trace;
  const char* value = std::getenv("SOUNDPARTS_TRACE_FD");
  if (value == nullptr || value[0] == '\0') return trace;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an older error would otherwise reject
  // a good number.
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  // Trailing text, as in 3x, leaves end short of the terminator.
  if (errno != 0 || *end != '\0' || fd < 0 || fd > INT_MAX) return trace;
  if (fcntl(static_cast<int>(fd), F_GETFD) < 0) return trace;
  trace.fd_ = static_cast<int>(fd);
  return trace;
}

void SignalTrace::Signalled(const PendingSignal& signal) const noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  char line[96];
  int length = 0;
  if (signal.offset == PendingSignal::kStopOffset) {
    length = std::snprintf(line, sizeof line, "signal %lld %u stop\n", ns, signal.bufferBytes);
  } else {
    length = std::snprintf(line, sizeof line, "signal %lld %u %u\n", ns, signal.bufferBytes,
                           signal.offset);
  }
  if (length > 0) (void)!write(fd_, line, static_cast<std::size_t>(length));
}

}  // namespace dsound

}  // namespace soundparts
