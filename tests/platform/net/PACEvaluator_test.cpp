#include "platform/net/PACEvaluator.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/ProxySettings.h"
#include "tests/platform/net/ParsedURL.h"
#include "tests/support/Assertions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform::net {
namespace {

// Limits for an evaluation whose answer, not its limits, is under test: a busy machine can take
// seconds to run even a short script in its own process.
PACEvaluator::Limits roomy() {
  PACEvaluator::Limits limits;
  limits.time = std::chrono::seconds(60);
  return limits;
}

ProxyEntry http(std::string host, int port) {
  return {ProxyEntry::Type::kHTTP, std::move(host), port, ""};
}
ProxyEntry socks(std::string host, int port) {
  return {ProxyEntry::Type::kSOCKS, std::move(host), port, ""};
}

TEST(PACEvaluatorTest, AnswersBecomeProxyLists) {
  struct Case {
    const char* body;  // of FindProxyForURL(url, host)
    std::vector<ProxyEntry> expected;
  } cases[] = {
      {"return 'PROXY proxy.test:3128; DIRECT';", {http("proxy.test", 3128), ProxyEntry{}}},
      {"return 'SOCKS 10.0.0.1:1080';", {socks("10.0.0.1", 1080)}},
      {"return 'DIRECT';", {ProxyEntry{}}},
      {"return isPlainHostName(host) ? 'DIRECT' : 'PROXY a:1';", {http("a", 1)}},
      {"return shExpMatch(host, '*.example.*') && dnsDomainIs(host, '.com') ? 'PROXY m:2' : "
       "'DIRECT';",
       {http("m", 2)}},
      {"return isInNet(dnsResolve('127.0.0.1'), '127.0.0.0', '255.0.0.0') ? 'PROXY l:3' : '';",
       {http("l", 3)}},
      {"return 'PROXY bad; PROXY :9; FTP x:1; PROXY ok:65535';", {http("ok", 65535)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string script = std::string("function FindProxyForURL(url, host) {") + c.body + "}";
    auto result = PACEvaluator::proxiesForURL(script, url("http://www.example.com/x"), roomy());
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(PACEvaluatorTest, BadScriptsFailWithinTheLimits) {
  PACEvaluator::Limits tight;
  tight.time = std::chrono::milliseconds(300);
  tight.heapBytes = 4 * 1024 * 1024;
  // A script that never ends is stopped by a limit: the error names the limit it hit (the call
  // returning at all shows that it was enforced; how fast depends on the machine's load).
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> limitsHit;  // one of these is in the error; empty: not a limit
  } cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT' ", {}},
      {"no function", "var x = 1;", {}},
      {"throws", "function FindProxyForURL() { throw new Error('no'); }", {}},
      {"not text", "function FindProxyForURL() { return 42; }", {}},
      {"endless loop", "function FindProxyForURL() { for (;;) {} }", {"time limit"}},
      {"endless loop at load", "while (true) {}", {"time limit"}},
      {"endless allocation",
       "function FindProxyForURL() { var a = []; for (;;) a.push(new Array(1000).join('x')); }",
       {"time limit", "memory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = PACEvaluator::proxiesForURL(c.script, url("http://h.test/"), tight);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), kPACEvaluatorErrorDomain);
    const std::string said = result.error().localizedDescription();
    bool named = c.limitsHit.empty();
    for (const std::string& limit : c.limitsHit)
      named = named || said.find(limit) != std::string::npos;
    EXPECT_TRUE(named) << said;
  }
}

TEST(PACEvaluatorTest, TheScriptSeesTheURLAsGivenWithoutSecrets) {
  struct Case {
    const char* given;
    const char* seen;
  } cases[] = {
      // No default port is added, so "https://*.example.test/*" matches an https URL.
      {"https://h.test/a?token=1", "https://h.test/"},
      {"https://user:pw@h.test:8443/a?token=1#f", "https://h.test:8443/"},
      {"https://h.test:443/", "https://h.test:443/"},
      {"http://h.test/p", "http://h.test/p"},
      {"http://user:pw@h.test:8080/a?b=1#frag", "http://h.test:8080/a?b=1"},
      {"http://[::1]:81/x", "http://[::1]:81/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(PACEvaluator::scriptURL(url(c.given)), c.seen);
  }
  const char* script =
      "function FindProxyForURL(url, host) {"
      "  if (url.indexOf('token') >= 0 || url.indexOf('user') >= 0) return 'PROXY leak:1';"
      "  return shExpMatch(url, 'https://*.example.test/*') ? 'PROXY tls:1' : 'DIRECT'; }";
  auto result = PACEvaluator::proxiesForURL(
      script, url("https://user:pw@www.example.test/p?token=42"), roomy());
  ASSERT_OK(result);
  EXPECT_EQ(*result, std::vector<ProxyEntry>{http("tls", 1)});
}

// Evaluates each expression in one run of FindProxyForURL and tells which were true (empty for
// one that threw or gave no boolean). The answer carries them as a list of proxies.
std::vector<std::optional<bool>> truths(const std::vector<std::string>& expressions,
                                        const PACEvaluator::Clock& clock = PACEvaluator::Clock()) {
  std::string script = "function FindProxyForURL(url, host) { var r = [];";
  for (const std::string& e : expressions) {
    script += " try { var v = (" + e +
              "); r.push(v === true ? 'yes' : v === false ? 'no' : 'x'); }"
              " catch (e) { r.push('x'); }";
  }
  script += " return r.map(function (v) { return 'PROXY ' + v + ':1'; }).join('; '); }";
  // A long table on a busy machine: what is checked is the helpers' answers, not the time limit.
  auto result = PACEvaluator::proxiesForURL(script, url("http://h.test/"), roomy(), clock);
  std::vector<std::optional<bool>> out(expressions.size());
  if (!result.ok() || result->size() != expressions.size()) {
    ADD_FAILURE() << "the table did not evaluate";
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string& answer = (*result)[i].host;
    if (answer != "x") out[i] = answer == "yes";
  }
  return out;
}

// Checks a table of {expression, expected truth} cases in one evaluation.
template <typename Case, size_t N>
void expectTruths(const Case (&cases)[N],
                  const PACEvaluator::Clock& clock = PACEvaluator::Clock()) {
  std::vector<std::string> expressions;
  for (const Case& c : cases) expressions.emplace_back(c.expression);
  std::vector<std::optional<bool>> seen = truths(expressions, clock);
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(cases[i].expression);
    EXPECT_EQ(seen[i], cases[i].expected);
  }
}

TEST(PACEvaluatorTest, AddressAndNameHelpers) {
  struct Case {
    const char* expression;
    bool expected;
  } cases[] = {
      {"isInNet('10.1.2.3', '10.1.2.0', '255.255.255.0')", true},
      {"isInNet('10.1.3.3', '10.1.2.0', '255.255.255.0')", false},
      {"isInNet('127.0.0.1', '127.0.0.0', '255.0.0.0')", true},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", true},
      // Texts that are no IPv4 address are in no net, and are not looked up as names either.
      {"isInNet('10.1.2.300', '10.1.2.0', '255.255.255.0')", false},
      {"isInNet('10.1.2', '10.1.0.0', '255.255.0.0')", false},
      {"isInNet('10.1.2.3.4', '10.1.2.0', '255.255.255.0')", false},
      {"isInNet('-10.1.2.3', '10.1.2.0', '255.255.255.0')", false},
      {"isInNet('10.1.2.3', '10.1.2.256', '255.255.255.0')", false},
      {"isInNet('10.1.2.3', '10.1.2.0', '255.255.255.256')", false},
      {"isInNet('10.1.2.3', '10.1.2.0', 'mask')", false},
      {"dnsResolve('10.1.2.300') === null", true},
      {"dnsResolve('127.1') === null", true},
      {"dnsResolve('0x7f.0.0.1') === null", true},
      {"dnsResolve('127.0.0.1') == '127.0.0.1'", true},
      {"dnsResolve('localhost') == '127.0.0.1'", true},
      {"isResolvable('10.1.2.300')", false},
      {"isResolvable('localhost')", true},
      {"isInNet(myIpAddress(), '0.0.0.0', '0.0.0.0')", true},
      {"isPlainHostName('www')", true},
      {"isPlainHostName('www.example.test')", false},
      {"dnsDomainIs('www.example.test', '.example.test')", true},
      {"dnsDomainIs('www', '.example.test')", false},
      {"dnsDomainIs('www.otherexample.test', '.example.test')", false},
      {"localHostOrDomainIs('www.example.test', 'www.example.test')", true},
      {"localHostOrDomainIs('www', 'www.example.test')", true},
      {"localHostOrDomainIs('www.other.test', 'www.example.test')", false},
      {"localHostOrDomainIs('home', 'www.example.test')", false},
      {"dnsDomainLevels('www') == 0", true},
      {"dnsDomainLevels('www.example.test') == 2", true},
      {"shExpMatch('http://home.example.test/x', '*/home.example.test/*')", true},
      {"shExpMatch('www.example.test', '*.example.test')", true},
      {"shExpMatch('example.test', '*.example.test')", false},
      {"shExpMatch('a.b', 'a?b')", true},
      {"shExpMatch('axb', 'a.b')", false},
      {"shExpMatch('a+b(c)|$^', 'a+b(c)|$^')", true},
      {"shExpMatch('ab', 'a[b]')", false},
      {"shExpMatch('', '*')", true},
      {"shExpMatch('', '?')", false},
      {"shExpMatch('\u00e9t\u00e9', '?t?')", true},
      {"shExpMatch('abcabd', '*ab?')", true},
      {"shExpMatch('abcabc', '*ab*d')", false},
      {"shExpMatch('aXbXc', 'a*b*c**')", true},
      {"shExpMatch('ABC', 'abc')", false},
  };
  expectTruths(cases);
}

TEST(PACEvaluatorTest, DateAndTimeHelpersOnAFixedClock) {
  // Local time (GMT+2) is Thursday 1 January 2026, 00:30:15; GMT is still Wednesday
  // 31 December 2025, 22:30:15, so every field differs between the two.
  PACEvaluator::Clock clock;
  clock.now = std::chrono::system_clock::from_time_t(1767220215);  // 2025-12-31T22:30:15Z
  clock.utcOffset = std::chrono::hours(2);
  struct Case {
    const char* expression;
    bool expected;
  } cases[] = {
      {"weekdayRange('THU')", true},
      {"weekdayRange('WED')", false},
      {"weekdayRange('WED', 'GMT')", true},
      {"weekdayRange('MON', 'FRI')", true},
      {"weekdayRange('FRI', 'MON')", false},
      {"weekdayRange('SAT', 'THU')", true},  // around the end of the week
      {"weekdayRange('FRI', 'WED')", false},
      {"weekdayRange('FRI', 'WED', 'GMT')", true},
      {"weekdayRange('THU', 'THU')", true},
      {"weekdayRange('XYZ')", false},
      {"weekdayRange('GMT')", false},
      {"weekdayRange()", false},

      {"dateRange(1)", true},
      {"dateRange(31)", false},
      {"dateRange(31, 'GMT')", true},
      {"dateRange('1')", true},
      {"dateRange('JAN')", true},
      {"dateRange('DEC')", false},
      {"dateRange('DEC', 'GMT')", true},
      {"dateRange(2026)", true},
      {"dateRange(2025)", false},
      {"dateRange(2025, 'GMT')", true},
      {"dateRange(1, 15)", true},
      {"dateRange(2, 15)", false},
      {"dateRange(28, 2)", true},  // around the end of the month
      {"dateRange(25, 30)", false},
      {"dateRange(25, 31, 'GMT')", true},
      {"dateRange('NOV', 'FEB')", true},  // around the end of the year
      {"dateRange('FEB', 'NOV')", false},
      {"dateRange('NOV', 'DEC', 'GMT')", true},
      {"dateRange(2025, 2026)", true},
      {"dateRange(2020, 2025)", false},
      {"dateRange(2020, 2025, 'GMT')", true},
      {"dateRange(2026, 2025)", false},  // years do not wrap
      {"dateRange(20, 'DEC', 10, 'JAN')", true},
      {"dateRange(2, 'JAN', 31, 'DEC')", false},
      {"dateRange(1, 'JAN', 1, 'JAN')", true},
      {"dateRange(31, 'DEC', 31, 'DEC')", false},
      {"dateRange(31, 'DEC', 31, 'DEC', 'GMT')", true},
      {"dateRange('DEC', 2025, 'JAN', 2026)", true},
      {"dateRange('FEB', 2026, 'DEC', 2026)", false},
      {"dateRange('DEC', 2025, 'DEC', 2025, 'GMT')", true},
      {"dateRange('JAN', 2026, 'DEC', 2025)", false},
      {"dateRange(1, 'JAN', 2026, 1, 'JAN', 2026)", true},
      {"dateRange(31, 'DEC', 2025, 1, 'JAN', 2026)", true},
      {"dateRange(2, 'JAN', 2026, 31, 'DEC', 2026)", false},
      {"dateRange(1, 'JAN', 2026, 31, 'DEC', 2026, 'GMT')", false},
      {"dateRange(1, 'DEC', 2025, 31, 'DEC', 2025, 'GMT')", true},
      {"dateRange(1, 2, 3)", false},
      {"dateRange('JAN', 1)", false},
      {"dateRange(1, 'JAN', 'DEC', 2026)", false},
      {"dateRange('JAN', 1, 'FEB', 2)", false},
      {"dateRange(0)", false},
      {"dateRange(32)", false},
      {"dateRange('GMT')", false},
      {"dateRange()", false},

      {"timeRange(0)", true},
      {"timeRange('0')", true},
      {"timeRange(22)", false},
      {"timeRange(22, 'GMT')", true},
      {"timeRange(0, 1)", true},
      {"timeRange(23, 1)", true},  // over midnight
      {"timeRange(1, 23)", false},
      {"timeRange(12, 0)", false},
      {"timeRange(0, 0)", true},
      {"timeRange(22, 23)", false},
      {"timeRange(22, 23, 'GMT')", true},
      {"timeRange(0, 30, 0, 31)", true},
      {"timeRange(0, 31, 1, 0)", false},
      {"timeRange(23, 0, 0, 31)", true},
      {"timeRange(22, 0, 22, 30, 'GMT')", false},  // the end is not in the range
      {"timeRange(22, 30, 22, 31, 'GMT')", true},
      {"timeRange(0, 30, 15, 0, 30, 16)", true},
      {"timeRange(0, 30, 16, 0, 31, 0)", false},
      {"timeRange(0, 30, 15, 0, 30, 15)", true},
      {"timeRange(23, 59, 59, 0, 30, 15)", false},
      {"timeRange(23, 59, 59, 0, 30, 16)", true},
      {"timeRange(22, 30, 0, 22, 31, 0, 'GMT')", true},
      {"timeRange(24)", false},
      {"timeRange(0, 60, 1, 0)", false},
      {"timeRange(1, 2, 3)", false},
      {"timeRange('GMT')", false},
      {"timeRange()", false},
  };
  expectTruths(cases, clock);
}

// Runs the evaluation on a thread of its own and waits for it only so long: a guard that turns
// a hang into a failure, far above the limit, not a measure of speed.
std::optional<base::Result<std::vector<ProxyEntry>>> evaluateGuarded(const std::string& script,
                                                                     PACEvaluator::Limits limits) {
  using Outcome = base::Result<std::vector<ProxyEntry>>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  std::thread([script, limits, promise] {
    promise->set_value(PACEvaluator::proxiesForURL(script, url("http://h.test/"), limits));
  }).detach();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(PACEvaluatorTest, EveryEvaluationReturnsWhateverTheScriptDoes) {
  PACEvaluator::Limits limits;
  limits.time = std::chrono::milliseconds(500);
  const std::string a39(39, 'a'), a24(24, 'a'), a40(40, 'a');
  struct Case {
    const char* name;
    std::string script;
    bool fails;  // else it answers DIRECT
  } cases[] = {
      // One native regular-expression match that backtracks for hours.
      {"catastrophic regular expression",
       "function FindProxyForURL() { return /^(a+)+b$/.test('" + a39 +
           "') ? 'PROXY x:1' : 'DIRECT'; }",
       true},
      {"catastrophic regular expression at load", "var hit = /^(a+)+b$/.test('" + a39 + "');",
       true},
      // Many shorter matches, each a single byte code between two time checks.
      {"a loop of regular-expression tests",
       "function FindProxyForURL() { var re = /^(a+)+b$/; for (;;) re.test('" + a24 + "'); }",
       true},
      {"catastrophic match through a string method",
       "function FindProxyForURL() { return '" + a39 +
           "!'.match(/^(a|a)+$/) ? 'PROXY x:1' : 'DIRECT'; }",
       true},
      // A shell expression is no regular expression: eleven stars cost no more than one.
      {"shell expression with eleven stars",
       "function FindProxyForURL() { return shExpMatch('" + a40 +
           "', '*a*a*a*a*a*a*a*a*a*a*b') ? 'PROXY x:1' : 'DIRECT'; }",
       false},
      {"alert in a loop", "function FindProxyForURL() { for (;;) alert('spam spam spam'); }", true},
  };
  // What must finish gets an allowance no busy machine uses up, and still far less than the
  // hours an exponential match would take.
  PACEvaluator::Limits ample;
  ample.time = std::chrono::seconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = evaluateGuarded(c.script, c.fails ? limits : ample);
    ASSERT_TRUE(outcome.has_value()) << "the evaluation did not return";
    if (c.fails) {
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->error().domain(), kPACEvaluatorErrorDomain);
      EXPECT_NE(outcome->error().localizedDescription().find("time limit"), std::string::npos)
          << outcome->error().localizedDescription();
    } else {
      ASSERT_OK(*outcome);
      EXPECT_EQ(**outcome, std::vector<ProxyEntry>{ProxyEntry{}});
    }
  }
}

TEST(PACEvaluatorTest, AlertOutputIsBoundedPerEvaluation) {
  testing::LogCapture log;
  log.start();
  // The whole default allowance: a loaded machine may take a good part of a second to start the
  // evaluation's process, and the cap must be reached before the limit ends it.
  PACEvaluator::Limits limits;
  auto outcome = evaluateGuarded(
      "function FindProxyForURL() { alert('first\\nline'); for (;;) alert('spam spam spam'); }",
      limits);
  ASSERT_TRUE(outcome.has_value()) << "the evaluation did not return";
  EXPECT_FALSE(outcome->ok());
  std::vector<std::string> lines = log.lines();
  size_t bytes = 0, notices = 0;
  for (const std::string& line : lines) {
    if (line.rfind("PAC: ", 0) != 0) continue;
    bytes += line.size() + 1;
    if (line.find("not logged") != std::string::npos) ++notices;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "PAC: first\\nline");
  EXPECT_EQ(notices, 1u);
  EXPECT_LE(bytes, kPACAlertLogLimit + 200);
  // The next evaluation has its own allowance.
  auto next =
      PACEvaluator::proxiesForURL("function FindProxyForURL() { alert('again'); return 'DIRECT'; }",
                                  url("http://h.test/"), roomy());
  ASSERT_OK(next);
  EXPECT_TRUE(log.contains("PAC: again"));
}

// Evaluations start from a process with other threads busy in the allocator and the log: none of
// the locks they hold when an evaluation's process is made may keep the evaluation from running.
TEST(PACEvaluatorTest, EvaluationsRunWhileOtherThreadsAllocateAndLog) {
  testing::LogCapture log;
  log.start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&stop, t] {
      // Threads that come and go: a thread's end hands its allocator caches back under the
      // allocator's locks.
      for (size_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
        std::thread([t, round] {
          std::vector<std::unique_ptr<char[]>> blocks(256);
          for (size_t i = 0; i < 1024; ++i) {
            blocks[i % blocks.size()] = std::make_unique<char[]>(16 + (i * 7919 + t) % 2048);
          }
          // One text: the log admits a few copies and counts the rest, under its lock.
          base::log("PAC test: busy");
        }).join();
      }
    });
  }
  // Each evaluation has far more time than it needs once running; a process that cannot run
  // shows as its time running out.
  PACEvaluator::Limits limits;
  limits.time = std::chrono::seconds(10);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto result = PACEvaluator::proxiesForURL(
        "function FindProxyForURL(url, host) { alert('evaluation ' + host); "
        "return 'PROXY p" +
            std::to_string(i) + ":8080'; }",
        url("http://h" + std::to_string(i) + ".test/"), limits);
    if (!result.ok()) {
      stop = true;
      for (std::thread& thread : busy) thread.join();
      FAIL() << result.error().localizedDescription();
    }
    EXPECT_EQ(*result, std::vector<ProxyEntry>{http("p" + std::to_string(i), 8080)});
  }
  stop = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_TRUE(log.contains("PAC: evaluation h11.test"));
}

