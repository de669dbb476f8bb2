/*
 * Lists this process's task folder in /proc and turns each entry into a thread's id, name and CPU
 * time in milliseconds.
 */
#include "bench/soak/thread_cpu.h"

#include <dirent.h>

#include <fstream>
#include <memory>

namespace soundparts::soak {

std::vector<ThreadCpu> ReadThreadCpu() {
  std::vector<ThreadCpu> threads;
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), &closedir);
  if (!tasks) return threads;
  while (const dirent* entry = readdir(tasks.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    ThreadCpu thread;
    thread.tid = std::stoi(entry->d_name);
    std::ifstream(folder + "/comm") >> thread.name;
    double ns = 0;
    // A thread may end after it was listed; it is then left out, not reported with zero time.
    if (!(std::ifstream(folder + "/schedstat") >> ns)) continue;
    thread.cpuMs = ns / 1e6;
    threads.push_back(thread);
  }
  return threads;
}

}  // namespace soundparts::soak
