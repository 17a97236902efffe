// The real application on a network between the person and the allowed hosts: a page whose name
// the test resolves to an address of a network of its own, served in cleartext or over TLS of a
// test authority, calling the plug-ins that write to the person's home, itself or as a frame of
// another page; and a page of the home calling them through a page of the bundle.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateNames.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

// The allowed name and where it leads: another machine of the test's network, and this machine's
// address on the link to it.
constexpr const char* kName = "partner.test";
constexpr const char* kAddress = "10.98.0.1";
constexpr const char* kOwnAddress = "10.98.0.2";

// A page that asks the file plug-in to write into the home's Documents and the contacts plug-in
// to save a contact, and reports each answer to its own server ("/report/<plug-in>-ok" or
// "-refused").
std::string callingPage(const fs::path& written) {
  return "<html><head><script src=\"/portico.js\"></script></head><body><script>\n"
         "function report(what) { fetch('/report/' + what, {cache: 'no-store'}); }\n"
         "Portico.exec('com.portico.file', 'write', ['" +
         written.string() +
         "', 'written by the page', 0], {},\n"
         "  function () { report('file-ok'); }, function () { report('file-refused'); });\n"
         "Portico.exec('com.portico.contacts', 'save', [], {contact: {nickname: "
         "'from-the-page'}},\n"
         "  function () { report('contacts-ok'); }, function () { report('contacts-refused'); });\n"
         "</script></body></html>";
}

// What a page defines to call the file plug-in (writing `written`) and the contacts plug-in
// (saving a contact with the page's nickname) through the bridge of another window `w`, and to
// report each answer to `reportBase` + "<plug-in>-ok" or "-refused".
std::string callingThrough(const fs::path& written, const std::string& reportBase) {
  return "function report(what) { fetch('" + reportBase +
         "' + what, {cache: 'no-store'}); }\n"
         "function callThrough(w) {\n"
         "  w.Portico.exec('com.portico.file', 'write', ['" +
         written.string() +
         "', 'written through another window', 0], {},\n"
         "    function () { report('file-ok'); }, function () { report('file-refused'); });\n"
         "  w.Portico.exec('com.portico.contacts', 'save', [], {contact: {nickname: "
         "'from-the-page'}},\n"
         "    function () { report('contacts-ok'); }, function () { report('contacts-refused'); "
         "});\n"
         "}\n";
}

// A test authority and a certificate it signed for kName, made with the openssl program into
// `dir`; false when the program is missing or fails.
bool makeCertificate(const fs::path& dir) {
  writeFile(dir / "server.ext", std::string("subjectAltName=DNS:") + kName +
                                    "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::string d = dir.string() + "/";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
       d + "ca.pem", "-days", "2", "-subj", "/CN=Bridge Test Authority", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
       d + "server.csr", "-subj", std::string("/CN=") + kName},
      {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
       d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
       d + "server.ext"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (runProgram(step) != 0) return false;
  }
  return true;
}

class BridgeOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    std::string why;
    if (!PrivateNames::available(why)) GTEST_SKIP() << why;
    if (!ns_.ok()) GTEST_SKIP() << ns_.error();
    ASSERT_TRUE(ns_.setLoopbackUp(true));
    peer_ = std::make_unique<NetPeer>("bridgeorig0", kOwnAddress, kAddress);
    if (!peer_->ok()) GTEST_SKIP() << peer_->error();
    if (!makeCertificate(dir_.path())) GTEST_SKIP() << "no openssl program to make a certificate";
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    // The pages go straight to their servers: no proxy of the machine's is in the way.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<ScopedChildEnv>(name, std::nullopt));
    }
    names_ = std::make_unique<PrivateNames>(dir_.path(), (dir_ / "ca.pem").string());
    names_->setHosts({{kAddress, kName}});
  }

  void TearDown() override { stop(); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
    pid_ = -1;
  }

  // A server on every address of the other machine of the test's network, or of this machine's
  // (`here`), plain or over TLS of the test authority, serving the bridge script and the calling
  // page at "/index.html".
  std::unique_ptr<LoopbackHttpServer> server(bool tls, const fs::path& written, bool here) {
    LoopbackHttpServer::Options options;
    options.anyAddress = true;
    if (tls) {
      options.certificateFile = (dir_ / "server.pem").string();
      options.privateKeyFile = (dir_ / "server.key").string();
    }
    std::unique_ptr<LoopbackHttpServer> made;
    if (here) {
      made = std::make_unique<LoopbackHttpServer>(options);
    } else {
      peer_->run([&] { made = std::make_unique<LoopbackHttpServer>(options); });
    }
    made->route("/portico.js", ScriptedResponse::ok(readFile(sourceDir() / "bundle/www/portico.js"),
                                                    "application/javascript"));
    made->route("/index.html", ScriptedResponse::ok(callingPage(written), "text/html"));
    for (const char* report : {"file-ok", "file-refused", "contacts-ok", "contacts-refused",
                               "home-loaded", "start-ready"}) {
      made->route(std::string("/report/") + report, ScriptedResponse::ok(""));
    }
    return made;
  }

  // Starts the application, under the test's names and trust, with a copy of the shipped bundle
  // in `dir` whose start page is `startPage`, whose allow-list adds kName, and which sets
  // "AllowPluginsOnCleartextPages" when `cleartextPages`; `files` are written into `dir` first
  // (pages of the bundle's and of the home's). On the X display `display` when one is named.
  void start(const fs::path& dir, const std::string& startPage, bool cleartextPages,
             const std::vector<std::pair<fs::path, std::string>>& files = {},
             const std::string& display = {}) {
    const fs::path bundle = dir / "bundle";
    fs::create_directories(dir / "home/Documents");
    writeFile(dir / "home/.portico-home", "");
    fs::copy(sourceDir() / "bundle", bundle, fs::copy_options::recursive);
    for (const auto& [path, text] : files) writeFile(dir / path, text);
    ASSERT_NO_FATAL_FAILURE(setStartPage(bundle, startPage));
    std::string settings = readFile(bundle / "Portico.plist");
    const std::string hosts = "<key>ExternalHosts</key>\n\t<array>";
    size_t at = settings.find(hosts);
    ASSERT_NE(at, std::string::npos);
    settings.insert(at + hosts.size(), std::string("\n\t\t<string>") + kName + "</string>");
    if (cleartextPages) {
      at = settings.find("<dict>");
      ASSERT_NE(at, std::string::npos);
      settings.insert(at + 6, "\n\t<key>AllowPluginsOnCleartextPages</key>\n\t<true/>");
    }
    writeFile(bundle / "Portico.plist", settings);
    std::vector<std::string> argv = {program().string(), "--bundle", bundle.string(), "--home",
                                     (dir / "home").string()};
    if (!display.empty()) {
      argv.insert(argv.begin(),
                  {"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + display, "GDK_BACKEND=x11"});
    }
    pid_ = startProgram(names_->wrap(argv), dir / "portico.log");
    ASSERT_GT(pid_, 0);
  }

  // The reports the page made to `server`, once both plug-ins answered (two minutes at most).
  std::vector<std::string> reportsOf(const LoopbackHttpServer& server) {
    std::vector<std::string> reports;
    pollUntil(
        *loop_,
        [&] {
          reports.clear();
          for (const RecordedRequest& request : server.requests()) {
            if (request.path().starts_with("/report/")) reports.push_back(request.path().substr(8));
          }
          return reports.size() >= 2;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    std::sort(reports.begin(), reports.end());
    return reports;
  }

  // Checks the outcome of the calling page's calls in the run in `dir`, whose page reported
  // `reports`: with `answered`, both plug-ins answered, `written` holds the page's text, the
  // contact is saved and no document was refused; else both refused, nothing is stored, and the
  // log has `refusal` once.
  void expectCalls(bool answered, const std::vector<std::string>& reports, const fs::path& dir,
                   const fs::path& written, const std::string& refusal) {
    const std::string log = readFile(dir / "portico.log");
    if (answered) {
      EXPECT_EQ(reports, (std::vector<std::string>{"contacts-ok", "file-ok"})) << log;
      EXPECT_EQ(readFile(written), "written by the page");
      EXPECT_EQ(savedContacts(dir / "home"), "1\n");
      EXPECT_EQ(countOf(log, "Refusing the calls of"), 0u) << log;
    } else {
      EXPECT_EQ(reports, (std::vector<std::string>{"contacts-refused", "file-refused"})) << log;
      EXPECT_FALSE(fs::exists(written));
      EXPECT_EQ(savedContacts(dir / "home"), "0\n");
      EXPECT_EQ(countOf(log, refusal), 1u) << log;
    }
  }

  // The contacts saved in the home `home` with the page's nickname.
  std::string savedContacts(const fs::path& home) {
    const fs::path book = home / "Library/AddressBook/AddressBook.sqlitedb";
    if (!fs::exists(book)) return "0\n";
    const fs::path out = dir_ / "sqlite-output.txt";
    pid_t pid = startProgram({"sqlite3", "-batch", book.string(),
                              "select count(*) from single_value where value = 'from-the-page'"},
                             out);
    if (pid <= 0) return "<sqlite3 did not start>";
    waitFor(pid);
    return readFile(out);
  }

  static size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  TempDir dir_;
  NetNamespace ns_;
  std::unique_ptr<NetPeer> peer_;
  std::unique_ptr<PrivateNames> names_;
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  std::shared_ptr<platform::RunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  pid_t pid_ = -1;
};

// A page anyone on the network path can rewrite (http on an allowed name that is not this
// machine's) loads and shows, but its calls are refused as a frame without a bridge: nothing is
// written, and one log line names the page. With the bundle's opt-in it is answered, and the
// start says the plug-ins are open to anyone on the path. An https page of the same name is
// answered; an https page that sends the person on to http leaves the bridge behind; a page of
// this machine's loopback is answered as before.
TEST_F(BridgeOriginsTest, OnlyPagesNobodyOnTheWayCanRewriteCallThePlugIns) {
  struct Case {
    const char* name;
    bool tlsPage;        // the page itself comes over TLS
    bool redirectFirst;  // the start page is https and redirects to the http page
    bool loopback;       // the page is named 127.0.0.1
    bool cleartextPages;
    bool answered;
  };
  const Case cases[] = {
      {"http page of an allowed name", false, false, false, false, false},
      {"the same page with the opt-in", false, false, false, true, true},
      {"https page of the allowed name", true, false, false, false, true},
      {"https page redirecting to http", false, true, false, false, false},
      {"http page of 127.0.0.1", false, false, true, false, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / ("run" + std::to_string(++run));
    const fs::path written = fs::weakly_canonical(dir) / "home/Documents/from-the-page.txt";
    std::unique_ptr<LoopbackHttpServer> page = server(c.tlsPage, written, c.loopback);
    std::unique_ptr<LoopbackHttpServer> redirecting;
    const std::string host = c.loopback ? std::string("127.0.0.1") : std::string(kName);
    const std::string pageURL = std::string(c.tlsPage ? "https://" : "http://") + host + ":" +
                                std::to_string(page->port()) + "/index.html";
    std::string startPage = pageURL;
    if (c.redirectFirst) {
      redirecting = server(true, written, false);
      redirecting->route("/start", ScriptedResponse::redirect(302, pageURL));
      startPage =
          std::string("https://") + kName + ":" + std::to_string(redirecting->port()) + "/start";
    }
    ASSERT_NO_FATAL_FAILURE(start(dir, startPage, c.cleartextPages));
    const std::vector<std::string> reports = reportsOf(*page);
    stop();
    const std::string log = readFile(dir / "portico.log");
    if (c.redirectFirst) {
      // The page came through the redirect.
      EXPECT_EQ(redirecting->requestCount(), 1u) << log;
    }
    expectCalls(c.answered, reports, dir, written,
                "Refusing the calls of " + pageURL +
                    ": a page sent without TLS, which anyone on the network path can rewrite, has "
                    "no bridge");
    EXPECT_EQ(countOf(log, "AllowPluginsOnCleartextPages is on"), c.cleartextPages ? 1u : 0u)
        << log;
  }
}

// An https page inside a page anyone on the network path can rewrite (http on an allowed name)
// gets no bridge: the page that holds it points it where it likes and covers it as it likes. With
// the bundle's opt-in the http page may call, and so may its frame; a frame of the bundle's own
// page calls as before.
TEST_F(BridgeOriginsTest, AnHttpsFrameOfAPageWithoutTheBridgeHasNone) {
  struct Case {
    const char* name;
    bool bundleHolder;  // the frame's holder is the bundle's start page (else an http page)
    bool cleartextPages;
    bool answered;
  };
  const Case cases[] = {
      {"in an http page", false, false, false},
      {"in an http page with the opt-in", false, true, true},
      {"in the bundle's page", true, false, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / ("frame" + std::to_string(++run));
    const fs::path written = fs::weakly_canonical(dir) / "home/Documents/from-the-page.txt";
    std::unique_ptr<LoopbackHttpServer> framed = server(true, written, false);
    std::unique_ptr<LoopbackHttpServer> holding = server(false, written, false);
    const std::string frameURL =
        std::string("https://") + kName + ":" + std::to_string(framed->port()) + "/index.html";
    const std::string holder =
        "<html><body><iframe src=\"" + frameURL + "\"></iframe></body></html>";
    holding->route("/holder.html", ScriptedResponse::ok(holder, "text/html"));
    std::vector<std::pair<fs::path, std::string>> files;
    std::string startPage =
        std::string("http://") + kName + ":" + std::to_string(holding->port()) + "/holder.html";
    if (c.bundleHolder) {
      files.emplace_back("bundle/www/holder.html", holder);
      startPage = "holder.html";
    }
    ASSERT_NO_FATAL_FAILURE(start(dir, startPage, c.cleartextPages, files));
    const std::vector<std::string> reports = reportsOf(*framed);
    stop();
    expectCalls(c.answered, reports, dir, written,
                "Refusing the calls of " + frameURL +
                    ": a frame inside a page or frame without a bridge has none");
  }
}

// A page of the home (a server may have sent it to the file transfer plug-in) is no page of the
// main view: shown as the page, in a frame of the bundle's page, or in the window the bundle's
// page opens at the person's tap, it never loads, so it calls the plug-ins neither through a page
// of the bundle it frames nor through the page that frames or opens it; nothing is stored, and one
// line names it. The bundle's own page still calls through a page of the bundle it frames.
TEST_F(BridgeOriginsTest, APageOfTheHomeCallsThePlugInsThroughNoPageOfTheBundle) {
  struct Case {
    const char* name;
    const char* startScript;  // the bundle's start page's, after callThrough() is defined
    const char* homeScript;   // the home page's, after callThrough() is defined
    bool tap;                 // the person taps the start page once it has said "start-ready"
    bool answered;            // the bundle's page calls itself: no page of the home takes part
  };
  const Case cases[] = {
      {"it frames a bundle page", "location.href = HOME;",
       "var f = document.createElement('iframe');\n"
       "f.onload = function () { callThrough(f.contentWindow); };\n"
       "f.src = FRAMED; document.body.appendChild(f);",
       false, false},
      {"a bundle page frames it",
       "var f = document.createElement('iframe'); f.src = HOME; document.body.appendChild(f);",
       "callThrough(parent);", false, false},
      // window.open gives a page of the main view no window: it asks for one through a link.
      {"it opens a bundle page", "location.href = HOME;",
       "var w = window.open(FRAMED);\n"
       "if (w) w.addEventListener('load', function () { callThrough(w); });",
       false, false},
      // The engine opens a link's new window for the person's tap only.
      {"a bundle page opens it",
       "var a = document.createElement('a'); a.href = HOME; a.target = '_blank';\n"
       "a.textContent = 'Open';\n"
       "a.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;display:block';\n"
       "document.body.appendChild(a); report('start-ready');",
       "if (window.opener) callThrough(window.opener);", true, false},
      {"the bundle's page calls through a bundle page it frames",
       "var f = document.createElement('iframe');\n"
       "f.onload = function () { callThrough(f.contentWindow); };\n"
       "f.src = FRAMED; document.body.appendChild(f);",
       "", false, true},
  };
  // The taps go to a display of the test's own.
  PrivateXServer display(dir_ / "x");
  if (!display.ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::weakly_canonical(dir_.path()) / ("home" + std::to_string(++run));
    PrivateXServer* x = c.tap ? &display : nullptr;
    const fs::path written = dir / "home/Documents/from-the-page.txt";
    std::unique_ptr<LoopbackHttpServer> reports = server(false, written, false);
    const std::string reportBase =
        std::string("http://") + kName + ":" + std::to_string(reports->port()) + "/report/";
    const std::string home = "file://" + (dir / "home/Documents/attack.html").string();
    const std::string framed = "file://" + (dir / "bundle/www/framed.html").string();
    const std::string head =
        "<html><head><script src=\"" + (dir / "bundle/www/portico.js").string() +
        "\"></script></head><body><script>\nvar HOME = '" + home + "', FRAMED = '" + framed +
        "';\n" + callingThrough(written, reportBase);
    const std::string tail = "\n</script></body></html>";
    const std::vector<std::pair<fs::path, std::string>> files = {
        {"bundle/www/start.html", head + c.startScript + tail},
        {"bundle/www/framed.html", head + tail},
        {"home/Documents/attack.html", head + "report('home-loaded');\n" + c.homeScript + tail},
    };
    ASSERT_NO_FATAL_FAILURE(start(dir, "start.html", false, files, x ? x->name() : ""));
    const std::string refusal = "Refusing a file outside the bundle: " + home;
    auto madeOf = [&](std::string_view what) {
      size_t count = 0;
      for (const RecordedRequest& request : reports->requests()) {
        if (request.path() == "/report/" + std::string(what)) ++count;
      }
      return count;
    };
    if (x) {
      PrivateXServer::WindowId window = 0;
      ASSERT_TRUE(pollUntil(
          *loop_,
          [&] {
            const std::vector<PrivateXServer::WindowId> shown = x->windowsTitled("Portico");
            window = shown.size() == 1 ? shown.front() : 0;
            return window != 0 && madeOf("start-ready") > 0;
          },
          std::chrono::seconds(120), std::chrono::milliseconds(100)))
          << readFile(dir / "portico.log");
      const PrivateXServer::Place place = x->placeOf(window);
      ASSERT_TRUE(x->click(window, place.width / 2, place.height / 2));
    }
    // Until the home page is refused (or has loaded), or the bundle's page has both answers.
    pollUntil(
        *loop_,
        [&] {
          return countOf(readFile(dir / "portico.log"), refusal) > 0 || madeOf("home-loaded") > 0 ||
                 madeOf("file-ok") + madeOf("contacts-ok") == 2;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    stop();
    const std::string log = readFile(dir / "portico.log");
    if (c.answered) {
      EXPECT_EQ(madeOf("file-ok") + madeOf("contacts-ok"), 2u) << log;
      EXPECT_EQ(readFile(written), "written through another window");
      EXPECT_EQ(savedContacts(dir / "home"), "1\n");
      EXPECT_EQ(countOf(log, "Refusing the calls of"), 0u) << log;
    } else {
      EXPECT_EQ(madeOf("home-loaded"), 0u) << log;
      EXPECT_FALSE(fs::exists(written));
      EXPECT_EQ(savedContacts(dir / "home"), "0\n");
      EXPECT_EQ(countOf(log, refusal), 1u) << log;
    }
  }
}

}  // namespace
}  // namespace portico::testing
