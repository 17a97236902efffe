#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace portico::testing {

// Forks `count` child processes, each running `body` with its index (0 to count - 1) and ending
// with the exit status `body` returns, without running destructors. Waits for all of them and
// returns how many did not exit with status 0. Call from a single-threaded test.
int runInChildProcesses(int count, const std::function<int(int index)>& body);

// The number of file descriptors this process has open now.
int openFileDescriptorCount();

// This process's descriptors above 2 that lack close-on-exec (those a program it starts would
// hold), each as its number and what it is open on: "7 socket:[81234]", "9 /tmp/out.raw".
std::set<std::string> descriptorsWithoutCloseOnExec();

// The inodes of the sockets the process `pid` holds (its /proc/<pid>/fd entries
// "socket:[inode]"); empty when the process is gone.
std::set<uint64_t> socketInodes(int pid);

// Runs `argv` (argv[0] looked up in PATH when it holds no '/') to its end and returns its wait
// status; -1 when it cannot be started or runs past `limit` (it is then killed).
int runProgram(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(60));

// Makes the MIME cache (mimeinfo.cache) of the desktop entries in the folder `applications`, as
// installing a desktop entry does: GIO finds which applications handle a type (a URL scheme's
// "x-scheme-handler/...") only through it. True when update-desktop-database succeeded.
bool updateDesktopDatabase(const std::filesystem::path& applications);

// Runs the test `name` ("Suite.Test") of this program in a fresh copy of it, started with the
// environment as it is now, for code that reads the environment once per process (GIO reads the
// XDG folders once). The copy is killed when it runs past `limit`. Returns its wait status, or -1
// when it cannot be started or was killed. The test being run in the copy tells it is there by
// the environment the caller set.
int runTestInFreshProcess(const std::string& name,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// For a test whose code reads the environment once per process (GIO and its XDG folders): in
// the test program's own process, runs the current test again in a fresh copy (see above), adds
// a failure unless it passes there, and returns false — the test then returns at once; in the
// copy, returns true and the test goes on. Call first thing in the test body.
bool runsInFreshProcess();

}  // namespace portico::testing
