// The real application with the messaging applications and the operator's platform beside it:
// Hallo and Koko are installed as desktop entries (a peer program that answers as they do,
// through `portico --open-url`), the operator's platform stands on loopback. A page shares a text
// to Hallo and a link to Koko and logs in with the operator account; every answer comes back to
// the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/FakeKokoApp.h"
#include "tests/support/LoopbackOperatorPlatform.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

class PeerAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    const char* peer = std::getenv("PORTICO_PEER_PROGRAM");
    if (peer == nullptr || *peer == '\0') GTEST_SKIP() << "no peer program";
    peer_ = peer;
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    // The desktop's installed applications: the ones this test writes come first (the system's
    // data folders stay, the engine finds its own data there).
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    setChildEnv("XDG_DATA_DIRS", (dir_ / "data").string() + ":" +
                                     (dirs && *dirs ? std::string(dirs)
                                                    : std::string("/usr/local/share:/usr/share")));
    loop_ = platform::GlibRunLoop::createForMainThread();
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path bundle() const { return dir_ / "bundle"; }
  fs::path seenPath() const {
    return fs::weakly_canonical(dir_.path()) / "home/Documents/seen.txt";
  }

  // A desktop entry for the peer playing `role`, handling `schemes`.
  void installPeer(const std::string& role, const std::vector<std::string>& schemes) {
    std::string mime;
    for (const std::string& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
    writeFile(dir_ / "data/applications" / (role + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + role + "\nExec=\"" + peer_ +
                  "\" --role " + role + " --portico \"" + program().string() + "\" --bundle \"" +
                  bundle().string() + "\" --home \"" + home().string() + "\" --log \"" +
                  (dir_ / "peers.txt").string() + "\" %u\nMimeType=" + mime +
                  "\nX-Portico-BundleIdentifier=com.peer." + role + "\n");
    ASSERT_TRUE(updateDesktopDatabase(dir_ / "data/applications"));
  }

  // The checkout's bundle with the account platform at `operatorPlatform` and a page that shares
  // to Hallo, then to Koko, then logs in with the operator account, keeping every answer in the
  // home's Documents/"seen.txt" (through the file plug-in).
  void writeBundle(const LoopbackOperatorPlatform& operatorPlatform) {
    fs::copy(sourceDir() / "bundle", bundle(), fs::copy_options::recursive);
    fs::create_directories(home() / "Documents");
    writeFile(home() / ".portico-home", "");
    std::string info = readFile(bundle() / "Info.plist");
    auto replace = [&](const std::string& from, const std::string& to) {
      size_t at = info.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      info.replace(at, from.size(), to);
    };
    replace("http://passport.operator.invalid/api/", operatorPlatform.apiURL());
    replace("https://passport.operator.invalid", operatorPlatform.webURL());
    replace("http://points.operator.invalid/api/", operatorPlatform.pointsURL());
    writeFile(bundle() / "Info.plist", info);
    writeFile(bundle() / "www/index.html", R"(<html><head><script src="portico.js"></script>
</head><body><script>
var seen = [];
function keep(line) {
  seen.push(line);
  Portico.exec('com.portico.file', 'write', [')" +
                                               seenPath().string() +
                                               R"(', seen.join('\n') + '\n', 0], {});
}
function text(r) { return typeof r === 'string' ? r : JSON.stringify(r); }
function step(service, action, options, label, next) {
  Portico.exec(service, action, [], options,
               function (r) { keep(label + ' ok ' + text(r)); if (next) next(); },
               function (e) { keep(label + ' error ' + text(e)); if (next) next(); });
}
window.addEventListener('load', function () {
  setTimeout(function () {
    step('com.portico.hallosharing', 'sendTxt', {text: 'hi hallo'}, 'hallo', function () {
      step('com.portico.kokosharing', 'sendURLToKoko',
           {title: 'News', content: 'Read', url: 'http://127.0.0.1/news'}, 'koko', function () {
        step('com.portico.lumoopaccount', 'doOpAccountRegister', {}, 'login', null);
      });
    });
  }, 300);
});
</script></body></html>)");
  }

  bool waitUntil(const std::function<bool()>& predicate,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
    return pollUntil(*loop_, predicate, limit, std::chrono::milliseconds(100));
  }

  TempDir dir_;
  std::string peer_;
  std::shared_ptr<platform::RunLoop> loop_;
};

TEST_F(PeerAppsTest, SharesAndTheOperatorLoginComeBackToThePage) {
  LoopbackOperatorPlatform operatorPlatform("1000012345", "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e");
  operatorPlatform.setAutoLogin(true);
  writeBundle(operatorPlatform);
  installPeer("hallo", {"hallo", "halloopenapi", "hallooauth", "hallofav"});
  installPeer("koko", FakeKokoApp::allSchemes());
  pid_t app =
      startPortico({"--bundle", bundle().string(), "--home", home().string()}, dir_ / "app.txt");
  ASSERT_GT(app, 0);
  auto lines = [&] { return readFile(seenPath()); };
  bool done = waitUntil([&] { return lines().find("login ") != std::string::npos; });
  // Each peer writes how its hand-over ended once it has (after the page may have heard it).
  if (done) {
    (void)waitUntil([&] {
      const std::string peers = readFile(dir_ / "peers.txt");
      return peers.find("hallo handed over") != std::string::npos &&
             peers.find("koko handed over") != std::string::npos;
    });
  }
  kill(app, SIGTERM);
  waitFor(app);
  std::string seen = lines();
  std::string context = "\nseen:\n" + seen + "\npeers:\n" + readFile(dir_ / "peers.txt") +
                        "\napp:\n" + readFile(dir_ / "app.txt");
  ASSERT_TRUE(done) << context;
  // Hallo decoded the text off the pasteboard and its answer reached the text share's callback.
  std::string peers = readFile(dir_ / "peers.txt");
  EXPECT_NE(peers.find("hallo text hi hallo"), std::string::npos) << context;
  EXPECT_NE(seen.find("hallo ok"), std::string::npos) << context;
  // Koko decoded the link and its answer reached the link share's callback.
  EXPECT_NE(peers.find("koko"), std::string::npos) << context;
  EXPECT_NE(peers.find("title News"), std::string::npos) << context;
  EXPECT_NE(seen.find("koko ok"), std::string::npos) << context;
  // Each peer's hand-over of its answer to the running application ended well (no leak report).
  for (const char* role : {"hallo", "koko"}) {
    EXPECT_NE(peers.find(std::string(role) + " handed over, exit status 0\n"), std::string::npos)
        << context;
  }
  // The operator login answered with the LoginReply of the platform's record and profile.
  EXPECT_NE(seen.find("login ok"), std::string::npos) << context;
  EXPECT_NE(seen.find("\"access_token\": \"AT-1\""), std::string::npos) << context;
  EXPECT_NE(seen.find("\"nickname\": \"Lumo\""), std::string::npos) << context;
  EXPECT_TRUE(operatorPlatform.calls("/api/clientSuit/wapLogin4third.do").at(0).signatureValid);
}

}  // namespace
}  // namespace portico::testing
