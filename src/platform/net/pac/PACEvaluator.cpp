// PAC scripts on Duktape, built from the amalgamation with execution time-out checks on. Each
// evaluation runs in a forked child process: the interpreter only checks its time limit between
// byte codes, so one long native call (a regular expression that backtracks, say) would overrun
// it, and a thread cannot be stopped. A process can: the calling thread kills it at the limit.
#include "platform/net/PACEvaluator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "duktape.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A broken-down moment as the date and time helpers read it (month 0–11, weekday 0 = Sunday).
struct Moment {
  int year = 0, month = 0, day = 0, weekday = 0, hour = 0, minute = 0, second = 0;
};

// What the child knows of its evaluation, read by the allocator, the interrupt check and the
// native helpers.
struct Child {
  int channel = -1;  // the socket to the calling thread
  size_t used = 0;
  size_t limit = 0;
  SteadyClock::time_point deadline;
  bool overTime = false;
  bool overHeap = false;
  size_t alertBytes = 0;
  bool alertsDropped = false;
  Moment local, gmt;
};

// The messages between the child and the calling thread: a type byte, the payload's length
// (4 bytes in host order: both ends are this program) and the payload.
enum class Message : char {
  kLog = 'L',       // child: a line for the log
  kResolve = 'R',   // child: the name to look up
  kResolved = 'r',  // caller: its IPv4 address, empty when it has none
  kAnswer = 'A',    // child: what FindProxyForURL returned
  kFailure = 'F',   // child: why the evaluation failed
  kStarted = 'S',   // child: it runs, and its time limit starts now
};
constexpr size_t kFrameHeader = 1 + sizeof(uint32_t);
// How long the evaluation's process may take to be made and to start running.
constexpr std::chrono::milliseconds kPACStartAllowance{30000};

bool sendMessage(int fd, Message type, std::string_view payload) {
  std::string frame(kFrameHeader, '\0');
  frame[0] = static_cast<char>(type);
  auto size = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data() + 1, &size, sizeof size);
  frame.append(payload);
  const char* data = frame.data();
  size_t left = frame.size();
  while (left > 0) {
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
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child's blocking wait for the caller's answer to a look-up. Empty when the caller is gone.
std::optional<std::string> receiveResolved(int fd) {
  char header[kFrameHeader];
  if (!receiveExactly(fd, header, sizeof header) || header[0] != char(Message::kResolved)) {
    return std::nullopt;
  }
  uint32_t size;
  std::memcpy(&size, header + 1, sizeof size);
  if (size > INET6_ADDRSTRLEN) return std::nullopt;
  std::string payload(size, '\0');
  if (!receiveExactly(fd, payload.data(), size)) return std::nullopt;
  return payload;
}

// Every block carries its size in front of it, so frees and reallocations keep the count.
constexpr size_t kHeader = alignof(std::max_align_t);

void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<Child*>(udata);
  if (size == 0) return nullptr;
  // Once over a limit every allocation is refused, so the interpreter gives up at once instead
  // of collecting garbage again and again at the edge of the heap.
  if (b->overHeap || size > b->limit || b->used + size > b->limit) {
    b->overHeap = true;
    return nullptr;
  }
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  b->used += size;
  return raw + kHeader;
}

void budgetFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* b = static_cast<Child*>(udata);
  auto* raw = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size;
  std::memcpy(&size, raw, sizeof size);
  b->used -= size;
  std::free(raw);
}

void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, ptr);
    return nullptr;
  }
  auto* b = static_cast<Child*>(udata);
  auto* raw = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, raw, sizeof old);
  if (size > old && (b->overHeap || size - old > b->limit || b->used + (size - old) > b->limit)) {
    b->overHeap = true;
    return nullptr;
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(raw, size + kHeader));
  if (!grown) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  b->used = b->used - old + size;
  return grown + kHeader;
}

void fatal(void*, const char*) {
  // Only reached for an error outside a protected call, which this file never makes. The caller
  // sees the child end without an answer.
  _exit(70);
}

Child* childOf(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return static_cast<Child*>(functions.udata);
}