// The port of a PAC answer is read without ever overflowing: a long run of digits is refused like
// any other port out of range.
TEST(ProxySettingsTest, PACAnswerPorts) {
  struct Case {
    const char* answer;
    std::vector<ProxyEntry> expected;
  } cases[] = {
      {"PROXY a:99999999999", {}},
      {"PROXY a:99999999999999999999999999; PROXY b:8080", {http("b", 8080)}},
      {"SOCKS [::1]:65536", {}},
      {"PROXY a:65535", {http("a", 65535)}},
      {"PROXY a:0", {}},
      {"PROXY a:12x4", {}},
      {"PROXY a:-1", {}},
      {"PROXY a:", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parsePACAnswer(c.answer), c.expected);
  }
}

TEST(ProxySettingsTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* target;
    std::vector<ProxyEntry> expected;
    bool fails = false;
  } cases[] = {
      {"http_proxy for http",
       {{"http_proxy", "http://p.test:3128/"}},
       "http://a.test/",
       {http("p.test", 3128)}},
      {"upper case too",
       {{"HTTPS_PROXY", "p.test:8443"}},
       "https://a.test/",
       {http("p.test", 8443)}},
      {"lower case first",
       {{"http_proxy", "l:1"}, {"HTTP_PROXY", "u:2"}},
       "http://a.test/",
       {http("l", 1)}},
      // A CGI program's HTTP_PROXY is its client's "Proxy:" header.
      {"HTTP_PROXY of a CGI program",
       {{"HTTP_PROXY", "u:2"}, {"REQUEST_METHOD", "GET"}},
       "http://a.test/",
       {}},
      {"http_proxy of a CGI program",
       {{"http_proxy", "l:1"}, {"HTTP_PROXY", "u:2"}, {"REQUEST_METHOD", "GET"}},
       "http://a.test/",
       {http("l", 1)}},
      {"HTTPS_PROXY of a CGI program",
       {{"HTTPS_PROXY", "u:2"}, {"REQUEST_METHOD", "GET"}},
       "https://a.test/",
       {http("u", 2)}},
      {"all_proxy as fall-back, socks",
       {{"all_proxy", "socks5://s.test"}},
       "https://a.test/",
       {socks("s.test", 1080)}},
      {"no_proxy suffix",
       {{"http_proxy", "p:1"}, {"no_proxy", "x.test, .example.com"}},
       "http://www.example.com/",
       {}},
      {"no_proxy exact", {{"http_proxy", "p:1"}, {"no_proxy", "a.test:80"}}, "http://a.test/", {}},
      {"no_proxy is not a substring match",
       {{"http_proxy", "p:1"}, {"no_proxy", "ample.com"}},
       "http://example.com/",
       {http("p", 1)}},
      {"no_proxy star", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://a.test/", {}},
      {"loopback goes direct", {{"http_proxy", "p:1"}}, "http://127.0.0.1:9/", {}},
      {"localhost goes direct", {{"http_proxy", "p:1"}}, "http://localhost/", {}},
      {"a value that does not parse", {{"http_proxy", "ftp://p:1"}}, "http://a.test/", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ProxySettings::fromEnvironment(c.env, url(c.target));
    if (c.fails) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expected);
  }
}

