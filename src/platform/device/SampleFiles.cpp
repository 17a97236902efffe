/*
 * Turns sample files into text, lines and numbers, refusing whatever is not a regular file within
 * the size bound. One status test serves both the check by path and the read, which applies it to
 * the opened file. The line reader builds on the whole-file read and hands the useful lines to a
 * callback.
 */
#include "platform/device/SampleFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/Log.h"
#include "base/Number.h"
#include "base/Text.h"

namespace portico::platform {
namespace {

base::Error sampleFileError(const char* domain, const std::filesystem::path& path,
                            std::string_view problem) {
  return base::Error::withDescription(domain, 1,
                                      base::logField(path.string()) + " " + std::string(problem));
}

// What is wrong with a file of this status for a sample file; nothing when it will do.
std::optional<std::string> problemWith(const struct stat& st) {
  // The type is tested before the size, since st_size tells the length of the content for a
  // regular file but not for a pipe or a device.
  if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "is a pipe (FIFO), not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Exactly 16777216 bytes still pass; one more is refused.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSampleFileBytes) {
    return "is larger than 16 MiB";
  }
  return std::nullopt;
}

}  // namespace

bool takeSampleNumber(std::string_view& text, double& out) {
  // from_chars skips no white space itself. From "1.5, 2" the first call takes 1.5 and leaves ",
  // 2"; the second drops the comma and takes 2. ",,3" fails, as one comma at most is dropped.
  std::string_view rest = base::text::trim(text);
  if (!rest.empty() && rest.front() == ',') rest = base::text::trim(rest.substr(1));
  auto result = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  // A number out of range for a double fails here too; `text` is assigned only after success.
  if (result.ec != std::errc()) return false;
  rest.remove_prefix(static_cast<size_t>(result.ptr - rest.data()));
  text = rest;
  return true;
}

std::string sampleNumberText(double value) { return base::formatGeneral(value, 10); }

base::Status checkSampleFile(const std::filesystem::path& path, const char* domain) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return sampleFileError(domain, path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (std::optional<std::string> problem = problemWith(st)) {
    return sampleFileError(domain, path, *problem);
  }
  return {};
}

base::Result<std::string> readSampleFile(const std::filesystem::path& path, const char* domain) {
  // Opened without waiting, so that a pipe without a writer cannot hold the launch; the status
  // of what was opened is what counts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return sampleFileError(domain, path, std::string("cannot be read: ") + std::strerror(errno));
  }
  struct stat st {};
  // Failures are kept here instead of returned, so that each path reaches the one close(); the
  // errno text is built before close() can change errno.
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
  } else {
    problem = problemWith(st);
  }
  std::string content;
  if (!problem) {
    // The file may grow while it is read: never more than the bound is taken.
    content.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      if (content.size() + static_cast<size_t>(n) > kMaxSampleFileBytes) {
        problem = "is larger than 16 MiB";
        break;
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (problem) return sampleFileError(domain, path, *problem);
  return content;
}

base::Status readSampleLines(
    const std::filesystem::path& path, const char* domain,
    const std::function<bool(std::string_view line, size_t number)>& line) {
  PORTICO_TRY_ASSIGN(const std::string content, readSampleFile(path, domain));
  std::string_view rest = content;
  size_t number = 0;
  // The views point into `content`, so the callback must copy what it keeps after this call.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Counted before the skip, so that numbers match the file: after one comment line and one
    // blank line, the next line is number 3.
    ++number;
    std::string_view trimmed = base::text::trim(text);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Stopping early still ends in success; a callback that rejects a line has to record the
    // reason itself.
    if (!line(trimmed, number)) break;
  }
  return {};
}

}  // namespace portico::platform
