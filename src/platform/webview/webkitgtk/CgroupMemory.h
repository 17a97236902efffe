#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace portico::platform {

// The memory limit of the control groups a process runs in: the smallest hard limit of its memory
// cgroup and every cgroup above it, in cgroup v2 ("memory.max") and v1 ("memory.limit_in_bytes")
// hierarchies alike (a machine may mount both). A systemd slice or a container may allow far less
// than the machine has, and sysconf() sees only the machine.
//
// `procSelf` is the process's folder in /proc (its "cgroup" and "mountinfo" files say which cgroups
// it is in and where their file systems are mounted). None when no limit applies or nothing can be
// read; a value that does not parse counts as no limit. Reads at most a few KiB per file; files
// that go away meanwhile count as absent. Thread-safe.
std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& procSelf = "/proc/self");

// The memory this process may use: the machine's physical memory, or its cgroups' limit when that
// is smaller; 0 when neither is known. Thread-safe.
uint64_t usableMemoryBytes();

}  // namespace portico::platform
