#include "base/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace portico::base {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(LogTest, FieldsFromOutsideAreEscapedAndCut) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"Device", "Device"},
      {"Dev\n2099-01-01 00:00:00.000 portico[1] FORGED LINE",
       "Dev\\n2099-01-01 00:00:00.000 portico[1] FORGED LINE"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u009b2J"},  // a C1 control
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a lone surrogate is not UTF-8
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(257, 'x'), std::string(256, 'x') + kEllipsis},
      {std::string(1 << 20, 'x'), std::string(256, 'x') + kEllipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logField(c.text), c.logged) << c.text.substr(0, 40);
  }
  // The cut counts characters, not bytes, and never splits one.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(logField(accents), accents.substr(0, 512) + kEllipsis);
  // An escape counts as the one character it stands for.
  EXPECT_EQ(logField(std::string(300, '\n'), 3), "\\n\\n\\n" + kEllipsis);
}

TEST(LogTest, OneCallWritesOneLine) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  log("first\nsecond\x1b[2J");
  setLogSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"first\\nsecond\\x1b[2J"}));
}

TEST(LogTest, UrlsKeepOnlySchemeHostAndPath) {
  struct Case {
    std::string url;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://user:pw@example.com:8443/p?token=1#access_token=2", "https://example.com:8443/p"},
      {"http://a@b@host/x", "http://host/x"},
      {"http://host?q=1", "http://host"},
      {"http://host#frag", "http://host"},
      {"http://user:pw@host", "http://host"},
      {"http://user:pw@host\\p?k", "http://host\\p"},
      {"opAccount1000012345://reply?code=secret", "opAccount1000012345://reply"},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      {"portico:#gap", "portico:"},
      {"/var/tmp/file?x=1", "/var/tmp/file"},
      {"not a url#x", "not a url"},
      {"", ""},
      {"http://host/\n2099 FORGED", "http://host/\\n2099 FORGED"},
      {"http://host/" + std::string(400, 'p'), "http://host/" + std::string(244, 'p') + kEllipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logURL(c.url), c.logged) << c.url.substr(0, 60);
  }
}

TEST(LogTest, LongMessagesAreCut) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  log("Unknown resource '" + std::string(6000, 'r') + "'");
  setLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unknown resource '" + std::string(kLogLineLimit - 18, 'r') + kEllipsis);
}

TEST(LogTest, RepeatedMessagesAreCountedNotWritten) {
  using Clock = LogFloodLimiter::Clock;
  using std::chrono::seconds;
  const Clock::time_point t0{};
  LogFloodLimiter limiter;
  std::vector<std::string> lines;
  auto feed = [&](std::string_view message, Clock::time_point at) {
    for (std::string& line : limiter.admit(message, at)) lines.push_back(std::move(line));
  };
  // 20,000 identical errors within a minute: ten lines, nothing else yet.
  for (int i = 0; i < 20000; ++i) feed("ERROR: unknown service", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(lines, std::vector<std::string>(10, "ERROR: unknown service"));
  // Other messages pass meanwhile.
  lines.clear();
  feed("another", t0 + seconds(30));
  EXPECT_EQ(lines, std::vector<std::string>{"another"});
  // A minute after the tenth copy, the flood still running: one count line.
  lines.clear();
  feed("ERROR: unknown service", t0 + seconds(61));
  EXPECT_EQ(lines, std::vector<std::string>{"Repeated 19991 more times: ERROR: unknown service"});
  lines.clear();
  for (int i = 0; i < 5; ++i) feed("ERROR: unknown service", t0 + seconds(62 + i));
  EXPECT_TRUE(lines.empty());
  // Quiet for a minute: the copies not yet counted are reported once any line is logged, and the
  // message starts afresh.
  feed("something else", t0 + seconds(130));
  EXPECT_EQ(lines, (std::vector<std::string>{"Repeated 5 more times: ERROR: unknown service",
                                             "something else"}));
  lines.clear();
  feed("ERROR: unknown service", t0 + seconds(131));
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR: unknown service"});
}

TEST(LogTest, MessagesOfAKindAreCountedAsOne) {
  using Clock = LogFloodLimiter::Clock;
  using std::chrono::seconds;
  const Clock::time_point t0{};
  const std::string kind = "ERROR whitelist rejection";
  auto rejection = [](int i) {
    return "ERROR whitelist rejection: url='http://h" + std::to_string(i) + ".test/'";
  };
  LogFloodLimiter limiter;
  std::vector<std::string> lines;
  auto feed = [&](std::string_view message, Clock::time_point at, std::string_view ofKind) {
    for (std::string& line : limiter.admit(message, at, ofKind)) lines.push_back(std::move(line));
  };
  // 1,000 different texts of one kind within a minute: the first ten pass, nothing else yet.
  for (int i = 0; i < 1000; ++i) feed(rejection(i), t0 + std::chrono::milliseconds(20 * i), kind);
  std::vector<std::string> firstTen;
  for (int i = 0; i < 10; ++i) firstTen.push_back(rejection(i));
  EXPECT_EQ(lines, firstTen);
  // A message whose text is the kind's is counted apart from it.
  lines.clear();
  feed(kind, t0 + seconds(30), {});
  EXPECT_EQ(lines, std::vector<std::string>{kind});
  // A minute after the tenth, the flood still running: one line counts the rest, naming the kind.
  lines.clear();
  feed(rejection(1000), t0 + seconds(61), kind);
  EXPECT_EQ(lines, std::vector<std::string>{"Repeated 991 more times: ERROR whitelist rejection"});
  // Quiet for a minute, the kind starts afresh.
  lines.clear();
  feed(rejection(1001), t0 + seconds(125), kind);
  EXPECT_EQ(lines, std::vector<std::string>{rejection(1001)});
}

TEST(LogTest, AKindIsCountedWhenMessagesFillTheTable) {
  using Clock = LogFloodLimiter::Clock;
  const Clock::time_point t0{};
  LogFloodLimiter limiter;
  // More distinct messages than the limit remembers, then a flood of one kind.
  size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += limiter.admit("message " + std::to_string(i), t0).size();
  }
  EXPECT_EQ(written, 1000u);
  written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += limiter.admit("rejection " + std::to_string(i), t0, "rejection").size();
  }
  EXPECT_EQ(written, kLogRepeatLimit);
}

TEST(LogTest, LogLimitsAFlood) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 1000; ++i) log("ERROR: Plugin 'Nope' not found");
  log("done");
  setLogSink({});
  std::vector<std::string> expected(kLogRepeatLimit, "ERROR: Plugin 'Nope' not found");
  expected.push_back("done");
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace portico::base
