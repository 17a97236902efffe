#include "platform/webview/webkitgtk/CgroupMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// A process's /proc folder and the cgroup file systems it names, as files under a temporary
// folder: "proc/cgroup", "proc/mountinfo" (whose mount points are made to lie under the folder:
// "@" stands for it) and the limit files.
struct Fixture {
  std::string cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;  // path under the folder -> content
};

// Writes `fixture` under `dir`; returns the folder that stands for the process's /proc folder.
std::filesystem::path lay(const testing::TempDir& dir, const Fixture& fixture) {
  auto write = [&dir](const std::string& path, const std::string& content) {
    std::filesystem::path file = dir.path() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  };
  std::string mountinfo = fixture.mountinfo;
  for (size_t at = mountinfo.find('@'); at != std::string::npos; at = mountinfo.find('@', at)) {
    mountinfo.replace(at, 1, dir.str());
    at += dir.str().size();
  }
  write("proc/cgroup", fixture.cgroup);
  write("proc/mountinfo", mountinfo);
  for (const auto& [path, content] : fixture.files) write(path, content);
  return dir.path() / "proc";
}

std::optional<uint64_t> limitOf(const Fixture& fixture) {
  testing::TempDir dir;
  return cgroupMemoryLimit(lay(dir, fixture));
}

constexpr const char* kV2Mount =
    "30 24 0:26 / @/unified rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "35 25 0:31 / @/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 25 0:32 / @/mem\\040ory rw,relatime shared:9 - cgroup cgroup rw,memory\n";

