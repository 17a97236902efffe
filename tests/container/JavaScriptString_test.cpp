#include "container/JavaScriptString.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::container {
namespace {

TEST(JavaScriptStringTest, EscapesWhatCouldEndTheLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"myapp://open?x=1&y=%20", "myapp://open?x=1&y=%20"},  // ordinary text is unchanged
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a\"b'c\\d", "a\\\"b\\'c\\\\d"},
      {"line\nnext\rret\ttab", "line\\nnext\\rret\\ttab"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"\xE2\x80\xA6", "\xE2\x80\xA6"},  // other E2 80 xx characters are kept
      {"</script>", "<\\/script>"},
      {"a/b", "a/b"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\")", "\\\")"},
      // Lone surrogates of a page's callback id, kept in the bytes of their code points.
      {"x\xED\xA0\x80y", "x\\ud800y"},
      {"\xED\xBF\xBF", "\\udfff"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF is an ordinary character
  };
  for (const Case& c : cases) EXPECT_EQ(javaScriptStringContent(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace portico::container
