#include "platform/net/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portico::platform::net {
namespace {

struct ResolveCase {
  const char* reference;
  const char* expected;
};

// RFC 3986 §5.4.1 and §5.4.2, against the base "http://a/b/c/d;p?q".
const ResolveCase kResolveCases[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(URLTest, ResolvesTheStandardExamples) {
  const auto base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const auto& c : kResolveCases) {
    const auto resolved = URL::parse(c.reference, *base);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
  }
}

TEST(URLTest, ResolvedPathStartingWithTwoSlashesStaysAPath) {
  // Dot segments can leave "//g" without an authority; it must not turn into a host.
  const auto resolved = URL::parse("..//g:x", *URL::parse("s:/a/b"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->absoluteString(), "s:/.//g:x");
  EXPECT_FALSE(resolved->hasAuthority());
  EXPECT_EQ(resolved->percentEncodedPath(), "/.//g:x");
}

TEST(URLTest, ResolvingAgainstAnEmptyPathAddsTheRootSlash) {
  EXPECT_EQ(URL::parse("x", *URL::parse("http://h"))->absoluteString(), "http://h/x");
  EXPECT_FALSE(URL::parse("x", URL()));
}

TEST(URLTest, SplitsComponents) {
  const auto url =
      URL::parse("HTTP://us%20er:p%40ss@Host.Example:8080/a/b%20c/file.tar.gz/?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(),
            "HTTP://us%20er:p%40ss@Host.Example:8080/a/b%20c/file.tar.gz/?x=1&y#frag");
  EXPECT_EQ(url->scheme(), "HTTP");
  EXPECT_TRUE(url->hasScheme("http"));
  EXPECT_EQ(url->user(), "us er");
  EXPECT_EQ(url->password(), "p@ss");
  EXPECT_EQ(url->host(), "Host.Example");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/a/b c/file.tar.gz");
  EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c/file.tar.gz/");
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->lastPathComponent(), "file.tar.gz");
  EXPECT_EQ(url->pathExtension(), "gz");
  EXPECT_EQ(url->requestTarget(), "/a/b%20c/file.tar.gz/?x=1&y");
  EXPECT_EQ(url->hostHeader(), "Host.Example:8080");
  EXPECT_EQ(url->withoutFragment().absoluteString(),
            "HTTP://us%20er:p%40ss@Host.Example:8080/a/b%20c/file.tar.gz/?x=1&y");
}

TEST(URLTest, HostComesAfterTheUserInfoAndIPv6LiteralsLoseTheirBrackets) {
  auto url = URL::parse("http://evil.test@good.test/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "good.test");
  EXPECT_EQ(url->user(), "evil.test");

  url = URL::parse("https://[::1]:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host(), "::1");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->hostHeader(), "[::1]:8443");
  EXPECT_EQ(url->effectivePort(), 8443);
  EXPECT_EQ(URL::parse("https://h/")->effectivePort(), 443);
}

TEST(URLTest, ComponentsOfUnusualURLs) {
  auto url = URL::parse("mailto:someone@example.test");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->hasAuthority());
  EXPECT_EQ(url->host(), "");
  EXPECT_EQ(url->resourceSpecifier(), "someone@example.test");
  EXPECT_EQ(url->path(), "someone@example.test");

  url = URL::parse("http://h");
  EXPECT_EQ(url->path(), "");
  EXPECT_EQ(url->requestTarget(), "/");
  EXPECT_EQ(url->lastPathComponent(), "");
  EXPECT_FALSE(url->hasQuery());

  url = URL::parse("http://h/?");
  EXPECT_TRUE(url->hasQuery());
  EXPECT_EQ(url->query(), "");
  EXPECT_EQ(url->lastPathComponent(), "/");
  EXPECT_EQ(url->pathExtension(), "");
  EXPECT_EQ(URL::parse("file:///home/.profile")->pathExtension(), "");
}

TEST(URLTest, RefusesTextThatIsNotAURL) {
  for (const char* text : {"http://a b/", "http://h/%zz", "http://h/%4", "http://h/\xC3\xA9",
                           "http://h/a#b#c", "http://h/<x>", "http://h:80x/", "http://h:70000/",
                           "http://[::1/", "http://h/[x]", "http://[zz]/", "a\"b"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_TRUE(URL::parse(""));
  EXPECT_TRUE(URL::parse("http://h:/"));
}

TEST(URLTest, QueryItemsAreDecodedInOrder) {
  const auto url = URL::parse("http://h/p?a=1&b&c=&d=x%20y+z&&e=%E4%B8%AD");
  ASSERT_TRUE(url);
  const std::vector<URLQueryItem> expected = {
      {"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"d", "x y+z"}, {"e", "\xE4\xB8\xAD"}};
  EXPECT_EQ(url->queryItems(), expected);
  EXPECT_EQ(url->query(), "a=1&b&c=&d=x%20y+z&&e=%E4%B8%AD");
}

TEST(URLTest, FileURLsEscapeThePath) {
  const URL url = URL::fileURLWithPath("/tmp/a b/c#d?.txt");
  EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20b/c%23d%3F.txt");
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.path(), "/tmp/a b/c#d?.txt");
  EXPECT_EQ(url.pathExtension(), "txt");
}

// Each text reads as exactly one path, or as none when it could name two files.
TEST(URLTest, AFileURIReadsAsOnePathOrNone) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///d/keep%23old", "/d/keep#old"},
      {"file:///d/%3F%3F.bin", "/d/??.bin"},
      {"file:///d/50%25%20off%20%231%3F.txt", "/d/50% off #1?.txt"},
      {"file:///d/caf%C3%A9.txt", "/d/caf\xC3\xA9.txt"},
      {"file:///d/caf%E9.txt", "/d/caf\xE9.txt"},  // bytes, UTF-8 or not
      {"file:///d/caf%41.txt", "/d/cafA.txt"},     // URI text, though a name could hold "%41"
      {"file:///h%231%3Fq=%2541/d", "/h#1?q=%41/d"},
      {"FILE://LocalHost/d/x", "/d/x"},
      {"file:/d/x", "/d/x"},
      {"file:///d/a b.txt", "/d/a b.txt"},  // no escape: the path as it is
      {"file:///d/caf\xC3\xA9.txt", "/d/caf\xC3\xA9.txt"},
      {"file:///d/50% off.txt", "/d/50% off.txt"},
      {"file:///d/100%", "/d/100%"},
      {"file:///d/[1].txt", "/d/[1].txt"},
      {"file:///d/%2e%2e/x", "/d/../x"},  // dot segments are the caller's to resolve
      {"file:///d/keep#old", std::nullopt},
      {"file:///d/keep?old", std::nullopt},
      {"file:///d/x#", std::nullopt},
      {"file:///d/a b%20c", std::nullopt},
      {"file:///d/%41%", std::nullopt},
      {"file:///d/a%2Fb", std::nullopt},
      {"file:///d/a%2f..", std::nullopt},
      {"file:///d/a%00b", std::nullopt},
      {"file://host/d/x", std::nullopt},
      {"file://", std::nullopt},
      {"file:d/x", std::nullopt},
      {"http://h/d/x", std::nullopt},
      {"/d/x", std::nullopt},
      {std::string("file:///d/a\0b", 13), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URL::fileSystemPath(c.text), c.path) << c.text;
  }
}

// The URL of a path reads back as that very path, whatever bytes it holds.
TEST(URLTest, AFileURLOfAPathReadsBackAsThePath) {
  for (const char* path :
       {"/d/a?b.wav", "/d/keep#old", "/h?x/Documents/%3F 50%.txt", "/d/caf\xE9[1]\xC3\xA9", "/"}) {
    const URL url = URL::fileURLWithPath(path);
    EXPECT_FALSE(url.hasQuery()) << path;
    EXPECT_EQ(URL::fileSystemPath(url.absoluteString()), path) << url.absoluteString();
    EXPECT_EQ(url.fileSystemPath(), path) << url.absoluteString();
  }
}

// A parsed URL reads as the file its text without the query and the fragment names, by the same
// rule: its host and its escapes are judged as the text's.
TEST(URLTest, AParsedFileURLReadsAsTheFileItsPathNames) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  } const cases[] = {
      {"file:///d/local.html?iface=x&v=a%20b#top", "/d/local.html"},
      {"file://localhost/d/keep%23old?x", "/d/keep#old"},
      {"file:///d/dir/", "/d/dir/"},
      {"file:///d/x%00.pac", std::nullopt},
      {"file:///d/a%2Fb?x", std::nullopt},
      {"file://elsewhere/d/x", std::nullopt},
      {"file://user@localhost/d/x", std::nullopt},
      {"http://localhost/d/x", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<URL> url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->fileSystemPath(), c.path) << c.text;
  }
}

TEST(URLTest, EscapeSets) {
  const std::string text = "a b&c=d/e?f+g~h\xE4\xB8\xAD%";
  EXPECT_EQ(escapeURLText(text), "a%20b&c=d/e?f+g~h%E4%B8%AD%25");
  EXPECT_EQ(escapeQueryComponent(text), "a%20b%26c%3Dd%2Fe%3Ff%2Bg~h%E4%B8%AD%25");
  EXPECT_EQ(unescapeURLText(escapeQueryComponent(text)), text);
}

}  // namespace
}  // namespace portico::platform::net
