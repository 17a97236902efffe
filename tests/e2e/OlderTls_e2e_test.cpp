// The real application against servers that speak nothing newer than TLS 1.0 or 1.1: its pages
// (WebKit's network process, in its sandbox) and its HTTP utility (curl) refuse them as they
// refuse any server they cannot trust, even where the system's own policy would still take them.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateNames.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PermissiveOpenSslPolicy.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::testing {
namespace {

using TlsVersion = LoopbackHttpServer::TlsVersion;

class OlderTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    std::string why;
    if (!PrivateNames::available(why)) GTEST_SKIP() << why;
    env_.push_back(std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string()));
    // Only the servers of the test are reached, directly, and GnuTLS's priority is the
    // application's choice.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "G_TLS_GNUTLS_PRIORITY"}) {
      env_.push_back(std::make_unique<ScopedChildEnv>(name, std::nullopt));
    }
  }

  void TearDown() override { stop(); }

  // Starts the application on `bundle` with a home in `run`, where the test authority is trusted.
  void start(const std::filesystem::path& run, const std::filesystem::path& bundle,
             const std::filesystem::path& home) {
    names_ = std::make_unique<PrivateNames>(run, certificate_.caFile());
    log_ = run / "portico.log";
    pid_ = startProgram(
        names_->wrap({program().string(), "--bundle", bundle.string(), "--home", home.string()}),
        log_);
    ASSERT_GT(pid_, 0);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
    pid_ = -1;
  }

  bool logged(const std::string& text) const {
    return readFile(log_).find(text) != std::string::npos;
  }

  TempDir dir_;
  TlsTestCertificate certificate_{dir_.path()};
  std::vector<std::unique_ptr<ScopedChildEnv>> env_;
  std::shared_ptr<platform::RunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
  std::unique_ptr<PrivateNames> names_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// A start page on a server older than TLS 1.2 fails as a TLS failure, before any request is
// sent; the same page on a TLS 1.2 server loads.
TEST_F(OlderTlsTest, AStartPageOnAServerOlderThanTls12IsRefused) {
  const struct {
    TlsVersion newest;
    const char* name;
    bool loads;
  } cases[] = {{TlsVersion::kTls1_0, "tls10", false},
               {TlsVersion::kTls1_1, "tls11", false},
               {TlsVersion::kTls1_2, "tls12", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(
        {certificate_.certificateFile(), certificate_.privateKeyFile(), c.newest});
    server.route("/start", ScriptedResponse::ok("<html><body>start</body></html>", "text/html"));
    const std::filesystem::path run = dir_ / c.name;
    std::filesystem::create_directories(run / "home");
    std::filesystem::copy(sourceDir() / "bundle", run / "bundle",
                          std::filesystem::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(setStartPage(run / "bundle", server.url("/start")));
    ASSERT_NO_FATAL_FAILURE(start(run, run / "bundle", run / "home"));

    const std::string failed = "Failed to load webpage with error: ";
    ASSERT_TRUE(pollUntil(
        *loop_, [&] { return server.requestCount() > 0 || logged(failed); },
        std::chrono::seconds(120)))
        << readFile(log_);
    if (c.loads) {
      EXPECT_EQ(server.requests().at(0).target, "/start");
    } else {
      EXPECT_TRUE(logged(failed +
                         "An SSL error has occurred and a secure connection to the server cannot "
                         "be made. (host: localhost)"))
          << readFile(log_);
      EXPECT_EQ(server.requestCount(), 0u);
    }
    stop();
  }
}

// The HTTP utility refuses a server older than TLS 1.2, even under a system policy that permits
// it, with the answer it gives a server it cannot trust; a TLS 1.2 server answers.
TEST_F(OlderTlsTest, TheHttpUtilityRefusesAServerOlderThanTls12) {
  PermissiveOpenSslPolicy permissive(dir_.path());
  env_.push_back(std::make_unique<ScopedChildEnv>("OPENSSL_CONF", permissive.file().string()));
  LoopbackHttpServer tls10(
      {certificate_.certificateFile(), certificate_.privateKeyFile(), TlsVersion::kTls1_0});
  LoopbackHttpServer tls11(
      {certificate_.certificateFile(), certificate_.privateKeyFile(), TlsVersion::kTls1_1});
  LoopbackHttpServer tls12(
      {certificate_.certificateFile(), certificate_.privateKeyFile(), TlsVersion::kTls1_2});
  const std::filesystem::path stranger = dir_ / "stranger";
  std::filesystem::create_directories(stranger);
  TlsTestCertificate untrusted(stranger);
  LoopbackHttpServer unknown({untrusted.certificateFile(), untrusted.privateKeyFile()});
  for (LoopbackHttpServer* server : {&tls10, &tls11, &tls12, &unknown}) {
    server->route("/answer", ScriptedResponse::ok("spoken"));
  }

  std::ostringstream script;
  script << "function ask(name, url, next) {\n"
            "  Portico.exec('com.portico.httptransfer', 'get', [], {url: url},\n"
            "    function (body) { keep(name + ' answered ' + body); next(); },\n"
            "    function (e) { keep(name + ' failed ' + JSON.stringify(e)); next(); });\n"
            "}\n"
         << "ask('tls10', '" << tls10.url("/answer") << "', function () {\n"
         << "  ask('tls11', '" << tls11.url("/answer") << "', function () {\n"
         << "    ask('unknown', '" << unknown.url("/answer") << "', function () {\n"
         << "      ask('tls12', '" << tls12.url("/answer") << "', function () {});\n"
         << "    });\n  });\n});\n";
  const std::filesystem::path run = dir_ / "utility";
  const KeepingPage page = writeKeepingPage(run, script.str());
  ASSERT_NO_FATAL_FAILURE(start(run, page.bundle, page.home));
  ASSERT_TRUE(pollUntil(
      *loop_, [&] { return readFile(page.seen).find("tls12 ") != std::string::npos; },
      std::chrono::seconds(120)))
      << readFile(page.seen) << readFile(log_);

  std::istringstream lines(readFile(page.seen));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 4u) << readFile(page.seen);
  const std::string untrustedAnswer = seen[2].substr(std::string("unknown failed ").size());
  ASSERT_EQ(seen[2].rfind("unknown failed ", 0), 0u) << seen[2];
  EXPECT_EQ(seen[0], "tls10 failed " + untrustedAnswer);
  EXPECT_EQ(seen[1], "tls11 failed " + untrustedAnswer);
  EXPECT_EQ(seen[3], "tls12 answered spoken");
  EXPECT_EQ(tls10.requestCount(), 0u);
  EXPECT_EQ(tls11.requestCount(), 0u);
}

}  // namespace
}  // namespace portico::testing
