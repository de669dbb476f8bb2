// CPU time of each thread of this process, from /proc/self/task/*/schedstat (nanoseconds on a
// CPU, exact rather than sampled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soundparts::soak {

struct ThreadCpu {
  int tid = 0;
  std::string name;
  double cpuMs = 0;
};

// The threads alive now; empty when /proc cannot be read.
std::vector<ThreadCpu> ReadThreadCpu();

}  // namespace soundparts::soak
