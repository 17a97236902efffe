// The `portico` program's cookies: pages and native loads share one cookie store, kept in the
// application's home across restarts (session cookies end with the process).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/URL.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

// The web app of the test, served from the loopback server: /app is its page (logged in when the
// request carries the session cookie), /login sets the session cookie (HttpOnly, for an hour)
// and a visit cookie that ends with the process, /api answers "member" or "guest" by the session
// cookie and sets a cookie of its own, and the page reports each step to /report?<line>.
class CookiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    loop_ = platform::GlibRunLoop::createForMainThread();
    for (const fs::path& folder : xdg_) fs::create_directories(folder);
    env_.push_back(std::make_unique<ScopedChildEnv>("XDG_DATA_HOME", xdg_[0].string()));
    env_.push_back(std::make_unique<ScopedChildEnv>("XDG_CACHE_HOME", xdg_[1].string()));
    env_.push_back(std::make_unique<ScopedChildEnv>("XDG_CONFIG_HOME", xdg_[2].string()));
    // A runtime folder of the session's own: without one GLib takes the cache folder for it, where
    // WebKit's sandbox leaves its shared runtime files (webkitgtk/) as in any runtime folder.
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    env_.push_back(
        std::make_unique<ScopedChildEnv>("XDG_RUNTIME_DIR", (dir_ / "runtime").string()));

    const std::string script = readFile(sourceDir() / "bundle/www/portico.js");
    server_.setHandler([this, script](const RecordedRequest& request) {
      const std::string cookies = request.header("Cookie").value_or("");
      const bool member = cookies.find("session=abc") != std::string::npos;
      if (request.path() == "/portico.js") return ScriptedResponse::ok(script, "text/javascript");
      if (request.path() == "/app") return ScriptedResponse::ok(page(member), "text/html");
      if (request.path() == "/login") {
        ScriptedResponse response = ScriptedResponse::ok("ok");
        response.headers = {{"Set-Cookie", "session=abc; Max-Age=3600; Path=/; HttpOnly"},
                            {"Set-Cookie", "visit=1; Path=/"}};
        return response;
      }
      if (request.path() == "/api") {
        ScriptedResponse response = ScriptedResponse::ok(member ? "member" : "guest");
        response.headers = {{"Set-Cookie", "native=n1; Max-Age=3600; Path=/"}};
        return response;
      }
      return ScriptedResponse::ok("");
    });

    fs::copy(sourceDir() / "bundle", bundle(), fs::copy_options::recursive);
    // The start page goes to the web app, which the whitelist lets load in the web view.
    std::string settings = readFile(bundle() / "Portico.plist");
    const std::string off = "<key>OpenAllWhitelistURLsInWebView</key>\n\t<false/>";
    ASSERT_NE(settings.find(off), std::string::npos);
    settings.replace(settings.find(off), off.size(),
                     "<key>OpenAllWhitelistURLsInWebView</key>\n\t<true/>");
    writeFile(bundle() / "Portico.plist", settings);
    writeFile(bundle() / "www/index.html", "<html><body><script>location.href = '" +
                                               server_.url("/app") + "';</script></body></html>");
    fs::create_directories(home());
    writeFile(home() / ".portico-home", "");
  }

  static std::string page(bool member) {
    return std::string(
               "<html><head><script src=\"/portico.js\"></script></head><body><script>\n"
               "function report(line, then) {\n"
               "  var x = new XMLHttpRequest();\n"
               "  x.open('GET', '/report?' + encodeURIComponent(line));\n"
               "  x.onloadend = function () { if (then) then(); };\n"
               "  x.send();\n"
               "}\n"
               "function plugin(then) {\n"
               "  Portico.exec('com.portico.httptransfer', 'get', [], {url: location.origin + "
               "'/api'},\n"
               "      function (r) { report('plugin ' + r, then); },\n"
               "      function (e) { report('plugin failed ' + e); });\n"
               "}\n"
               "function whenCookie(text, then) {\n"
               "  if (document.cookie.indexOf(text) >= 0) then();\n"
               "  else setTimeout(function () { whenCookie(text, then); }, 50);\n"
               "}\n"
               "var member = ") +
           (member ? "true" : "false") +
           ";\n"
           "if (member) {\n"
           "  report('member', function () { plugin(function () { report('done'); }); });\n"
           "} else {\n"
           "  var login = new XMLHttpRequest();\n"
           "  login.open('GET', '/login');\n"
           "  login.onload = function () {\n"
           "    plugin(function () {\n"
           "      whenCookie('native=n1', function () {\n"
           "        report('page sees ' + document.cookie, function () { report('done'); });\n"
           "      });\n"
           "    });\n"
           "  };\n"
           "  login.send();\n"
           "}\n"
           "</script></body></html>";
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path bundle() const { return dir_ / "bundle"; }

  // The lines the page reported so far, in order.
  std::vector<std::string> reports() const {
    std::vector<std::string> lines;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.path() != "/report") continue;
      std::optional<std::string> line =
          platform::net::unescapeURLText(request.target.substr(request.target.find('?') + 1));
      lines.push_back(line.value_or("(undecodable)"));
    }
    return lines;
  }

  // The Cookie header of each request for `path`, in order.
  std::vector<std::string> cookiesSentFor(const std::string& path) const {
    std::vector<std::string> sent;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.path() == path) sent.push_back(request.header("Cookie").value_or(""));
    }
    return sent;
  }

  // Runs the application until its page reports "done", then ends it as the desktop does.
  void runUntilDone(const std::string& log) {
    const size_t before = reports().size();
    pid_t pid =
        startPortico({"--bundle", bundle().string(), "--home", home().string()}, dir_ / log);
    ASSERT_GT(pid, 0);
    bool done = waitUntil([&] {
      std::vector<std::string> lines = reports();
      return std::find(lines.begin() + static_cast<long>(before), lines.end(), "done") !=
             lines.end();
    });
    kill(pid, SIGTERM);
    int status = waitFor(pid);
    ASSERT_TRUE(done) << readFile(dir_ / log);
    ASSERT_TRUE(WIFEXITED(status)) << readFile(dir_ / log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_ / log);
  }

  // Turns the loop until `predicate` holds (a minute at most).
  bool waitUntil(const std::function<bool()>& predicate) {
    return pollUntil(*loop_, predicate, std::chrono::seconds(60));
  }

  TempDir dir_;
  const std::vector<fs::path> xdg_ = {dir_ / "xdg/data", dir_ / "xdg/cache", dir_ / "xdg/config"};
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  LoopbackHttpServer server_;
  std::shared_ptr<platform::RunLoop> loop_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A page logs in; the HTTP plug-in's request to the server carries the page's cookies, and the
