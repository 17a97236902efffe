// portico-pac: runs one PAC script evaluation for the PAC evaluator, which starts this program
// for each evaluation and kills it at the time limit. The interpreter is Duktape, built with
// execution time-out checks on. It is a program of its own rather than a copy of the caller's
// process: a process forked from a multithreaded one may only make async-signal-safe calls, and
// an interpreter allocates — from an allocator whose locks another thread may have held at the
// fork, never to be released in the copy.
//
// It reads its job from descriptor 4, talks to the evaluator on the socket at descriptor 3 (see
// PACProtocol.h), and takes its caller's process id as its one argument.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/Log.h"
#include "duktape.h"
#include "platform/net/PACEvaluator.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/pac/PACProtocol.h"

namespace portico::platform::net::pac {
namespace {

// What the child knows of its evaluation, read by the allocator, the interrupt check and the
// native helpers.
struct Child {
  int channel = -1;  // the socket to the calling thread
  size_t used = 0;
  size_t limit = 0;
  std::chrono::steady_clock::time_point deadline;
  bool overTime = false;
  bool overHeap = false;
  size_t alertBytes = 0;
  bool alertsDropped = false;
  Moment local, gmt;
};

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
  child.deadline = std::chrono::steady_clock::now() + job.timeLimit;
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

// The job's file, whole; nullopt when it cannot be read.
std::optional<Job> readJob(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return decodeJob(bytes);
}

}  // namespace

// The interpreter's interrupt check (the configuration names it): true ends the running code.
extern "C" int portico_duk_exec_timeout_check(void* udata) {
  auto* b = static_cast<Child*>(udata);
  if (std::chrono::steady_clock::now() > b->deadline) b->overTime = true;
  return b->overTime ? 1 : 0;
}

}  // namespace portico::platform::net::pac

// The process always ends with _exit: the interpreter's heap is never taken down, and there is
// nothing to flush.
int main(int argc, char** argv) {
  using namespace portico::platform::net::pac;
  // The program ends with its caller, and on its own once it has used its time in CPU seconds
  // (should the caller be stopped and not kill it).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(getppid()) != argv[1]) _exit(0);
  std::optional<Job> job = readJob(kJobDescriptor);
  ::close(kJobDescriptor);
  if (!job) {
    // Nothing to do when the caller is gone.
    (void)sendMessage(kChannelDescriptor, Message::kFailure, "its job could not be read");
    _exit(0);
  }
  auto cpuSeconds = static_cast<rlim_t>(job->timeLimit.count() / 1000 + 2);
  rlimit cpu{cpuSeconds, cpuSeconds};
  setrlimit(RLIMIT_CPU, &cpu);

  Child child;
  child.channel = kChannelDescriptor;
  child.limit = job->heapBytes;
  // Until the script itself runs, the start allowance holds (see evaluate()).
  child.deadline = job->startDeadline;
  child.local = job->local;
  child.gmt = job->gmt;
  std::string out;
  bool answered = evaluate(child, *job, out);
  // Nothing to do when the caller is gone.
  (void)sendMessage(kChannelDescriptor, answered ? Message::kAnswer : Message::kFailure, out);
  _exit(0);
}
