// PAC scripts on Duktape, built from the amalgamation with execution time-out checks on.
#include "platform/net/PACEvaluator.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "duktape.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What one evaluation may use, read by the allocator and the interrupt check.
struct Budget {
  size_t used = 0;
  size_t limit = 0;
  SteadyClock::time_point deadline;
  bool overTime = false;
  bool overHeap = false;
};

// Every block carries its size in front of it, so frees and reallocations keep the count.
constexpr size_t kHeader = alignof(std::max_align_t);

void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<Budget*>(udata);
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
  auto* b = static_cast<Budget*>(udata);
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
  auto* b = static_cast<Budget*>(udata);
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

void fatal(void*, const char* message) {
  // Only reached for an error outside a protected call, which this file never makes.
  base::log(std::string("PAC evaluator: fatal interpreter error: ") + (message ? message : ""));
  std::abort();
}

Budget* budgetOf(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return static_cast<Budget*>(functions.udata);
}

// A name look-up that gives up at the evaluation's deadline (the look-up itself finishes on its
// own thread and is dropped).
std::string resolve(const std::string& host, Budget& budget) {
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
  if (answer.wait_until(budget.deadline) != std::future_status::ready) {
    budget.overTime = true;
    return {};
  }
  return answer.get();
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
  std::string host = duk_safe_to_string(ctx, 0);
  if (auto numeric = SocketAddress::parse(host, 0)) {
    duk_push_string(ctx, host.c_str());
    return 1;
  }
  std::string address = resolve(host, *budgetOf(ctx));
  if (address.empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_string(ctx, address.c_str());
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

duk_ret_t jsAlert(duk_context* ctx) {
  base::log(std::string("PAC: ") + duk_safe_to_string(ctx, 0));
  return 0;
}

// The standard helpers that need no native code.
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
function convert_addr(ip) {
  var p = String(ip).split('.');
  return ((p[0] & 255) << 24 | (p[1] & 255) << 16 | (p[2] & 255) << 8 | (p[3] & 255)) >>> 0;
}
function isInNet(host, pattern, mask) {
  var ip = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
  if (ip === null) return false;
  var m = convert_addr(mask);
  return (convert_addr(ip) & m) >>> 0 == (convert_addr(pattern) & m) >>> 0;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
function weekdayRange(a, b, gmt) {
  var d = new Date(); var day = (b === 'GMT' || gmt === 'GMT') ? d.getUTCDay() : d.getDay();
  var s = __days.indexOf(a); var e = (b === undefined || b === 'GMT') ? s : __days.indexOf(b);
  if (s < 0 || e < 0) return false;
  return s <= e ? (day >= s && day <= e) : (day >= s || day <= e);
}
function dateRange() { return true; }
function timeRange() {
  var args = Array.prototype.slice.call(arguments);
  var gmt = args[args.length - 1] === 'GMT'; if (gmt) args.pop();
  var d = new Date(); var h = gmt ? d.getUTCHours() : d.getHours();
  if (args.length == 1) return h == args[0];
  if (args.length == 2) return args[0] <= args[1] ? (h >= args[0] && h < args[1]) : (h >= args[0] || h < args[1]);
  return true;
}
)JS";

base::Error evaluationError(std::string_view reason) {
  return base::Error::withDescription(
      kPACEvaluatorErrorDomain, 1,
      "The proxy auto-configuration script failed: " + std::string(reason));
}

}  // namespace

std::string PACEvaluator::scriptURL(const URL& url) {
  std::string scheme = base::text::toLower(url.scheme());
  std::string host = url.host();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (scheme == "https") {
    return "https://" + host + ":" + std::to_string(url.effectivePort()) + "/";
  }
  std::string out = scheme + "://" + host;
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out + url.requestTarget();
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url) {
  return proxiesForURL(script, url, Limits());
}

base::Result<std::vector<ProxyEntry>> PACEvaluator::proxiesForURL(std::string_view script,
                                                                  const URL& url, Limits limits) {
  Budget budget;
  budget.limit = limits.heapBytes;
  budget.deadline = SteadyClock::now() + limits.time;
  duk_context* ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &budget, fatal);
  if (!ctx) return evaluationError("no interpreter could be made");
  struct Destroy {
    duk_context* ctx;
    ~Destroy() { duk_destroy_heap(ctx); }
  } destroy{ctx};

  auto failure = [&](const char* stage) -> base::Error {
    if (budget.overTime) return evaluationError("it ran longer than the time limit");
    if (budget.overHeap) return evaluationError("it used more memory than the limit");
    std::string message = duk_safe_to_string(ctx, -1);
    return evaluationError(std::string(stage) + ": " + message);
  };
  struct Native {
    const char* name;
    duk_c_function fn;
    duk_idx_t args;
  } natives[] = {
      {"dnsResolve", jsDnsResolve, 1}, {"myIpAddress", jsMyIpAddress, 0}, {"alert", jsAlert, 1}};
  for (const Native& n : natives) {
    duk_push_c_function(ctx, n.fn, n.args);
    duk_put_global_string(ctx, n.name);
  }
  if (duk_peval_string(ctx, kHelpers) != 0) return failure("helpers");
  duk_pop(ctx);
  if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) return failure("script");
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
    return evaluationError("it defines no FindProxyForURL");
  }
  std::string target = scriptURL(url);
  duk_push_lstring(ctx, target.data(), target.size());
  duk_push_string(ctx, url.host().c_str());
  if (duk_pcall(ctx, 2) != 0) return failure("FindProxyForURL");
  if (budget.overTime || budget.overHeap) return failure("FindProxyForURL");
  if (!duk_is_string(ctx, -1)) return evaluationError("FindProxyForURL answered no text");
  return parsePACAnswer(duk_get_string(ctx, -1));
}

// The interpreter's interrupt check (the configuration names it): true ends the running code.
extern "C" int portico_duk_exec_timeout_check(void* udata) {
  auto* b = static_cast<Budget*>(udata);
  if (SteadyClock::now() > b->deadline) b->overTime = true;
  return b->overTime ? 1 : 0;
}

}  // namespace portico::platform::net
