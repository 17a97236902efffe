#pragma once

// Keeps a benchmark program on one CPU.

#include <sched.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace portico::bench {

// Idle time of every CPU so far, in the kernel's ticks, by CPU number (from /proc/stat).
inline std::vector<long long> idleTicks() {
  std::vector<long long> idle;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    size_t cpu = 0;
    long long user = 0, nice = 0, system = 0, idleTime = 0, ioWait = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idleTime >> ioWait)) continue;
    if (idle.size() <= cpu) idle.resize(cpu + 1, -1);
    idle[cpu] = idleTime + ioWait;
  }
  return idle;
}

// The CPU of `allowed` that was idle longest over the next 300 ms (the highest-numbered of
// equals); -1 when there is none.
inline int idlestCpu(const cpu_set_t& allowed) {
  std::vector<long long> before = idleTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<long long> after = idleTicks();
  int best = -1;
  long long bestIdle = -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    auto index = static_cast<size_t>(cpu);
    long long idle = index < before.size() && index < after.size() && before[index] >= 0
                         ? after[index] - before[index]
                         : 0;
    if (idle > bestIdle) {
      best = cpu;
      bestIdle = idle;
    }
  }
  return best;
}

// Binds the calling thread to the CPU that was idle longest over a moment (another program kept
// on one CPU, another bench, would share it whole and halve every figure of a run that chose the
// same one; a fixed CPU collides that way); threads and processes it starts later inherit the
// binding. Falls back to the CPU it runs on now. Call it first thing in main(), before any thread
// starts. Does nothing when the binding cannot be set.
inline void runOnOneCpu() {
  cpu_set_t allowed;
  int cpu = -1;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpu = idlestCpu(allowed);
  if (cpu < 0) cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

}  // namespace portico::bench
