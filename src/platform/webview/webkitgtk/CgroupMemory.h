#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// The memory of the cgroup whose limit applies to a process (the one cgroupMemoryLimit() finds
// the limit in): its limit, and what its processes own (anonymous and shared-memory pages, with
// the cgroup's descendants; not the page cache, which the kernel takes back before it ends
// anything), in bytes. None when no limit applies. Thread-safe.
struct CgroupMemoryUse {
  uint64_t limitBytes = 0;
  uint64_t ownedBytes = 0;
};
std::optional<CgroupMemoryUse> cgroupMemoryUse(
    const std::filesystem::path& procSelf = "/proc/self");

// How many processes of the process's own memory cgroups the kernel's OOM killer has ended: the
// "oom_kill" counters of cgroup v2's memory.events and v1's memory.oom_control, added up. A page
// process runs in the application's cgroup: the counter rising when it ends tells the kernel ended
// it. None when no counter can be read. Thread-safe.
std::optional<uint64_t> cgroupOomKills(const std::filesystem::path& procSelf = "/proc/self");

// What is kept free in a limiting cgroup besides what its processes own: the larger of this and an
// eighth of the limit, for the files the processes run from (libraries, fonts: the kernel can only
// take them back to read them again) and the kernel's own memory for the cgroup.
inline constexpr uint64_t kCgroupReserveMinBytes = uint64_t{64} << 20;
// The least share of a cgroup a page process is held to. A trivial page's process owns about
// 60 MiB (processOwnedBytes()) once it has shown its page; a smaller share would end every page
// as it starts, and a share just above it would end any page that does more than show text. A
// cgroup that leaves less is left to its own limit: the kernel ends what it must when the cgroup
// is full, and an end by its OOM killer is still told apart from a crash.
inline constexpr uint64_t kPageProcessShareMinBytes = uint64_t{128} << 20;

// The equal share of each of `pageProcesses` page processes that run in `cgroup` and own
// `pagesOwnedBytes` of what the cgroup's processes own between them: what its limit leaves once
// the reserve (see kCgroupReserveMinBytes) and what everything else in it owns (the application,
// WebKit's network process) are taken off, so that the page processes together stay inside it.
// May be 0. Thread-safe.
uint64_t pageProcessShareBytes(const CgroupMemoryUse& cgroup, uint64_t pagesOwnedBytes,
                               unsigned pageProcesses);

// The memory limit of each of `pageProcesses` page processes that run in `cgroup` (none: no cgroup
// limit applies): `ceilingBytes`, or within a cgroup their share (pageProcessShareBytes()) when
// smaller, as long as that share is at least kPageProcessShareMinBytes; a smaller share is not
// applied (`ceilingBytes` holds, and the cgroup's own limit acts). Thread-safe.
uint64_t pageProcessLimitBytes(uint64_t ceilingBytes, const std::optional<CgroupMemoryUse>& cgroup,
                               uint64_t pagesOwnedBytes, unsigned pageProcesses);

// The memory a process owns, in bytes, from the text of its /proc/<pid>/status: its anonymous and
// shared-memory pages in memory (RssAnon, RssShmem) and what it has in swap (VmSwap). The pages of
// files it maps (libraries, ICU data, fonts) are left out: they are shared with other processes,
// and the kernel takes them back under pressure rather than end anyone. 0 when none is given.
uint64_t processOwnedBytes(std::string_view status);
// The same from a status file (/proc/<pid>/status); 0 when it cannot be read. Thread-safe.
uint64_t processOwnedBytesFromFile(const std::filesystem::path& statusFile);

// The memory this process may use: the machine's physical memory, or its cgroups' limit when that
// is smaller; 0 when neither is known. Thread-safe.
uint64_t usableMemoryBytes();

}  // namespace portico::platform
