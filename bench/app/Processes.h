#pragma once

// What /proc tells of a process, for the benchmarks that watch the programs they start.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace portico::bench {

// The fields of /proc/<pid>/stat after the command name, the first being the state (field 3);
// empty when the process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');
  if (end == std::string::npos || end + 2 > line.size()) return {};
  std::istringstream rest(line.substr(end + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The parent of process `pid`; 0 when it is gone.
inline pid_t parentOf(pid_t pid) {
  std::vector<std::string> fields = statFields(pid);
  return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
}

// CPU time (user and system) process `pid` has used, in milliseconds.
inline double cpuMilliseconds(pid_t pid) {
  std::vector<std::string> fields = statFields(pid);
  if (fields.size() < 13) return 0;
  double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident size of process `pid` in MiB (VmRSS); -1 when it is gone.
inline double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// Process `pid` and every process below it (its children, theirs, ...), `pid` first.
inline std::vector<pid_t> processTree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return tree;
  while (dirent* entry = readdir(proc)) {
    const pid_t process = static_cast<pid_t>(std::atol(entry->d_name));
    if (process > 0) all.emplace_back(process, parentOf(process));
  }
  closedir(proc);
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [process, parent] : all) {
      if (parent == tree[i]) tree.push_back(process);
    }
  }
  return tree;
}

// What one thread has used: its CPU time (the scheduler's run time) and its context switches
// (voluntary and not), by process and thread id.
struct ThreadUse {
  pid_t process = 0, thread = 0;
  uint64_t runNanoseconds = 0;
  uint64_t switches = 0;
};

// What the threads of `processes` have used so far.
inline std::vector<ThreadUse> threadUse(const std::vector<pid_t>& processes) {
  std::vector<ThreadUse> threads;
  for (pid_t process : processes) {
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) continue;
    while (dirent* entry = readdir(folder)) {
      const pid_t thread = static_cast<pid_t>(std::atol(entry->d_name));
      if (thread <= 0) continue;
      ThreadUse use{process, thread, 0, 0};
      const std::string task = tasks + "/" + entry->d_name;
      std::ifstream(task + "/schedstat") >> use.runNanoseconds;
      std::ifstream status(task + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          use.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
      threads.push_back(use);
    }
    closedir(folder);
  }
  return threads;
}

// What the threads in `after` used since `before`, added up; a thread that started meanwhile
// counts from its start, one that ended meanwhile is not counted.
inline ThreadUse usedBetween(const std::vector<ThreadUse>& before,
                             const std::vector<ThreadUse>& after) {
  ThreadUse used;
  for (const ThreadUse& now : after) {
    ThreadUse then;
    for (const ThreadUse& earlier : before) {
      if (earlier.process == now.process && earlier.thread == now.thread) then = earlier;
    }
    used.runNanoseconds += now.runNanoseconds - std::min(then.runNanoseconds, now.runNanoseconds);
    used.switches += now.switches - std::min(then.switches, now.switches);
  }
  return used;
}

// The command name of process `pid` (at most 15 bytes).
inline std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace portico::bench
