/*
 * Runs a dbus-daemon from a configuration written to a temporary folder, and ends it together with
 * the programs started on it. The constructor forks the daemon and waits on a pipe for the address
 * it prints; only then are the environment overrides set. start() and stop() keep the list of
 * programs, which the destructor ends before the daemon. The waits ask the bus over a new
 * connection each time, by its address, so they do not depend on this process's environment.
 */
#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace portico::testing {
namespace {

void endProcess(pid_t pid) {
  // daemon_ is -1 when no bus was made, and kill() with 0 or a negative number would signal a
  // whole group of processes.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 200 checks 10 ms apart: a process has about 2 seconds to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The pointers lead into argv's strings, so argv must outlive the result and stay unchanged; exec
// needs the null at the end.
std::vector<char*> cArgv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PrivateBus::PrivateBus(Reach reach) {
  char pattern[] = "/tmp/portico-bus-XXXXXX";
  if (!mkdtemp(pattern)) return;
  folder_ = pattern;
  const auto config = folder_ / "session.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>\n"
        << "<listen>unix:dir=" << folder_.string() << "</listen>\n"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    std::vector<std::string> argv{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                  "--print-address=3"};
    auto args = cArgv(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With this write end left open here, the read below would never see the end of the pipe when
  // the daemon exits without printing an address.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // No address means that the daemon did not come up: the child is still reaped, and running()
  // stays false.
  if (line.empty()) {
    endProcess(pid);
    return;
  }
  daemon_ = pid;
  address_ = line;
  childEnv_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  if (reach == Reach::kThisProcessAndPrograms) env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
  for (const pid_t p : programs_) endProcess(p);
  endProcess(daemon_);
  env_.reset();
  childEnv_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

pid_t PrivateBus::start(const std::vector<std::string>& argvIn) {
  if (!running()) return -1;
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> environment = childEnvironment({"DBUS_SESSION_BUS_ADDRESS=" + address_});
  // Made before the fork: the child of a process with threads may only call what is safe in a
  // signal handler until it execs.
  auto args = cArgv(argv);
  std::vector<char*> envp = environmentPointers(environment);
  const pid_t pid = fork();
  if (pid == 0) {
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // A program that cannot be executed still gives a process id here; its child exits with 127.
  if (pid > 0) programs_.push_back(pid);
  return pid;
}

void PrivateBus::stop(pid_t program) {
  const auto it = std::find(programs_.begin(), programs_.end(), program);
  if (it == programs_.end()) return;
  // Taken off the list first, so the destructor does not signal an id that may by then belong to
  // another process.
  programs_.erase(it);
  endProcess(program);
}

bool PrivateBus::nameHasOwner(const std::string& name) const {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A bus that cannot be reached counts as a name without an owner.
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

bool PrivateBus::waitForName(const std::string& name, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (nameHasOwner(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool PrivateBus::waitForNameGone(const std::string& name, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!nameHasOwner(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace portico::testing
