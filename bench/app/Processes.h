#pragma once

// What /proc tells of a process, for the benchmarks that watch the programs they start.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

// The command name of process `pid` (at most 15 bytes).
inline std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace portico::bench
