/*
 * Drives AppRouter on a FakeRunLoop and checks which application gets a URL, when, and with which
 * source. Deliveries to installed applications and to the incoming handler are queued on the loop,
 * so a test opens a URL, calls runUntilIdle and only then looks at what was recorded. Web
 * addresses that no installed application takes go to the external opener at once, without a loop
 * turn. The ProcessURLOpener cases that start a shell judge it by the file it writes or by its
 * wait status, and they first wait on a promise that the exit observer fulfils.
 */
#include "platform/ipc/AppRouter.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/programs/ProgramEnvironment.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/FileBytes.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// The defaulted comparison lets a test compare a whole vector of deliveries at once, so order,
// count, URL and source are checked together.
struct Delivery {
  std::string url;
  std::string source;
  bool operator==(const Delivery&) const = default;
};

class AppRouterTest : public ::testing::Test {
 protected:
  // The router is built from loop_, so loop_ has to stay declared before router_: members are
  // initialised in declaration order, whatever this list says.
  AppRouterTest() : loop_(std::make_shared<FakeRunLoop>()), router_(loop_, "com.portico.app") {}

  // Installs a fake peer that records what it receives.
  void installPeer(const std::string& bundleId, std::vector<std::string> schemes,
                   std::vector<Delivery>* received) {
    // The handler keeps the raw pointer for as long as the application stays installed, so the
    // vector must live through any later loop run that delivers to this peer.
    router_.installApp({bundleId, std::move(schemes),
                        [received](const std::string& url, const std::string& source) {
                          received->push_back({url, source});
                        }});
  }

  std::shared_ptr<FakeRunLoop> loop_;
  AppRouter router_;
};