TEST(CgroupMemoryTest, TheSmallestLimitOfTheProcesssCgroupsAndTheirAncestors) {
  struct Case {
    const char* name;
    Fixture fixture;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"v2: the slice above the process's cgroup allows less",
       {"0::/user.slice/app.scope\n",
        kV2Mount,
        {{"unified/memory.max", "max\n"},
         {"unified/user.slice/memory.max", "1073741824\n"},
         {"unified/user.slice/app.scope/memory.max", "2147483648\n"}}},
       1073741824},
      {"v2: no limit anywhere",
       {"0::/user.slice/app.scope\n",
        kV2Mount,
        {{"unified/user.slice/memory.max", "max\n"},
         {"unified/user.slice/app.scope/memory.max", "max\n"}}},
       std::nullopt},
      {"v2: a container's own cgroup, seen as the root of its namespace",
       {"0::/\n", kV2Mount, {{"unified/memory.max", "536870912\n"}}},
       536870912},
      {"v2: a mount of a sub-tree only (its root field), the process inside it",
       {"0::/machine/ct1/app\n",
        "30 24 0:26 /machine/ct1 @/unified rw - cgroup2 cgroup2 rw\n",
        {{"unified/memory.max", "800000000\n"}, {"unified/app/memory.max", "900000000\n"}}},
       800000000},
      {"v1: the memory hierarchy (a mount point with a space), unlimited above the process",
       {"4:memory:/process_api/abc\n2:cpu:/\n0::/\n",
        kV1Mounts,
        {{"mem ory/memory.limit_in_bytes", "9223372036854771712\n"},
         {"mem ory/process_api/memory.limit_in_bytes", "9223372036854771712\n"},
         {"mem ory/process_api/abc/memory.limit_in_bytes", "3221225472\n"},
         {"cpu/memory.limit_in_bytes", "1\n"}}},
       3221225472},
      {"v1 and v2 both mounted: the smaller of the two",
       {"4:memory:/a\n0::/b\n",
        std::string(kV1Mounts) + kV2Mount,
        {{"mem ory/a/memory.limit_in_bytes", "4294967296\n"},
         {"unified/b/memory.max", "2147483648\n"}}},
       2147483648},
      {"text that does not parse, and a path that would leave the hierarchy",
       {"0::/a\n0::/../../etc\n",
        kV2Mount,
        {{"unified/a/memory.max", "12 MB\n"}, {"memory.max", "1\n"}}},
       std::nullopt},
      {"no cgroup file systems mounted",
       {"0::/a\n", "", {{"unified/a/memory.max", "1048576\n"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limitOf(c.fixture), c.limit);
  }
}

TEST(CgroupMemoryTest, NothingToReadIsNoLimit) {
  testing::TempDir dir;
  EXPECT_EQ(cgroupMemoryLimit(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(cgroupMemoryUse(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(cgroupOomKills(dir.path() / "missing"), std::nullopt);
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// What the processes of the limiting cgroup own is read from that cgroup (the slice above the
// application's own, here), with its descendants; page cache and files do not count.
TEST(CgroupMemoryTest, TheLimitingCgroupsLimitAndWhatItsProcessesOwn) {
  struct Case {
    const char* name;
    Fixture fixture;
    std::optional<CgroupMemoryUse> use;
  };
  const Case cases[] = {
      {"v2: the slice's limit, and its anonymous and shared-memory pages",
       {"0::/app.slice/app.scope\n",
        kV2Mount,
        {{"unified/app.slice/memory.max", "734003200\n"},
         {"unified/app.slice/memory.stat",
          "anon 209715200\nfile 524288000\nkernel 8000\nshmem 10485760\nfile_mapped 1\n"},
         {"unified/app.slice/app.scope/memory.max", "max\n"},
         {"unified/app.slice/app.scope/memory.stat", "anon 1\nshmem 1\n"}}},
       CgroupMemoryUse{700 * kMiB, 210 * kMiB}},
      {"v1: the hierarchy's totals, not the cgroup's own counts",
       {"4:memory:/app\n",
        kV1Mounts,
        {{"mem ory/app/memory.limit_in_bytes", "419430400\n"},
         {"mem ory/app/memory.stat",
          "rss 1048576\nshmem 0\ncache 99\ntotal_rss 104857600\ntotal_cache 300000000\n"
          "total_shmem 4194304\n"}}},
       CgroupMemoryUse{400 * kMiB, 104 * kMiB}},
      {"no limit: none",
       {"0::/app\n",
        kV2Mount,
        {{"unified/app/memory.max", "max\n"}, {"unified/app/memory.stat", "anon 5\n"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::optional<CgroupMemoryUse> use = cgroupMemoryUse(lay(dir, c.fixture));
    ASSERT_EQ(use.has_value(), c.use.has_value());
    if (!use) continue;
    EXPECT_EQ(use->limitBytes, c.use->limitBytes);
    EXPECT_EQ(use->ownedBytes, c.use->ownedBytes);
  }
}

// The page processes of a cgroup share what it leaves them: together, with everything else that
// owns memory in it, they stay inside its limit, however many there are; never more than the
// limit of their web context (the machine's share).
TEST(CgroupMemoryTest, PageProcessesTogetherStayInsideTheirCgroup) {
  struct Case {
    const char* name;
    uint64_t ceiling;
    std::optional<CgroupMemoryUse> cgroup;
    uint64_t pagesOwned;
    unsigned processes;
    uint64_t expected;
  };
  const Case cases[] = {
      {"400 MiB cgroup, one page process", 512 * kMiB, CgroupMemoryUse{400 * kMiB, 150 * kMiB},
       60 * kMiB, 1, 246 * kMiB},
      {"700 MiB cgroup, the main view and the in-app browser", 512 * kMiB,
       CgroupMemoryUse{700 * kMiB, 330 * kMiB}, 200 * kMiB, 2, 241 * kMiB + kMiB / 4},
      {"768 MiB cgroup, three page processes", 512 * kMiB, CgroupMemoryUse{768 * kMiB, 390 * kMiB},
       270 * kMiB, 3, 184 * kMiB},
      {"8 GiB cgroup: the context's limit holds", 1024 * kMiB,
       CgroupMemoryUse{8192 * kMiB, 500 * kMiB}, 300 * kMiB, 2, 1024 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t each = pageProcessLimitBytes(c.ceiling, c.cgroup, c.pagesOwned, c.processes);
    const uint64_t others = c.cgroup->ownedBytes - c.pagesOwned;
    EXPECT_LE(each, c.ceiling);
    EXPECT_LE(others + each * c.processes, c.cgroup->limitBytes)
        << (each >> 20) << " MiB each for " << c.processes;
    // What is left for the pages, less an eighth of the limit (at least 64 MiB), is shared.
    EXPECT_EQ(each, c.expected) << (each >> 20) << " MiB";
  }
  // One page process more takes from the others' shares.
  const CgroupMemoryUse cgroup{700 * kMiB, 330 * kMiB};
  EXPECT_LT(pageProcessLimitBytes(512 * kMiB, cgroup, 200 * kMiB, 2),
            pageProcessLimitBytes(512 * kMiB, cgroup, 200 * kMiB, 1));
  // Without a cgroup limit each process has its context's limit, however many there are.
  EXPECT_EQ(pageProcessLimitBytes(512 * kMiB, std::nullopt, 0, 5), 512 * kMiB);
}

// A share smaller than a page needs is not applied: it would end every page a little after it
// starts (a trivial page's process owns about 60 MiB), and the view would give up on the page
// after three ends. The context's limit holds, and the cgroup's own limit acts.
TEST(CgroupMemoryTest, AShareNoPageCanLiveInIsNotApplied) {
  struct Case {
    const char* name;
    CgroupMemoryUse cgroup;
    uint64_t pagesOwned;
    unsigned processes;
    uint64_t share;  // what the processes would each get
  };
  const Case cases[] = {
      {"a tight ancestor limit, one page process",
       {300 * kMiB, 250 * kMiB},
       60 * kMiB,
       1,
       46 * kMiB},
      {"a cgroup its other processes fill", {300 * kMiB, 290 * kMiB}, 0, 1, 0},
      {"enough for one page process, not for three",
       {512 * kMiB, 300 * kMiB},
       120 * kMiB,
       3,
       (512 - 180 - 64) * kMiB / 3},
      {"just under the least share", {400 * kMiB, 208 * kMiB + 1}, 0, 1, 128 * kMiB - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageProcessShareBytes(c.cgroup, c.pagesOwned, c.processes), c.share);
    EXPECT_LT(c.share, kPageProcessShareMinBytes);
    EXPECT_EQ(pageProcessLimitBytes(512 * kMiB, c.cgroup, c.pagesOwned, c.processes), 512 * kMiB);
  }
  // At the least share a page can live in, the share applies.
  EXPECT_EQ(pageProcessLimitBytes(512 * kMiB, CgroupMemoryUse{400 * kMiB, 208 * kMiB}, 0, 1),
            kPageProcessShareMinBytes);
  // A context whose own limit is below the least share keeps it.
  EXPECT_EQ(pageProcessLimitBytes(100 * kMiB, CgroupMemoryUse{300 * kMiB, 290 * kMiB}, 0, 1),
            100 * kMiB);
}

// The OOM-kill counters of the process's own memory cgroups: v2's memory.events and v1's
// memory.oom_control, added up.
TEST(CgroupMemoryTest, TheOomKillsOfTheProcesssOwnCgroups) {
  struct Case {
    const char* name;
    Fixture fixture;
    std::optional<uint64_t> kills;
  };
  const Case cases[] = {
      {"v2",
       {"0::/app.slice/app.scope\n",
        kV2Mount,
        {{"unified/app.slice/app.scope/memory.events",
          "low 0\nhigh 0\nmax 12\noom 3\noom_kill 2\noom_group_kill 0\n"},
         {"unified/app.slice/memory.events", "oom_kill 9\n"}}},
       2},
      {"v1",
       {"4:memory:/app\n",
        kV1Mounts,
        {{"mem ory/app/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n"}}},
       1},
      {"both",
       {"4:memory:/a\n0::/b\n",
        std::string(kV1Mounts) + kV2Mount,
        {{"mem ory/a/memory.oom_control", "oom_kill 1\n"},
         {"unified/b/memory.events", "oom 4\noom_kill 3\n"}}},
       4},
      {"v2 without the memory controller: none",
       {"0::/b\n", kV2Mount, {{"unified/b/cgroup.procs", "1\n"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    EXPECT_EQ(cgroupOomKills(lay(dir, c.fixture)), c.kills);
  }
}

}  // namespace
}  // namespace portico::platform
