#pragma once

#include <optional>
#include <string>
#include <vector>

namespace portico::testing {

// Sets or clears a variable of this process's environment for the life of the object, then
// restores it. The change itself is safe beside any thread (base::setEnvironmentVariable), but a
// thread of the test's own (a loopback server, a worker) reading the variable meanwhile would see
// it change under it, so the object changes the environment only while the test program runs no
// thread of the test's own: otherwise the test fails at once, naming those threads, and the
// environment stays as it was. Threads that ran before the test program's main() (the web
// engine's, which its library starts as it loads) are not the test's and do not count. Make it
// before the test's threads start: in a test that runs in a process of its own
// (runsInFreshProcess(), PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS), first thing. At its end it
// restores the variable when no thread of the test's own runs again; in a test's own process the
// variable stays (the process ends with the test); elsewhere the test fails. A variable for the
// programs a test starts is a ScopedChildEnv.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool changed_ = false;
};

// In a test's own process (runsInFreshProcess()), sets (or, with nullopt, clears) a variable of
// its environment for the rest of its life, checked as ScopedEnv checks it: the test fails,
// naming the threads, when threads of the test's own run, and the environment stays as it was.
void setEnvInOwnTestProcess(const char* name, std::optional<std::string> value);

// Sets or clears a variable of the environment the programs a test starts get (see
// childEnvironment()) for the life of the object, then restores it; this process's own
// environment stays as it is. Thread-safe; nested objects for one name restore in reverse order.
class ScopedChildEnv {
 public:
  ScopedChildEnv(const char* name, std::optional<std::string> value);
  ~ScopedChildEnv();
  ScopedChildEnv(const ScopedChildEnv&) = delete;
  ScopedChildEnv& operator=(const ScopedChildEnv&) = delete;

 private:
  std::string name_;
  // What the name was given before this object: nullopt when it was not given (the program's
  // own value goes to the child), else the value given (nullopt inside: cleared).
  std::optional<std::optional<std::string>> before_;
};

// Sets (or, with nullopt, clears) a variable of the environment the programs a test starts get,
// until it is set again: what setenv() did for them, with this process's environment left as it
// is. Thread-safe.
void setChildEnv(const char* name, std::optional<std::string> value);

// The environment ("NAME=value" each) for a program a test starts: this process's, with what
// the live ScopedChildEnv objects set or clear, and with `more` ("NAME=value", or "NAME" alone to
// clear it) over that. Every helper of tests/support that starts a program hands it this.
// Thread-safe.
std::vector<std::string> childEnvironment(const std::vector<std::string>& more = {});

// Pointers to the strings of `environment` ending in a null pointer, for execve() and
// posix_spawn(); valid while `environment` lives unchanged.
std::vector<char*> environmentPointers(std::vector<std::string>& environment);

// True in a copy of the test program started to run one test in a process of its own
// (runsInFreshProcess(), PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS).
bool inOwnTestProcess();

// The names of the threads of this process that the test started (the kernel's names, at most 15
// characters, read from /proc): every thread other than the calling one, less those that ran
// when recordThreadsAtStart() was called. A thread that starts or ends meanwhile may be missed.
// Thread-safe.
std::vector<std::string> threadsOfTheTest();

// Records the threads that run now, before the test program's main() starts any: those that the
// libraries started as they loaded. Called once, first thing in main().
void recordThreadsAtStart();

// The variable that tells a copy of the test program it runs one test in a process of its own.
inline constexpr const char* kOwnTestProcessVariable = "PORTICO_FRESH_PROCESS";

}  // namespace portico::testing