// True for a name whose last label is a number (decimal, or hexadecimal after "0x"): such a text
// is meant as an IPv4 address, so when it is not a valid one it is no name to look up either.
bool endsInNumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view label = host.substr(host.rfind('.') + 1);
  if (label.empty()) return false;
  if (label.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
         label.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
  std::string host = duk_safe_to_string(ctx, 0);
  if (SocketAddress::parse(host, 0)) {
    duk_push_string(ctx, host.c_str());
    return 1;
  }
  if (host.empty() || endsInNumber(host)) {
    duk_push_null(ctx);
    return 1;
  }
  // The look-up runs in the calling process, which holds it to the deadline.
  Child* child = childOf(ctx);
  std::optional<std::string> address;
  if (sendMessage(child->channel, Message::kResolve, host)) {
    address = receiveResolved(child->channel);
  }
  if (!address) _exit(0);  // the caller has given up on this evaluation
  if (address->empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_string(ctx, address->c_str());
  }
  return 1;
}

// The IPv4 address text as a number, or null when it is not a dotted quad of 0–255 each.
duk_ret_t jsIPv4(duk_context* ctx) {
  std::optional<SocketAddress> address =
      duk_is_string(ctx, 0) ? SocketAddress::parse(duk_get_string(ctx, 0), 0) : std::nullopt;
  if (address && address->isIPv4()) {
    duk_push_number(ctx, address->ipv4HostOrder());
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t jsMyIpAddress(duk_context* ctx) {
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) {
        continue;
      }
      char buffer[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) {
        found = buffer;
        break;
      }
    }
    freeifaddrs(list);
  }
  duk_push_string(ctx, found.c_str());
  return 1;
}

// Writes the line to the log through the caller, until the evaluation's lines pass the limit;
// then one line says the rest is dropped.
duk_ret_t jsAlert(duk_context* ctx) {
  Child* child = childOf(ctx);
  if (child->alertsDropped) return 0;
  duk_size_t size = 0;
  const char* text = duk_safe_to_lstring(ctx, 0, &size);
  std::string line = "PAC: " + base::logField(std::string_view(text, size));
  child->alertBytes += line.size() + 1;
  if (child->alertBytes > kPACAlertLogLimit) {
    child->alertsDropped = true;
    line = "PAC: further alert output of this script is not logged (over " +
           std::to_string(kPACAlertLogLimit) + " bytes)";
  }
  if (!sendMessage(child->channel, Message::kLog, line)) _exit(0);
  return 0;
}

