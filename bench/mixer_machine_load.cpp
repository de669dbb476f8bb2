/*
 * Works out how busy other processes kept the CPUs between two moments on Linux. The kernel's CPU
 * figures are running totals, so the constructor keeps one snapshot, and Print takes a second and
 * uses the differences. Each snapshot combines the machine's total, this process's own time and a
 * map of the other processes. The object must therefore be built before the work to be watched;
 * Print leaves the first snapshot unchanged.
 */
#include "bench/mixer_machine_load.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace mixer_bench {
namespace {

// /proc counts CPU time in these ticks: at 100 per second, 250 ticks are 2.5 s.
double Ticks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Sums the first line of /proc/stat, which covers all CPUs. idle and iowait are read only to reach
// the fields after them.
double BusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return (user + nice + system + irq + softirq + steal) / Ticks();
}

double OwnSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The command and the user + system CPU seconds of one process, from /proc/PID/stat.
bool ReadProcess(int pid, std::string* command, double* seconds) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  // A command may itself hold spaces or parentheses, hence the first '(' and the last ')': 12 (a)
  // b) S gives a) b.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *command = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields 3 to 13 precede utime and stime (14 and 15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  *seconds = (utime + stime) / Ticks();
  return true;
}

}  // namespace

MachineLoad::MachineLoad() : start_(Take()) {}

MachineLoad::Snapshot MachineLoad::Take() {
  Snapshot s;
  s.at = std::chrono::steady_clock::now();
  s.busySeconds = BusySeconds();
  s.ownSeconds = OwnSeconds();
  const int self = static_cast<int>(getpid());
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      // atoi gives 0 for names that are not numbers, such as self, and these are skipped.
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0 || pid == self) continue;
      std::string command;
      double seconds = 0;
      if (ReadProcess(pid, &command, &seconds)) s.processes[pid] = {command, seconds};
    }
    closedir(dir);
  }
  return s;
}

void MachineLoad::Print() const {
  const Snapshot end = Take();
  const double wall = std::chrono::duration<double>(end.at - start_.at).count();
  if (wall <= 0) return;
  // 50 s busy less 30 s of our own leaves 20 s, printed as 2.00 CPUs over a 10 s run. The readings
  // are not taken at one instant, so a slightly negative result is possible and is printed as
  // zero.
  const double others = (end.busySeconds - start_.busySeconds) - (end.ownSeconds - start_.ownSeconds);
  // CPU time by command over the processes seen at both ends (those that started and ended in
  // between, such as short compiler runs, only show in the total).
  std::map<std::string, std::pair<double, int>> byCommand;
  for (const auto& [pid, process] : end.processes) {
    // A pid that is new or now runs another command counts from zero.
    const auto before = start_.processes.find(pid);
    const double was = before != start_.processes.end() && before->second.first == process.first
                           ? before->second.second
                           : 0.0;
    const double used = process.second - was;
    if (used <= 0) continue;
    auto& entry = byCommand[process.first];
    entry.first += used;
    entry.second += 1;
  }
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [command, usage] : byCommand) {
    busiest.emplace_back(usage.first, command + " x" + std::to_string(usage.second));
  }
  // Seconds come first in the pair, so sorting the reversed range puts the largest in front.
  std::sort(busiest.rbegin(), busiest.rend());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;

  std::printf("\nmachine during the run (%.0f s, %ld CPUs): other processes kept %.2f CPUs busy on average; "
              "load average %.2f %.2f %.2f\n",
              wall, sysconf(_SC_NPROCESSORS_ONLN), std::max(0.0, others) / wall, load[0], load[1], load[2]);
  std::printf("busiest others (CPU s):");
  for (std::size_t i = 0; i < busiest.size() && i < 6; ++i) {
    std::printf(" %s %.1f;", busiest[i].second.c_str(), busiest[i].first);
  }
  std::printf("\n");
}

}  // namespace mixer_bench
