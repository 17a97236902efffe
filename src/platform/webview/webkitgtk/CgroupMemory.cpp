#include "platform/webview/webkitgtk/CgroupMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {
namespace {

// Reads at most `limit` bytes of `path`; empty when it cannot be read.
std::string readBounded(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string text(limit, '\0');
  size_t length = 0;
  while (length < limit) {
    ssize_t got = ::read(fd, text.data() + length, limit - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  ::close(fd);
  text.resize(length);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A path of mountinfo, whose spaces, tabs, line feeds and backslashes are written as octal escapes.
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (error == std::errc() && end == text.data() + i + 4) {
        path.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    path.push_back(text[i]);
  }
  return path;
}

// A cgroup path ("/a/b") as a relative path, or none when it could leave its hierarchy.
std::optional<std::filesystem::path> relativeCgroup(std::string_view path) {
  std::filesystem::path relative;
  for (std::string_view part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    relative /= std::string(part);
  }
  return relative;
}

// A mounted cgroup hierarchy: where it is mounted, and which of its cgroups is the mount's root.
struct Mount {
  std::filesystem::path point;
  std::string root;
};

// The limit a limit file holds; none for "max", an unlimited v1 value, or text that does not parse.
std::optional<uint64_t> limitIn(const std::filesystem::path& file) {
  std::string text = readBounded(file, 64);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // cgroup v1 writes "no limit" as the largest multiple of the page size below 2^63.
  if (value >= (uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The path of the cgroup `cgroup` of hierarchy `mount` below the mount's root; none when the mount
// does not show it or the path could leave the hierarchy.
std::optional<std::filesystem::path> belowRoot(const Mount& mount, std::string_view cgroup) {
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view below = cgroup;
  if (root != "/") {
    if (!cgroup.starts_with(root) || (cgroup.size() > root.size() && cgroup[root.size()] != '/')) {
      return std::nullopt;  // the process's cgroup is outside what this mount shows
    }
    below = cgroup.substr(root.size());
  }
  return relativeCgroup(below);
}

// The folder of the cgroup `cgroup` of hierarchy `mount`; none as for belowRoot().
std::optional<std::filesystem::path> folderOf(const Mount& mount, std::string_view cgroup) {
  std::optional<std::filesystem::path> relative = belowRoot(mount, cgroup);
  if (!relative) return std::nullopt;
  return relative->empty() ? mount.point : mount.point / *relative;
}

// A limit, and the folder of the cgroup that sets it.
struct LimitAt {
  uint64_t limit = 0;
  std::filesystem::path folder;
  bool unified = false;  // a cgroup v2 folder
};

// The smallest of `smallest` and `candidate`.
void keepSmallest(std::optional<LimitAt>& smallest, std::optional<LimitAt> candidate) {
  if (candidate && (!smallest || candidate->limit < smallest->limit)) smallest = candidate;
}

// The smallest limit in `file` of the cgroup `cgroup` of hierarchy `mount` and of its ancestors
// up to the mount's root.
std::optional<LimitAt> smallestUpward(const Mount& mount, std::string_view cgroup,
                                      const char* file) {
  std::optional<std::filesystem::path> relative = belowRoot(mount, cgroup);
  if (!relative) return std::nullopt;
  const bool unified = std::string_view(file) == "memory.max";
  std::optional<LimitAt> smallest;
  while (true) {
    std::filesystem::path folder = relative->empty() ? mount.point : mount.point / *relative;
    if (std::optional<uint64_t> limit = limitIn(folder / file)) {
      keepSmallest(smallest, LimitAt{*limit, folder, unified});
    }
    if (relative->empty()) break;
    *relative = relative->parent_path();
  }
  return smallest;
}

// The process's memory cgroups as mounted: the folder of its own cgroup in each hierarchy that has
// the memory controller (a v2 one in `unified`, v1 ones in `v1`), and the mounts themselves.
struct ProcessCgroups {
  std::vector<std::pair<Mount, std::string>> unified;  // mount, the process's cgroup path
  std::vector<std::pair<Mount, std::string>> v1;
};

ProcessCgroups processCgroups(const std::filesystem::path& procSelf) {
  constexpr size_t kProcFileLimit = 256 << 10;
  // The mounts of cgroup file systems: v2 ("cgroup2"), and v1 hierarchies with the memory
  // controller. A line: "id parent major:minor root mount-point options [tags] - type source
  // super-options".
  std::vector<Mount> unified;
  std::vector<Mount> memory;
  std::string mountinfo = readBounded(procSelf / "mountinfo", kProcFileLimit);
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string_view type = *(dash + 1);
    Mount mount{unescapeMountPath(fields[4]), unescapeMountPath(fields[3])};
    if (type == "cgroup2") {
      unified.push_back(std::move(mount));
    } else if (type == "cgroup") {
      std::vector<std::string_view> options = split(*(dash + 3), ',');
      if (std::find(options.begin(), options.end(), "memory") != options.end()) {
        memory.push_back(std::move(mount));
      }
    }
  }
  // The process's cgroups, one line per hierarchy: "id:controllers:path" ("0::path" for v2).
  ProcessCgroups found;
  std::string cgroups = readBounded(procSelf / "cgroup", kProcFileLimit);
  for (std::string_view line : split(cgroups, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      for (const Mount& mount : unified) found.unified.emplace_back(mount, path);
    } else {
      std::vector<std::string_view> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") == names.end()) continue;
      for (const Mount& mount : memory) found.v1.emplace_back(mount, path);
    }
  }
  return found;
}

// The smallest limit of the process's memory cgroups and their ancestors, and where it is set.
std::optional<LimitAt> smallestLimit(const std::filesystem::path& procSelf) {
  ProcessCgroups cgroups = processCgroups(procSelf);
  std::optional<LimitAt> smallest;
  for (const auto& [mount, path] : cgroups.unified) {
    keepSmallest(smallest, smallestUpward(mount, path, "memory.max"));
  }
  for (const auto& [mount, path] : cgroups.v1) {
    keepSmallest(smallest, smallestUpward(mount, path, "memory.limit_in_bytes"));
  }
  return smallest;
}

// The number after `name` and a space on a line of `text` that begins with `name` ("oom_kill 3"
// in memory.events); none when there is no such line or it does not parse.
std::optional<uint64_t> counterIn(std::string_view text, std::string_view name) {
  for (std::string_view line : split(text, '\n')) {
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ') {
      continue;
    }
    std::string_view number = line.substr(name.size() + 1);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) return value;
  }
  return std::nullopt;
}

// The number after `name` (a line "Name:   123 kB") in the text of /proc/<pid>/status, in KiB.
uint64_t statusKibibytes(std::string_view status, std::string_view name) {
  for (std::string_view line : split(status, '\n')) {
    if (!line.starts_with(name)) continue;
    std::string_view rest = line.substr(name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t value = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), value);
    return value;
  }
  return 0;
}

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& procSelf) {
  std::optional<LimitAt> smallest = smallestLimit(procSelf);
  if (!smallest) return std::nullopt;
  return smallest->limit;
}

std::optional<CgroupMemoryUse> cgroupMemoryUse(const std::filesystem::path& procSelf) {
  std::optional<LimitAt> smallest = smallestLimit(procSelf);
  if (!smallest) return std::nullopt;
  CgroupMemoryUse use;
  use.limitBytes = smallest->limit;
  // What the processes of the cgroup own: its anonymous and shared-memory pages. Page cache is
  // left out: the kernel takes it back before it ends anyone.
  std::string stat = readBounded(smallest->folder / "memory.stat", 16 << 10);
  if (smallest->unified) {
    use.ownedBytes = counterIn(stat, "anon").value_or(0) + counterIn(stat, "shmem").value_or(0);
  } else {
    // v1 counts the cgroup's descendants in its "total_" lines only.
    use.ownedBytes =
        counterIn(stat, "total_rss").value_or(0) + counterIn(stat, "total_shmem").value_or(0);
  }
  return use;
}

std::optional<uint64_t> cgroupOomKills(const std::filesystem::path& procSelf) {
  // The process's own cgroup counts the kills of its processes in both versions (v2 also adds
  // those of its descendants; v1 only its own).
  ProcessCgroups cgroups = processCgroups(procSelf);
  std::optional<uint64_t> kills;
  auto add = [&kills](const std::optional<std::filesystem::path>& folder, const char* file) {
    if (!folder) return;
    std::optional<uint64_t> count = counterIn(readBounded(*folder / file, 4 << 10), "oom_kill");
    if (count) kills = kills.value_or(0) + *count;
  };
  for (const auto& [mount, path] : cgroups.unified) add(folderOf(mount, path), "memory.events");
  for (const auto& [mount, path] : cgroups.v1) add(folderOf(mount, path), "memory.oom_control");
  return kills;
}

uint64_t pageProcessShareBytes(const CgroupMemoryUse& cgroup, uint64_t pagesOwnedBytes,
                               unsigned pageProcesses) {
  const uint64_t limit = cgroup.limitBytes;
  // What else the cgroup holds: the application, WebKit's network process, anything else in it.
  const uint64_t others =
      cgroup.ownedBytes > pagesOwnedBytes ? cgroup.ownedBytes - pagesOwnedBytes : 0;
  // Room for what no owner counts: the files the processes run from (libraries, fonts), which the
  // kernel can only take back to read again, and its own memory for the cgroup.
  const uint64_t reserve = std::max<uint64_t>(kCgroupReserveMinBytes, limit / 8);
  const uint64_t pages = limit > others + reserve ? limit - others - reserve : 0;
  return pages / std::max(1U, pageProcesses);
}

uint64_t pageProcessLimitBytes(uint64_t ceilingBytes, const std::optional<CgroupMemoryUse>& cgroup,
                               uint64_t pagesOwnedBytes, unsigned pageProcesses) {
  if (!cgroup) return ceilingBytes;
  const uint64_t share = pageProcessShareBytes(*cgroup, pagesOwnedBytes, pageProcesses);
  // A share no page can live in would end every page a little after it starts, and then the view
  // would give up on it: the cgroup's own limit is left to act instead.
  if (share < kPageProcessShareMinBytes) return ceilingBytes;
  return std::min(ceilingBytes, share);
}

uint64_t processOwnedBytes(std::string_view status) {
  return (statusKibibytes(status, "RssAnon:") + statusKibibytes(status, "RssShmem:") +
          statusKibibytes(status, "VmSwap:")) *
         1024;
}

uint64_t processOwnedBytesFromFile(const std::filesystem::path& statusFile) {
  return processOwnedBytes(readBounded(statusFile, 16 << 10));
}

uint64_t usableMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  uint64_t physical = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : 0;
  std::optional<uint64_t> limit = cgroupMemoryLimit();
  if (!limit) return physical;
  return physical == 0 ? *limit : std::min(physical, *limit);
}

}  // namespace portico::platform