// The system settings read the process's environment: both spellings of a name, an empty
// value as none, and no other variable that merely ends alike.
TEST(ProxySettingsTest, TheSystemSettingsReadTheEnvironment) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  const char* names[] = {"http_proxy",   "HTTP_PROXY",    "https_proxy", "HTTPS_PROXY",
                         "all_proxy",    "ALL_PROXY",     "no_proxy",    "NO_PROXY",
                         "x_http_proxy", "REQUEST_METHOD"};
  std::map<std::string, std::string> saved;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) saved[name] = value;
    ::unsetenv(name);
  }
  ::setenv("HTTP_PROXY", "http://p.test:3128/", 1);
  ::setenv("https_proxy", "", 1);
  ::setenv("ALL_PROXY", "socks5://s.test", 1);
  ::setenv("x_http_proxy", "http://wrong.test:1/", 1);
  std::shared_ptr<ProxySettings> system = ProxySettings::system();
  auto plain = system->proxiesForURL(url("http://a.test/"));
  auto secure = system->proxiesForURL(url("https://a.test/"));
  for (const char* name : names) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, std::vector<ProxyEntry>{http("p.test", 3128)});
  ASSERT_OK(secure);
  EXPECT_EQ(*secure, std::vector<ProxyEntry>{socks("s.test", 1080)});
}