// One character further on in UTF-8 text (interpreter strings are UTF-8 shaped).
size_t nextCharacter(std::string_view text, size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Matches `text` against a shell expression: '*' stands for any run of characters, '?' for one
// character, anything else for itself. On a mismatch only the last '*' seen takes one character
// more: an earlier '*' taking more could only move the same remaining pattern to a later start,
// which the last '*' already tries. So the time is at most text length × pattern length.
bool shellExpressionMatches(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t starPattern = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starPattern = ++p;
      starText = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      t = nextCharacter(text, t);
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++t;
      ++p;
    } else if (starPattern != std::string_view::npos) {
      starText = nextCharacter(text, starText);
      t = starText;
      p = starPattern;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

duk_ret_t jsShExpMatch(duk_context* ctx) {
  duk_size_t textSize = 0, patternSize = 0;
  const char* text = duk_safe_to_lstring(ctx, 0, &textSize);
  const char* pattern = duk_safe_to_lstring(ctx, 1, &patternSize);
  duk_push_boolean(ctx, shellExpressionMatches(std::string_view(text, textSize),
                                               std::string_view(pattern, patternSize)));
  return 1;
}

// __now(gmt): [year, month 0–11, day, weekday 0–6, hour, minute, second] of the evaluation's
// clock, local or GMT.
duk_ret_t jsNow(duk_context* ctx) {
  Child* child = childOf(ctx);
  const Moment& m = duk_to_boolean(ctx, 0) ? child->gmt : child->local;
  const int fields[] = {m.year, m.month, m.day, m.weekday, m.hour, m.minute, m.second};
  duk_idx_t array = duk_push_array(ctx);
  for (duk_uarridx_t i = 0; i < std::size(fields); ++i) {
    duk_push_int(ctx, fields[i]);
    duk_put_prop_index(ctx, array, i);
  }
  return 1;
}

// The standard helpers that need no native code. The date and time helpers take a trailing
// "GMT" for GMT instead of local time and answer false for argument forms the definitions lack.
constexpr const char* kHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host == hostdom || (host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) == 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function convert_addr(ip) { return __ipv4(String(ip)); }
function isInNet(host, pattern, mask) {
  var p = __ipv4(pattern), m = __ipv4(mask);
  if (p === null || m === null) return false;
  var ip = __ipv4(host);
  if (ip === null) {
    var resolved = dnsResolve(host);
    ip = resolved === null ? null : __ipv4(resolved);
  }
  if (ip === null) return false;
  return (ip & m) >>> 0 == (p & m) >>> 0;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }

var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
// The arguments without a trailing 'GMT', and whether it was there.
function __split(args) {
  var list = Array.prototype.slice.call(args);
  var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
  if (gmt) list.pop();
  return { list: list, gmt: gmt };
}
// A whole number given as a number or as decimal digits; -1 for anything else.
function __whole(v) {
  if (typeof v === 'number') return v >= 0 && v % 1 === 0 ? v : -1;
  if (typeof v === 'string' && /^[0-9]{1,9}$/.test(v)) return Number(v);
  return -1;
}
// Whether `value` lies from `start` to `end` inclusive; a start after the end wraps around.
function __within(value, start, end, wraps) {
  if (start <= end) return value >= start && value <= end;
  return wraps && (value >= start || value <= end);
}

function weekdayRange() {
  var a = __split(arguments), n = a.list.length;
  if (n < 1 || n > 2) return false;
  var start = __days.indexOf(a.list[0]);
  var end = n == 2 ? __days.indexOf(a.list[1]) : start;
  if (start < 0 || end < 0) return false;
  return __within(__now(a.gmt)[3], start, end, true);
}

// Each bound is a day (1-31), a month ('JAN'...'DEC'), a year (four digits), or day month,
// month year, or day month year, in that order; both bounds of the same form.
function dateRange() {
  var a = __split(arguments), n = a.list.length;
  if (n != 1 && n != 2 && n != 4 && n != 6) return false;
  var now = __now(a.gmt);
  var current = { day: now[2], month: now[1], year: now[0] };
  function bound(values) {
    var b = { kinds: '', key: 0 };
    for (var i = 0; i < values.length; i++) {
      var v = values[i], month = __months.indexOf(v), w = __whole(v), kind;
      if (month >= 0) { kind = 'M'; v = month; }
      else if (w >= 1 && w <= 31) { kind = 'D'; v = w; }
      else if (w >= 1000 && w <= 9999) { kind = 'Y'; v = w; }
      else return null;
      b.kinds += kind;
      b[kind] = v;
    }
    if (['D', 'M', 'Y', 'DM', 'MY', 'DMY'].indexOf(b.kinds) < 0) return null;
    return b;
  }
  function key(b, kinds) {
    return (kinds.indexOf('Y') >= 0 ? b.Y * 10000 : 0) + (kinds.indexOf('M') >= 0 ? b.M * 100 : 0) +
           (kinds.indexOf('D') >= 0 ? b.D : 0);
  }
  var half = n == 1 ? 1 : n / 2;
  var start = bound(a.list.slice(0, half));
  var end = n == 1 ? start : bound(a.list.slice(half));
  if (start === null || end === null || start.kinds != end.kinds) return false;
  var kinds = start.kinds;
  var today = { D: current.day, M: current.month, Y: current.year };
  return __within(key(today, kinds), key(start, kinds), key(end, kinds), kinds.indexOf('Y') < 0);
}

// The bounds are hours, hours and minutes, or hours, minutes and seconds; the range runs from
// the start up to the end (an hour 9 to 17 ends at 17:00:00), wrapping over midnight when the
// end comes first; equal bounds cover the one hour, minute or second they name.
function timeRange() {
  var a = __split(arguments), n = a.list.length;
  if (n != 1 && n != 2 && n != 4 && n != 6) return false;
  var v = [];
  for (var i = 0; i < n; i++) {
    v.push(__whole(a.list[i]));
    if (v[i] < 0 || v[i] > (i % (n == 1 ? 1 : n / 2) == 0 ? 23 : 59)) return false;
  }
  var now = __now(a.gmt);
  if (n == 1) return now[4] == v[0];
  var per = n / 2, unit = [3600, 60, 1][per - 1];
  function seconds(at) { return v[at] * 3600 + (per > 1 ? v[at + 1] * 60 : 0) + (per > 2 ? v[at + 2] : 0); }
  var start = seconds(0), end = seconds(per), current = now[4] * 3600 + now[5] * 60 + now[6];
  if (start == end) end = start + unit;
  return __within(current, start, end - 1, true);
}
)JS";

std::string evaluationReason(duk_context* ctx, const Child& child, std::string_view stage) {
  if (child.overTime) return "it ran longer than the time limit";
  if (child.overHeap) return "it used more memory than the limit";
  return std::string(stage) + ": " + duk_safe_to_string(ctx, -1);
}

// Everything the child needs, set up by the caller before the fork.
struct Job {
  std::string_view script;
  std::string target;
  std::string host;
  PACEvaluator::Limits limits;
  SteadyClock::time_point deadline;  // for the process to start (see kPACStartAllowance)
  Moment local, gmt;
  pid_t caller = 0;
};

// Runs the script and FindProxyForURL; true with the answer, false with why not.
bool evaluate(Child& child, const Job& job, std::string& out) {
  duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &child, fatal);
  if (!ctx) {
    out = "no interpreter could be made";
    return false;
  }
  // The heap is never destroyed: the process ends right after the answer is sent.
  struct Native {
    const char* name;
    duk_c_function fn;
    duk_idx_t args;
  } natives[] = {{"dnsResolve", jsDnsResolve, 1}, {"myIpAddress", jsMyIpAddress, 0},
                 {"alert", jsAlert, 1},           {"shExpMatch", jsShExpMatch, 2},
                 {"__ipv4", jsIPv4, 1},           {"__now", jsNow, 1}};
  for (const Native& n : natives) {
    duk_push_c_function(ctx, n.fn, n.args);
    duk_put_global_string(ctx, n.name);
  }
  if (duk_peval_string(ctx, kHelpers) != 0) {
    out = evaluationReason(ctx, child, "helpers");
    return false;
  }
  duk_pop(ctx);
  // The limit is the script's: the time the process took to be made, scheduled and given its
  // helpers (long on a busy machine) is not its.
  child.deadline = SteadyClock::now() + job.limits.time;
  if (!sendMessage(child.channel, Message::kStarted, {})) {
    out = "its caller is gone";
    return false;
  }
  if (duk_peval_lstring(ctx, job.script.data(), job.script.size()) != 0) {
    out = evaluationReason(ctx, child, "script");
    return false;
  }
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
    out = "it defines no FindProxyForURL";
    return false;
  }
  duk_push_lstring(ctx, job.target.data(), job.target.size());
  duk_push_lstring(ctx, job.host.data(), job.host.size());
  if (duk_pcall(ctx, 2) != 0 || child.overTime || child.overHeap) {
    out = evaluationReason(ctx, child, "FindProxyForURL");
    return false;
  }
  if (!duk_is_string(ctx, -1)) {
    out = "FindProxyForURL answered no text";
    return false;
  }
  duk_size_t size = 0;
  const char* answer = duk_get_lstring(ctx, -1, &size);
  out.assign(answer, size);
  return true;
}

