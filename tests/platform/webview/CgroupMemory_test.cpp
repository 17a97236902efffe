#include "platform/webview/webkitgtk/CgroupMemory.h"

#include <gtest/gtest.h>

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

std::optional<uint64_t> limitOf(const Fixture& fixture) {
  testing::TempDir dir;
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
  return cgroupMemoryLimit(dir.path() / "proc");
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
}

}  // namespace
}  // namespace portico::platform
