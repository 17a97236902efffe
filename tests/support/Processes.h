#pragma once

#include <functional>

namespace portico::testing {

// Forks `count` child processes, each running `body` with its index (0 to count - 1) and ending
// with the exit status `body` returns, without running destructors. Waits for all of them and
// returns how many did not exit with status 0. Call from a single-threaded test.
int runInChildProcesses(int count, const std::function<int(int index)>& body);

// The number of file descriptors this process has open now.
int openFileDescriptorCount();

}  // namespace portico::testing
