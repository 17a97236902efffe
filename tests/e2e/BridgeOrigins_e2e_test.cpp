// The real application on a network between the person and the allowed hosts: a page whose name
// the test resolves to an address of a network of its own, served in cleartext or over TLS of a
// test authority, calling the plug-ins that write to the person's home.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateNames.h"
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
    setenv("PORTICO_SHARED", (dir_ / "shared").c_str(), 1);
    // The pages go straight to their servers: no proxy of the machine's is in the way.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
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
    for (const char* report : {"file-ok", "file-refused", "contacts-ok", "contacts-refused"}) {
      made->route(std::string("/report/") + report, ScriptedResponse::ok(""));
    }
    return made;
  }

  // Starts the application, under the test's names and trust, with a copy of the shipped bundle
  // in `dir` whose start page is `startPage`, whose allow-list adds kName, and which sets
  // "AllowPluginsOnCleartextPages" when `cleartextPages`.
  void start(const fs::path& dir, const std::string& startPage, bool cleartextPages) {
    const fs::path bundle = dir / "bundle";
    fs::create_directories(dir / "home/Documents");
    writeFile(dir / "home/.portico-home", "");
    fs::copy(sourceDir() / "bundle", bundle, fs::copy_options::recursive);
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
    pid_ = startProgram(names_->wrap({program().string(), "--bundle", bundle.string(), "--home",
                                      (dir / "home").string()}),
                        dir / "portico.log");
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
  std::vector<std::unique_ptr<ScopedEnv>> env_;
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
    if (c.answered) {
      EXPECT_EQ(reports, (std::vector<std::string>{"contacts-ok", "file-ok"})) << log;
      EXPECT_EQ(readFile(written), "written by the page");
      EXPECT_EQ(savedContacts(dir / "home"), "1\n");
      EXPECT_EQ(countOf(log, "Refusing the calls of"), 0u) << log;
    } else {
      EXPECT_EQ(reports, (std::vector<std::string>{"contacts-refused", "file-refused"})) << log;
      EXPECT_FALSE(fs::exists(written));
      EXPECT_EQ(savedContacts(dir / "home"), "0\n");
      EXPECT_EQ(countOf(log, "Refusing the calls of " + pageURL +
                                 ": a page sent without TLS, which anyone on the network path can "
                                 "rewrite, has no bridge"),
                1u)
          << log;
    }
    EXPECT_EQ(countOf(log, "AllowPluginsOnCleartextPages is on"), c.cleartextPages ? 1u : 0u)
        << log;
  }
}

}  // namespace
}  // namespace portico::testing
