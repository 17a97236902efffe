#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::base {

// The process's environment changes only through setEnvironmentVariable(), and only while the
// process runs a single thread. glibc's setenv() and unsetenv() may move the array getenv() reads
// and free the old one: a thread reading the environment meanwhile (GLib, GStreamer and libcurl
// all do, at any time) reads freed memory. The application sets what it needs at start, before
// its first thread; programs it starts get theirs as their own environment.

// Sets `name` to `value`, or removes it when `value` is nullopt, and returns true, unless another
// thread of this process runs: then the environment stays as it is, one log line names the
// variable and the threads, and the result is false. Any thread (the check is what makes it safe).
bool setEnvironmentVariable(std::string_view name, std::optional<std::string_view> value);

// The names of this process's threads other than the calling one (the kernel's names, at most 15
// characters), read from /proc; empty when it runs alone. A thread that starts or ends meanwhile
// may be missed. Any thread.
std::vector<std::string> otherThreads();

}  // namespace portico::base