// The same rules as one proxy per scheme and a list of hosts reached directly, for WebKit's
// network session: nothing when no variable is set, and the loopback names always direct.
TEST(ProxySettingsTest, SchemeProxiesFollowTheEnvironmentRules) {
  const std::vector<std::string> loopback = {"localhost", "127.0.0.0/8", "::1"};
  auto with = [&](std::vector<std::string> hosts) {
    hosts.insert(hosts.end(), loopback.begin(), loopback.end());
    return hosts;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> http;  // nullopt: no settings at all
    std::string https;
    std::vector<std::string> direct;
  } cases[] = {
      {"none", {}, std::nullopt, "", {}},
      {"REQUEST_METHOD alone", {{"REQUEST_METHOD", "GET"}}, std::nullopt, "", {}},
      {"HTTP_PROXY alone", {{"HTTP_PROXY", "p.test:3128"}}, "http://p.test:3128", "", with({})},
      {"HTTP_PROXY of a CGI program",
       {{"HTTP_PROXY", "p.test:3128"}, {"REQUEST_METHOD", "GET"}},
       std::nullopt,
       "",
       {}},
      {"all_proxy for both, no_proxy listed",
       {{"all_proxy", "socks5://s.test"}, {"NO_PROXY", " .a.test, b.test:8080 ,"}},
       "socks5://s.test:1080",
       "socks5://s.test:1080",
       with({"a.test", "b.test"})},
      {"https_proxy first",
       {{"https_proxy", "http://u:p@h.test:1"}, {"ALL_PROXY", "http://all.test:2"}},
       "http://all.test:2",
       "http://u:p@h.test:1",
       with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = schemeProxiesFromEnvironment(c.env);
    ASSERT_OK(result);
    ASSERT_EQ(result->has_value(), c.http.has_value());
    if (!c.http) continue;
    EXPECT_EQ((*result)->http, *c.http);
    EXPECT_EQ((*result)->https, c.https);
    EXPECT_EQ((*result)->directHosts, c.direct);
  }
  EXPECT_FALSE(schemeProxiesFromEnvironment({{"http_proxy", "ftp://p:1"}}).ok());
}

// GNOME's settings as one proxy per scheme and the hosts left out, for WebKit's network session
// where it cannot read them itself: the scheme's own proxy, else the SOCKS one; GNOME's "*.domain"
// as the client's ".domain"; a PAC script named, not run; nothing for no proxy. Read through the
// memory backend, in a process of their own.
TEST(ProxySettingsTest, TheDesktopsSchemeProxiesFollowItsSettings) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  if (!testing::runsInFreshProcess()) return;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "GNOME's proxy schema is not installed";
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  const std::vector<std::string> loopback = {"localhost", "127.0.0.0/8", "::1"};
  struct Proxy {
    const char* child;
    const char* host;
    int port;
  };
  struct Case {
    const char* name;
    const char* mode;
    std::vector<Proxy> proxies;
    std::vector<const char*> ignoreHosts;
    std::optional<std::string> http;  // nullopt: no proxies handed over
    std::string https;
    std::vector<std::string> direct;  // before the loopback names
    std::string script;
  } cases[] = {
      {"no proxy", "none", {{"http", "h.test", 8080}}, {}, std::nullopt, "", {}, ""},
      {"http alone", "manual", {{"http", "h.test", 8080}}, {}, "http://h.test:8080", "", {}, ""},
      {"each its own",
       "manual",
       {{"http", "h.test", 8080}, {"https", "s.test", 8443}, {"socks", "k.test", 1080}},
       {"*.corp.example", ".b.example", "c.example"},
       "http://h.test:8080",
       "http://s.test:8443",
       {".corp.example", ".b.example", "c.example"},
       ""},
      {"socks for both",
       "manual",
       {{"socks", "k.test", 1080}},
       {},
       "socks5://k.test:1080",
       "socks5://k.test:1080",
       {},
       ""},
      {"manual without a proxy", "manual", {}, {}, std::nullopt, "", {}, ""},
      {"a PAC script", "auto", {}, {}, std::nullopt, "", {}, "http://wpad.test/proxy.pac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings_set_string(settings, "mode", c.mode);
    g_settings_set_string(settings, "autoconfig-url", "http://wpad.test/proxy.pac");
    std::vector<const char*> ignored = c.ignoreHosts;
    ignored.push_back(nullptr);
    g_settings_set_strv(settings, "ignore-hosts", ignored.data());
    for (const char* child : {"http", "https", "socks"}) {
      GSettings* settingsOf = g_settings_get_child(settings, child);
      g_settings_set_string(settingsOf, "host", "");
      g_settings_set_int(settingsOf, "port", 0);
      for (const Proxy& proxy : c.proxies) {
        if (std::string_view(proxy.child) != child) continue;
        g_settings_set_string(settingsOf, "host", proxy.host);
        g_settings_set_int(settingsOf, "port", proxy.port);
      }
      g_object_unref(settingsOf);
    }
    base::Result<DesktopSchemeProxies> desktop = schemeProxiesFromDesktop();
    ASSERT_OK(desktop);
    EXPECT_EQ(desktop->autoConfigurationURL, c.script);
    ASSERT_EQ(desktop->proxies.has_value(), c.http.has_value());
    if (!c.http) continue;
    EXPECT_EQ(desktop->proxies->http, *c.http);
    EXPECT_EQ(desktop->proxies->https, c.https);
    std::vector<std::string> direct = c.direct;
    direct.insert(direct.end(), loopback.begin(), loopback.end());
    EXPECT_EQ(desktop->proxies->directHosts, direct);
  }
  g_object_unref(settings);
}

// A proxy whose port is not one (settings whose schema does not bound the port, as hand-written
// ones may be) fails the lookups that take it and leaves the other schemes their own proxies, for
// this program's clients and for WebKit's network session (which is told why, and connects
// directly for that scheme). Read through the memory backend and a schema of the test's own, in
// a process of their own.
TEST(ProxySettingsTest, ABadPortFailsOnlyTheSchemeThatTakesIt) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  std::vector<std::unique_ptr<testing::ScopedEnv>> noProxyVariables;
  for (const char* name : kProxyEnvironmentVariables) {
    noProxyVariables.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  }
  if (!testing::runsInFreshProcess()) return;
  testing::TempDir schemas;
  std::string schema = R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" type="s"><default>'none'</default></key>
    <key name="autoconfig-url" type="s"><default>''</default></key>
    <key name="ignore-hosts" type="as"><default>[]</default></key>
    <child name="http" schema="org.gnome.system.proxy.http"/>
    <child name="https" schema="org.gnome.system.proxy.https"/>
    <child name="socks" schema="org.gnome.system.proxy.socks"/>
  </schema>)";
  for (const char* child : {"http", "https", "socks"}) {
    schema += std::string(R"(
  <schema id="org.gnome.system.proxy.)") +
              child + R"(" path="/system/proxy/)" + child + R"(/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>0</default></key>
  </schema>)";
  }
  schema += "\n</schemalist>\n";
  ASSERT_TRUE(g_file_set_contents((schemas / "org.gnome.system.proxy.gschema.xml").c_str(),
                                  schema.c_str(), -1, nullptr));
  if (testing::runProgram({"glib-compile-schemas", schemas.str()}) != 0) {
    GTEST_SKIP() << "glib-compile-schemas cannot compile the test's schema";
  }
  testing::ScopedEnv schemaFolder("GSETTINGS_SCHEMA_DIR", schemas.str());
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(settings, "mode", "manual");
  struct Proxy {
    const char* child;
    const char* host;
    int port;
  };
  struct Case {
    const char* name;
    std::vector<Proxy> proxies;
    std::optional<ProxyEntry> forHttp, forHttps;  // nullopt: the lookup fails
    std::string httpURI, httpsURI;                // for WebKit's session
    std::vector<std::string> problems;            // the schemes WebKit's session is told of
  } cases[] = {
      {"http's port too large",
       {{"http", "h.test", 70000}, {"https", "s.test", 8443}},
       std::nullopt,
       http("s.test", 8443),
       "",
       "http://s.test:8443",
       {"http"}},
      {"http's port negative, SOCKS for the rest",
       {{"http", "h.test", -1}, {"socks", "k.test", 1080}},
       std::nullopt,
       socks("k.test", 1080),
       "",
       "socks5://k.test:1080",
       {"http"}},
      {"SOCKS's port too large, taken by https alone",
       {{"http", "h.test", 8080}, {"socks", "k.test", 65536}},
       http("h.test", 8080),
       std::nullopt,
       "http://h.test:8080",
       "",
       {"https"}},
  };
  std::shared_ptr<ProxySettings> system = ProxySettings::system();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* child : {"http", "https", "socks"}) {
      GSettings* settingsOf = g_settings_get_child(settings, child);
      g_settings_set_string(settingsOf, "host", "");
      g_settings_set_int(settingsOf, "port", 0);
      for (const Proxy& proxy : c.proxies) {
        if (std::string_view(proxy.child) != child) continue;
        g_settings_set_string(settingsOf, "host", proxy.host);
        g_settings_set_int(settingsOf, "port", proxy.port);
      }
      g_object_unref(settingsOf);
    }
    for (const auto& [address, expected] :
         {std::pair{"http://a.test/", c.forHttp}, std::pair{"https://a.test/", c.forHttps}}) {
      base::Result<std::vector<ProxyEntry>> found = system->proxiesForURL(url(address));
      ASSERT_EQ(found.ok(), expected.has_value()) << address;
      if (expected) {
        EXPECT_EQ(*found, std::vector<ProxyEntry>{*expected}) << address;
      } else {
        EXPECT_NE(found.error().localizedDescription().find("is not a port"), std::string::npos)
            << found.error().localizedDescription();
      }
    }
    base::Result<DesktopSchemeProxies> desktop = schemeProxiesFromDesktop();
    ASSERT_OK(desktop);
    ASSERT_TRUE(desktop->proxies.has_value());
    EXPECT_EQ(desktop->proxies->http, c.httpURI);
    EXPECT_EQ(desktop->proxies->https, c.httpsURI);
    std::vector<std::string> problems;
    for (const auto& [scheme, problem] : desktop->problems) problems.push_back(scheme);
    EXPECT_EQ(problems, c.problems);
  }
  g_object_unref(settings);
}

