/*
 * Carries messages over a stream socket and turns a job into one flat block of bytes and back. A
 * message goes out as a single frame, whose fixed-size header tells the reader how many payload
 * bytes to ask for next. A job is a raw header followed by its three texts without separators, so
 * decoding relies on the sizes in that header.
 */
#include "platform/net/pac/PACProtocol.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

namespace portico::platform::net::pac {
namespace {

// The fixed part of a job's file, followed by the script, target and host bytes.
struct JobHeader {
  int64_t timeLimitMs;
  uint64_t heapBytes;
  int64_t startDeadlineNs;
  Moment local, gmt;
  uint32_t scriptSize, targetSize, hostSize;
};

}  // namespace

bool sendMessage(int fd, Message type, std::string_view payload) {
  // A 3-byte payload makes an 8-byte frame: type, four length bytes, payload.
  std::string frame(kFrameHeader, '\0');
  frame[0] = static_cast<char>(type);
  auto size = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data() + 1, &size, sizeof size);
  frame.append(payload);
  const char* data = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    // A send may take only part of the frame, hence the loop. Without MSG_NOSIGNAL, a closed peer
    // would raise SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the stream ended; bytes read before that stay in `data`, but the message is
    // incomplete.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string encodeJob(const Job& job) {
  JobHeader header{};
  header.timeLimitMs = job.timeLimit.count();
  header.heapBytes = job.heapBytes;
  header.startDeadlineNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(job.startDeadline.time_since_epoch())
          .count();
  header.local = job.local;
  header.gmt = job.gmt;
  header.scriptSize = static_cast<uint32_t>(job.script.size());
  header.targetSize = static_cast<uint32_t>(job.target.size());
  header.hostSize = static_cast<uint32_t>(job.host.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += job.script;
  bytes += job.target;
  bytes += job.host;
  return bytes;
}

std::optional<Job> decodeJob(std::string_view bytes) {
  JobHeader header;
  if (bytes.size() < sizeof header) return std::nullopt;
  // Copied out because the view's bytes need not be aligned for a JobHeader.
  std::memcpy(&header, bytes.data(), sizeof header);
  bytes.remove_prefix(sizeof header);
  // Added in 64 bits, as sizes 4294967295, 1 and 0 would wrap to 0 in 32 and match an empty rest.
  // Both missing and surplus bytes are refused.
  if (uint64_t{header.scriptSize} + header.targetSize + header.hostSize != bytes.size()) {
    return std::nullopt;
  }
  Job job;
  job.timeLimit = std::chrono::milliseconds(header.timeLimitMs);
  job.heapBytes = header.heapBytes;
  job.startDeadline = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(header.startDeadlineNs)));
  job.local = header.local;
  job.gmt = header.gmt;
  job.script = bytes.substr(0, header.scriptSize);
  job.target = bytes.substr(header.scriptSize, header.targetSize);
  job.host = bytes.substr(header.scriptSize + header.targetSize, header.hostSize);
  return job;
}

}  // namespace portico::platform::net::pac