// cookie its response sets is the page's too (script still cannot read the HttpOnly one). After a
// restart the page is still logged in, and so is the plug-in; the visit cookie is gone. All of it
// lives in the home: nothing of it in the user's XDG folders.
TEST_F(CookiesTest, PageAndPlugInShareOneCookieStoreThatOutlivesARestart) {
  runUntilDone("first.txt");
  std::vector<std::string> lines = reports();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "plugin member");
  EXPECT_TRUE(contains(lines[1], "page sees ")) << lines[1];
  EXPECT_TRUE(contains(lines[1], "visit=1")) << lines[1];
  EXPECT_TRUE(contains(lines[1], "native=n1")) << lines[1];
  EXPECT_FALSE(contains(lines[1], "session")) << lines[1];
  std::vector<std::string> api = cookiesSentFor("/api");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_TRUE(contains(api[0], "session=abc")) << api[0];
  EXPECT_TRUE(contains(api[0], "visit=1")) << api[0];

  const fs::path file = home() / "Library/Cookies/Cookies.sqlite";
  EXPECT_TRUE(fs::exists(file));
  // WebKit's file, read by SQLite's own shell: the persistent cookies only.
  const fs::path dump = dir_ / "dump.txt";
  int dumped = waitFor(startProgram(
      {"sqlite3", file.string(), "SELECT name FROM moz_cookies ORDER BY name;"}, dump));
  ASSERT_TRUE(WIFEXITED(dumped) && WEXITSTATUS(dumped) == 0) << readFile(dump);
  EXPECT_EQ(readFile(dump), "native\nsession\n");

  runUntilDone("second.txt");
  lines = reports();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "member");
  EXPECT_EQ(lines[4], "plugin member");
  std::vector<std::string> app = cookiesSentFor("/app");
  ASSERT_EQ(app.size(), 2u);
  EXPECT_TRUE(contains(app[1], "session=abc")) << app[1];
  EXPECT_TRUE(contains(app[1], "native=n1")) << app[1];
  EXPECT_FALSE(contains(app[1], "visit")) << app[1];
  api = cookiesSentFor("/api");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_TRUE(contains(api[1], "session=abc")) << api[1];
  EXPECT_FALSE(contains(api[1], "visit")) << api[1];

  // Other libraries (fonts, media) may keep their caches there; nothing may be WebKit's or ours.
  for (const fs::path& folder : xdg_) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      for (const char* mark : {"portico", "webkit", "cookie", "storage", "hsts"}) {
        EXPECT_FALSE(contains(name, mark)) << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace portico::testing
