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

// The smallest limit in `file` of the cgroup `cgroup` of hierarchy `mount` and of its ancestors
// up to the mount's root.
std::optional<uint64_t> smallestUpward(const Mount& mount, std::string_view cgroup,
                                       const char* file) {
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view below = cgroup;
  if (root != "/") {
    if (!cgroup.starts_with(root) || (cgroup.size() > root.size() && cgroup[root.size()] != '/')) {
      return std::nullopt;  // the process's cgroup is outside what this mount shows
    }
    below = cgroup.substr(root.size());
  }
  std::optional<std::filesystem::path> relative = relativeCgroup(below);
  if (!relative) return std::nullopt;
  std::optional<uint64_t> smallest;
  std::filesystem::path folder = mount.point / *relative;
  while (true) {
    if (std::optional<uint64_t> limit = limitIn(folder / file)) {
      smallest = smallest ? std::min(*smallest, *limit) : *limit;
    }
    if (relative->empty()) break;
    *relative = relative->parent_path();
    folder = mount.point / *relative;
  }
  return smallest;
}

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& procSelf) {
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
  std::optional<uint64_t> smallest;
  auto consider = [&smallest](std::optional<uint64_t> limit) {
    if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
  };
  std::string cgroups = readBounded(procSelf / "cgroup", kProcFileLimit);
  for (std::string_view line : split(cgroups, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      for (const Mount& mount : unified) consider(smallestUpward(mount, path, "memory.max"));
    } else {
      std::vector<std::string_view> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") == names.end()) continue;
      for (const Mount& mount : memory) {
        consider(smallestUpward(mount, path, "memory.limit_in_bytes"));
      }
    }
  }
  return smallest;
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