// A proxy value that does not parse is named in the error, which is logged and shown as a load's
// failure, without the user name and password it carries, however it is malformed.
TEST(ProxySettingsTest, ErrorsNeverHoldTheProxysCredentials) {
  struct Case {
    const char* value;
    const char* shown;  // what the error names instead
  } cases[] = {
      {"http://user:s3cret@proxy.example:99999", "\"http://proxy.example:99999\""},
      {"user:s3cret@proxy.example:99999", "\"proxy.example:99999\""},
      {" http://user:s3cret@proxy.example:0 ", "\"http://proxy.example:0\""},
      {"http://user:s3cret@[::1:3128", "\"http://[::1:3128\""},
      {"http://user:s3cret@[fe80::1]:99999", "\"http://[fe80::1]:99999\""},
      {"ftp://user:s3cret@proxy.example:21", "\"ftp://proxy.example:21\""},
      {"socks5://user:s3cret@proxy.example:70000", "\"socks5://proxy.example:70000\""},
      // A password may hold what would end the user information early.
      {"http://user:s3c@ret@proxy.example:99999", "\"http://proxy.example:99999\""},
      {"http://user:s3c/ret@proxy.example:99999", "\"http://proxy.example:99999\""},
      {"user:s3c://ret@proxy.example:99999", "\"proxy.example:99999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::map<std::string, std::string> env = {{"http_proxy", c.value}};
    auto entries = ProxySettings::fromEnvironment(env, url("http://a.test/"));
    auto schemes = schemeProxiesFromEnvironment(env);
    ASSERT_FALSE(entries.ok());
    ASSERT_FALSE(schemes.ok());
    for (const base::Error& error : {entries.error(), schemes.error()}) {
      const std::string text = error.localizedDescription();
      EXPECT_EQ(text.find("s3c"), std::string::npos) << text;
      EXPECT_EQ(text.find("user"), std::string::npos) << text;
      EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace portico::platform::net
