#include "base/Log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace portico::base
