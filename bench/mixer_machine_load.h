// What else the machine did while the benchmark ran: the CPU time that other processes took
// (from /proc/stat less this process's own rusage), which of them took the most (from
// /proc/PID/stat), and the load average. Figures measured on a busy machine are only
// comparable side by side, so the report says how busy it was.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace mixer_bench {

class MachineLoad {
 public:
  // Takes the first snapshot.
  MachineLoad();
  // Prints what happened since the snapshot to standard output.
  void Print() const;

 private:
  struct Snapshot {
    double busySeconds = 0;  // all CPUs, from /proc/stat
    double ownSeconds = 0;   // this process, user + system
    std::map<int, std::pair<std::string, double>> processes;  // pid -> command, CPU seconds
    std::chrono::steady_clock::time_point at;
  };
  static Snapshot Take();

  Snapshot start_;
};

}  // namespace mixer_bench
