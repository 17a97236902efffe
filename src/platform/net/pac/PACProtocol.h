#pragma once

// What the PAC evaluator and the portico-pac program it starts for each evaluation say to each
// other. Both ends are built from this one tree, so the numbers travel in host order.
//
// The evaluator hands the program two descriptors: 3, a stream socket for the messages below,
// and 4, a file holding the job (see encodeJob()). Nothing here allocates on the sending side
// beyond the frame it writes; every function is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::net::pac {

// The descriptors the program finds its socket and its job on.
inline constexpr int kChannelDescriptor = 3;
inline constexpr int kJobDescriptor = 4;

// The messages: a type byte, the payload's length (4 bytes) and the payload.
enum class Message : char {
  kLog = 'L',       // program: a line for the log
  kResolve = 'R',   // program: the name to look up
  kResolved = 'r',  // evaluator: its IPv4 address, empty when it has none
  kAnswer = 'A',    // program: what FindProxyForURL returned
  kFailure = 'F',   // program: why the evaluation failed
  kStarted = 'S',   // program: it runs, and its time limit starts now
};
inline constexpr size_t kFrameHeader = 1 + sizeof(uint32_t);

// Writes one whole message to the socket `fd`; false when the other end is gone.
bool sendMessage(int fd, Message type, std::string_view payload);

// Reads exactly `size` bytes from the socket `fd`; false at its end or on an error.
bool receiveExactly(int fd, char* data, size_t size);

// A broken-down moment as the date and time helpers read it (month 0–11, weekday 0 = Sunday).
struct Moment {
  int year = 0, month = 0, day = 0, weekday = 0, hour = 0, minute = 0, second = 0;
};

// One evaluation.
struct Job {
  std::string script;
  std::string target;  // FindProxyForURL's first argument
  std::string host;    // and its second
  std::chrono::milliseconds timeLimit{0};
  uint64_t heapBytes = 0;
  // Until which the program may take to start the script (on the steady clock, which is the
  // system's monotonic clock and so the same in both processes).
  std::chrono::steady_clock::time_point startDeadline;
  Moment local, gmt;
};

// The job as the bytes of its file, and back; nullopt for bytes that are no whole job.
std::string encodeJob(const Job& job);
std::optional<Job> decodeJob(std::string_view bytes);

}  // namespace portico::platform::net::pac