[[noreturn]] void runChild(int channel, const Job& job) {
  // The child ends with its caller, and on its own once it has used its time in CPU seconds
  // (should the caller be stopped and not kill it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != job.caller) _exit(0);
  auto cpuSeconds = static_cast<rlim_t>(job.limits.time.count() / 1000 + 2);
  rlimit cpu{cpuSeconds, cpuSeconds};
  setrlimit(RLIMIT_CPU, &cpu);
  // It keeps only standard input, output and error and its socket: connections and files the
  // caller has open are none of its business, and must close when the caller closes them.
  if (channel != 3) {
    if (dup2(channel, 3) < 0) _exit(0);
    channel = 3;
  }
  close_range(4, ~0U, 0);

  Child child;
  child.channel = channel;
  child.limit = job.limits.heapBytes;
  // Until the script itself runs, the start allowance holds (see evaluate()).
  child.deadline = job.deadline;
  child.local = job.local;
  child.gmt = job.gmt;
  std::string out;
  bool answered = evaluate(child, job, out);
  // Nothing to do when the caller is gone.
  sendMessage(channel, answered ? Message::kAnswer : Message::kFailure, out);
  _exit(0);
}

base::Error evaluationError(std::string_view reason) {
  return base::Error::withDescription(
      kPACEvaluatorErrorDomain, 1,
      "The proxy auto-configuration script failed: " + std::string(reason));
}

base::Error overTimeError() { return evaluationError("it ran longer than the time limit"); }

// A name look-up that gives up at `deadline` (empty then; the look-up itself finishes on its own
// thread and is dropped). An empty text when the name has no IPv4 address.
std::optional<std::string> resolve(const std::string& host, SteadyClock::time_point deadline) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  std::thread([host, result] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string text;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
      char buffer[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(list->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) text = buffer;
    }
    if (list) freeaddrinfo(list);
    result->set_value(text);
  }).detach();
  if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The caller's side: serves the child's look-ups and log lines until it answers, fails or runs