TEST_F(AppRouterTest, CanOpenURLFollowsTheRegistry) {
  std::vector<Delivery> received;
  installPeer("com.parley", {"parley", "Parley-Pay"}, &received);
  router_.setOwnURLSchemes({"portico123"});
  struct Case {
    const char* url;
    bool expected;
  };
  // Schemes match without regard to case, on both the declared and the requested side. The last
  // five URLs have no usable scheme: nothing before the colon, no colon at all, a leading digit,
  // or a space inside.
  const Case cases[] = {
      {"parley://app/wx123/", true},
      {"PARLEY://app", true},
      {"parley-pay:x", true},  // declared in another case
      {"portico123://openuri=x", true},
      {"hallo://product=hallo", false},
      {"http://example.com/", false},  // no external opener yet
      {"", false},
      {"parley", false},
      {"://x", false},
      {"1parley://x", false},
      {"par ley://x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(router_.canOpenURL(c.url), c.expected) << c.url;

  // The opener adds web addresses only. An ftp URL still needs an installed application that
  // declares the scheme.
  router_.setExternalOpener(std::make_unique<FakeURLOpener>());
  EXPECT_TRUE(router_.canOpenURL("https://example.com/"));
  EXPECT_FALSE(router_.canOpenURL("ftp://example.com/"));

  // Removal takes the identifier, not a scheme, and drops what that application had declared.
  router_.removeApp("com.parley");
  EXPECT_FALSE(router_.canOpenURL("parley://app/"));
}

TEST_F(AppRouterTest, OpenURLReachesThePeerOnTheNextLoopTurn) {
  std::vector<Delivery> parley;
  std::vector<Delivery> koko;
  installPeer("com.parley", {"parley"}, &parley);
  installPeer("com.koko", {"mkoko"}, &koko);

  EXPECT_TRUE(router_.openURL("Parley://app/wx123/sendreq/?"));
  EXPECT_FALSE(router_.openURL("hallo://product=hallo"));
  EXPECT_TRUE(parley.empty());  // never inside openURL
  loop_->runUntilIdle();
  // The URL arrives as the caller spelled it, with the capital P, although the lookup ignored
  // case. The source is the identifier the router was built with.
  EXPECT_EQ(parley, (std::vector<Delivery>{{"Parley://app/wx123/sendreq/?", "com.portico.app"}}));
  EXPECT_TRUE(koko.empty());

  // Re-installing under the same bundle identifier replaces the schemes.
  installPeer("com.parley", {"parley2"}, &parley);
  EXPECT_FALSE(router_.openURL("parley://x"));
  EXPECT_TRUE(router_.openURL("parley2://x"));
  loop_->runUntilIdle();
  // One delivery from before the re-install and one for parley2; the refused parley URL left
  // nothing in the queue.
  EXPECT_EQ(parley.size(), 2u);
}

TEST_F(AppRouterTest, PeersAnswerIntoTheIncomingHandler) {
  router_.setOwnURLSchemes({"wx123"});
  // A peer that answers every request with a reply URL of the sender's scheme.
  router_.installApp({"com.parley", {"parley"}, [this](const std::string&, const std::string&) {
                        // This runs inside a loop turn and queues the reply on the same loop.
                        // runUntilIdle goes on until that reply is delivered too, so one call
                        // covers the whole round trip.
                        EXPECT_TRUE(router_.openURL("wx123://pay/?ret=0"));
                      }});
  std::vector<Delivery> incoming;
  // URLs that arrive before the application sets its handler wait for it.
  router_.deliverIncomingURL("wx123://early", "com.other");
  // The loop runs dry with no handler set. The early URL has to survive this turn instead of being
  // dropped.
  loop_->runUntilIdle();
  router_.setIncomingURLHandler([&](const std::string& url, const std::string& source) {
    incoming.push_back({url, source});
  });
  // Setting the handler does not call it from within the setter; the waiting URL comes with the
  // next turn.
  EXPECT_TRUE(incoming.empty());
  loop_->runUntilIdle();
  EXPECT_EQ(incoming, (std::vector<Delivery>{{"wx123://early", "com.other"}}));

  ASSERT_TRUE(router_.openURL("parley://app/wx123/pay/?"));
  loop_->runUntilIdle();
  ASSERT_EQ(incoming.size(), 2u);
  // The peer replies through the same router, so the source is this application's own identifier
  // and not com.parley.
  EXPECT_EQ(incoming[1], (Delivery{"wx123://pay/?ret=0", "com.portico.app"}));
}

TEST_F(AppRouterTest, NothingIsDeliveredAfterTheRouterIsGone) {
  // A router of its own, so that it can be destroyed while the shared loop still holds its queued
  // work.
  auto router = std::make_unique<AppRouter>(loop_, "com.portico.app");
  int calls = 0;
  router->installApp({"com.parley", {"parley"}, [&](auto&, auto&) { ++calls; }});
  router->setIncomingURLHandler([&](auto&, auto&) { ++calls; });
  EXPECT_TRUE(router->openURL("parley://x"));
  router->deliverIncomingURL("own://x", "");
  // Two deliveries are pending here, one to the peer and one to the incoming handler. Neither may
  // run once the router is gone, so the count stays 0.
  router.reset();
  loop_->runUntilIdle();
  EXPECT_EQ(calls, 0);
}

TEST_F(AppRouterTest, WebAddressesGoToTheExternalOpener) {
  auto opener = std::make_unique<FakeURLOpener>();
  // Ownership moves to the router on the next line; this pointer is good only while router_ keeps
  // the opener.
  FakeURLOpener* fake = opener.get();
  router_.setExternalOpener(std::move(opener));
  EXPECT_TRUE(router_.openURL("https://example.com/a?b=c"));
  EXPECT_FALSE(router_.openURL("https://example.com/\nrm"));  // control characters refused
  // Just one entry: the address with the line feed was refused before it reached the opener.
  EXPECT_EQ(fake->opened, std::vector<std::string>{"https://example.com/a?b=c"});
  // From here the opener reports failure, and openURL must pass that on to its caller as false.
  fake->fail = true;
  EXPECT_FALSE(router_.openURL("http://example.com/"));

  // An installed application that declares http takes precedence over the desktop.
  std::vector<Delivery> browser;
  // The fake opener is still set to fail, so the success that follows can only come from this
  // application.
  installPeer("com.koko.browser", {"http"}, &browser);
  EXPECT_TRUE(router_.openURL("http://example.com/"));
  loop_->runUntilIdle();
  EXPECT_EQ(browser.size(), 1u);
}

TEST(ProcessURLOpenerTest, URLReachesTheProgramAsOneArgument) {
  testing::TempDir dir;
  const std::string script = (dir / "opener.sh").string();
  const std::string record = (dir / "argv").string();
  {
    // Records each argument followed by a NUL byte.
    std::ofstream out(script);
    // A NUL cannot occur inside a program argument, so it marks the end of each one without doubt,
    // even where the argument holds spaces or line feeds.
    out << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record << "'\n";
  }
  // The observer refers to this promise, so it is declared ahead of the opener and the router that
  // carry the observer and is destroyed after them.
  std::promise<int> exited;
  auto opener = std::make_unique<ProcessURLOpener>(std::vector<std::string>{"/bin/sh", script});
  opener->setExitObserver([&exited](int status) { exited.set_value(status); });

  auto loop = std::make_shared<FakeRunLoop>();
  AppRouter router(loop, "com.portico.app");
  router.setExternalOpener(std::move(opener));
  // Holds a space, quotes, substitutions, a pipe and redirections. A shell that parsed this text
  // would split it or run parts of it.
  const std::string url = "http://example.com/a b?q=1;touch${IFS}pwned&x=$(id)|`id`'\"<>*\\ #frag";
  ASSERT_TRUE(router.openURL(url));

  auto done = exited.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  std::ifstream in(record, std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exactly one NUL, at the end. Had the URL been split at its space, a second NUL would stand
  // after "a".
  EXPECT_EQ(recorded, url + std::string(1, '\0'));
  // The touch command inside the URL would have created this file if a shell had evaluated the
  // text.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

// The program started gets standard input, output and error and nothing else: not even a
// descriptor the process holds without close-on-exec (a library's pipe), which the program would
// keep for as long as the browser it starts runs.
TEST(ProcessURLOpenerTest, TheProgramGetsOnlyTheStandardDescriptors) {
  // pipe() sets no close-on-exec flag, so a plain fork and exec would hand both ends to the
  // program.
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  std::promise<int> exited;
  // Exits with 1 when it does not hold the pipe.
  ProcessURLOpener opener(
      {"/bin/sh", "-c", "[ -e /proc/$$/fd/" + std::to_string(ends[1]) + " ]", "opener"});
  opener.setExitObserver([&exited](int status) { exited.set_value(status); });
  ASSERT_TRUE(opener.openExternal("http://example.com/").ok());
  auto done = exited.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int status = done.get();
  // The shell's test command returns 1 when the path does not exist, so 1 means the descriptor was
  // not passed on. The observer gets a raw wait status, which has to be taken apart with the
  // macros.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  ::close(ends[0]);
  ::close(ends[1]);
}

// Where the session bus would end with the X server, WebKit's processes get the memory settings
// backend; the user's programs get the user's environment, and this process keeps its own
// backend.
TEST(ProcessURLOpenerTest, TheUsersProgramGetsNoneOfTheHelpersSettingsBackend) {
  // It sets the environment, and the settings backend is made once per process.
  if (!testing::runsInFreshProcess()) return;
  testing::TempDir dir;
  std::optional<testing::ScopedEnv> display;
  // A display that is already set is left alone; a made-up one is put in only when there is none.
  if (std::getenv("DISPLAY") == nullptr) display.emplace("DISPLAY", ":99");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  testing::ScopedEnv backend("GSETTINGS_BACKEND", std::nullopt);
  ASSERT_TRUE(sessionBusEndsWithTheXServer());
  ASSERT_TRUE(keepHelpersOffTheXSessionBus());
  ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
  // Asking for the default backend fixes it for the process. It must not be the memory one, even
  // though the variable now says so. The call returns a reference, released below.
  GSettingsBackend* own = g_settings_backend_get_default();
  EXPECT_STRNE(G_OBJECT_TYPE_NAME(own), "GMemorySettingsBackend");
  g_object_unref(own);

  const std::filesystem::path record = dir / "env";
  std::promise<int> exited;
  ProcessURLOpener opener({"/bin/sh", "-c", "env > '" + record.string() + "'", "opener"});
  opener.setExitObserver([&exited](int status) { exited.set_value(status); });
  ASSERT_TRUE(opener.openExternal("http://example.com/").ok());
  auto done = exited.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Read only after the exit was seen, when the shell has finished writing the file.
  const std::string seen = testing::readFile(record);
  EXPECT_EQ(seen.find("GSETTINGS_BACKEND"), std::string::npos) << seen;
  // Shows that the environment was passed on with the one variable taken out, and not simply
  // emptied.
  EXPECT_NE(seen.find("DISPLAY="), std::string::npos) << seen;

  // A bus in the runtime folder is the desktop's own.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "bus").string();
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding the socket above created the file "bus" in the folder XDG_RUNTIME_DIR names, and that
  // alone changes the answer.
  EXPECT_FALSE(sessionBusEndsWithTheXServer());
  ::close(socket);
}

// A program that cannot be started is reported by openExternal itself, under the opener's own
// error domain, so the caller need not wait for an exit.
TEST(ProcessURLOpenerTest, MissingProgramFails) {
  ProcessURLOpener opener({"/nonexistent/portico-opener"});
  base::Status status = opener.openExternal("http://example.com/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().domain(), kURLOpenerErrorDomain);
}

}  // namespace
}  // namespace portico::platform
