// Runs one test program and fails it when a process it started outlives it.
//
//   portico_test_guard PROGRAM [ARGUMENT...]
//
// The guard makes itself the child subreaper of what it starts: a process the test program
// starts that outlives its parent (a daemon that forked away, a bus's activated service) becomes
// the guard's child rather than init's. Once PROGRAM has ended, whatever of its processes still
// runs gets a grace period to end by itself (a bus ending takes a moment to take its services with
// it); after that each is listed, killed and the run fails. The guard exits with PROGRAM's status
// (128 + the signal's number when a signal ended it), or 1 when PROGRAM passed but left processes
// behind. Processes of other test runs and of the desktop are never the guard's descendants and
// are left alone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long processes left running get to end by themselves; PORTICO_TEST_GUARD_GRACE (seconds)
// overrides it.
constexpr int kGraceSeconds = 20;

pid_t program = -1;

// The whole of a /proc file; what could be read of it when its process ends during the read
// (the read then fails with ESRCH, which a stream buffer iterator would throw as an exception).
std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return text;
}

void forward(int signal) {
  if (program > 0) ::kill(program, signal);
}

// The parent of each process, read from /proc/<pid>/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = readProcFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) found[std::stoi(name)] = parent;
  }
  return found;
}

// The guard's live descendants (zombies reaped on the way).
std::vector<pid_t> descendants() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const std::map<pid_t, pid_t> parentOf = parents();
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& [pid, parent] : parentOf) {
    pid_t up = parent;
    for (int depth = 0; up > 1 && depth < 64; ++depth) {
      if (up == self) {
        found.push_back(pid);
        break;
      }
      auto it = parentOf.find(up);
      up = it == parentOf.end() ? 0 : it->second;
    }
  }
  return found;
}

std::string describe(pid_t pid) {
  std::string command = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : command) {
    if (c == '\0') c = ' ';
  }
  if (command.size() > 300) command = command.substr(0, 300) + "...";
  // The display it was started for tells which of the test's programs it belongs to.
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string display;
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry.starts_with("DISPLAY=")) display = " (" + entry + ")";
  }
  return std::to_string(pid) + " " + command + display;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "portico_test_guard: cannot adopt orphans: %s\n", std::strerror(errno));
  }
  program = ::fork();
  if (program == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "portico_test_guard: cannot start %s: %s\n", argv[1],
                 std::strerror(errno));
    ::_exit(127);
  }
  if (program < 0) return 127;
  struct sigaction passOn {};
  passOn.sa_handler = forward;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &passOn, nullptr);

  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == program) break;
    if (ended < 0 && errno != EINTR) return 127;
  }
  const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  int grace = kGraceSeconds;
  if (const char* given = std::getenv("PORTICO_TEST_GUARD_GRACE")) grace = std::atoi(given);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
  std::vector<pid_t> left = descendants();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = descendants();
  }
  if (left.empty()) return outcome;
  std::fprintf(stderr, "portico_test_guard: %s left %zu processes running %d s after it ended:\n",
               argv[1], left.size(), grace);
  for (pid_t pid : left) std::fprintf(stderr, "  %s\n", describe(pid).c_str());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  while (!descendants().empty() &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return outcome != 0 ? outcome : 1;
}