// out of time, then kills and reaps it whatever state it is in.
base::Result<std::vector<ProxyEntry>> superviseChild(pid_t pid, int channel, const Job& job) {
  std::optional<base::Result<std::vector<ProxyEntry>>> outcome;
  std::string buffer;
  size_t consumed = 0;
  // An answer is a text on the child's heap, so nothing longer can come.
  const size_t longest = job.limits.heapBytes + 1024;
  // Until the child says it runs, it has the start allowance; then the script's own limit.
  SteadyClock::time_point deadline = job.deadline;
  while (!outcome) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      outcome = overTimeError();
      break;
    }
    pollfd ready{channel, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (polled < 0 && errno != EINTR) {
      outcome = evaluationError("its process could not be watched");
      break;
    }
    if (polled <= 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(channel, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      outcome = evaluationError("its process ended without an answer");
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    while (!outcome && buffer.size() - consumed >= kFrameHeader) {
      uint32_t size;
      std::memcpy(&size, buffer.data() + consumed + 1, sizeof size);
      if (size > longest) {
        outcome = evaluationError("its process sent too much");
        break;
      }
      if (buffer.size() - consumed < kFrameHeader + size) break;
      auto type = static_cast<Message>(buffer[consumed]);
      std::string payload = buffer.substr(consumed + kFrameHeader, size);
      consumed += kFrameHeader + size;
      switch (type) {
        case Message::kLog:
          base::log(payload);
          break;
        case Message::kResolve: {
          std::optional<std::string> address = resolve(payload, deadline);
          if (!address) {
            outcome = overTimeError();
          } else {
            // A child that is gone shows up as the end of the stream on the next read.
            (void)sendMessage(channel, Message::kResolved, *address);
          }
          break;
        }
        case Message::kStarted:
          deadline = SteadyClock::now() + job.limits.time;
          break;
        case Message::kAnswer:
          outcome = parsePACAnswer(payload);
          break;
        case Message::kFailure:
          outcome = evaluationError(payload);
          break;
        default:
          outcome = evaluationError("its process sent an unknown message");
          break;
      }
    }
    buffer.erase(0, consumed);
    consumed = 0;
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return *outcome;
}

Moment momentOf(const std::tm& t) {
  return {t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace

std::string PACEvaluator::scriptURL(const URL& url) {
  std::string scheme = base::text::toLower(url.scheme());
  std::string host = url.host();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out + (scheme == "https" ? "/" : url.requestTarget());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url) {
  return proxiesForURL(script, url, Limits(), Clock());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url, Limits limits) {
  return proxiesForURL(script, url, limits, Clock());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url, Limits limits,
                                                                  const Clock& clock) {
  Job job;
  job.script = script;
  job.target = scriptURL(url);
  job.host = url.host();
  job.limits = limits;
  // A process is made and scheduled within this, however busy the machine; the script's own
  // limit starts once it runs.
  job.deadline = SteadyClock::now() + std::max(limits.time, kPACStartAllowance);
  job.caller = ::getpid();
  std::time_t now =
      std::chrono::system_clock::to_time_t(clock.now.value_or(std::chrono::system_clock::now()));
  std::tm fields{};
  gmtime_r(&now, &fields);
  job.gmt = momentOf(fields);
  if (clock.utcOffset) {
    std::time_t shifted = now + clock.utcOffset->count();
    gmtime_r(&shifted, &fields);
  } else {
    localtime_r(&now, &fields);
  }
  job.local = momentOf(fields);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return evaluationError("no channel to its process could be made");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return evaluationError("no process could be started for it");
  }
  if (pid == 0) {
    ::close(ends[0]);
    runChild(ends[1], job);
  }
  ::close(ends[1]);
  base::Result<std::vector<ProxyEntry>> result = superviseChild(pid, ends[0], job);
  ::close(ends[0]);
  return result;
}

// The interpreter's interrupt check (the configuration names it): true ends the running code.
extern "C" int portico_duk_exec_timeout_check(void* udata) {
  auto* b = static_cast<Child*>(udata);
  if (SteadyClock::now() > b->deadline) b->overTime = true;
  return b->overTime ? 1 : 0;
}

}  // namespace portico::platform::net
