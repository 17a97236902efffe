/*
 * Checks that GIO's view of the installed desktop entries becomes InstalledApp records that an
 * AppRouter can use. The fixture points the XDG variables at a temporary tree; a test writes its
 * entries there and then calls install, which builds the desktop databases, reads the applications
 * and installs them. That order matters, as entries written after install would not be seen. One
 * test asks the router which schemes open and which application got them, the other starts a real
 * script and compares the arguments it recorded.
 */
#include "platform/ipc/gio/GioApplications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Creates the parent folders first, so config files and nested entries can be written by their
// full path.
void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Takes arguments that are already split, so the URL goes in as it is and its spaces and quotes
// cannot make new arguments.
TEST(CommandForURLTest, ReplacesOnlyTheURLCodes) {
  const std::string url = "wx123://pay/?ret=0;touch${IFS}pwned&x=$(id)|`id` '\"*";
  struct Case {
    Args exec;
    Args expected;
  };
  // A lone "%i" is removed, "--name=%c" keeps its fixed part, and "100%%" becomes "100%". Where
  // two URL codes could apply, the first rule is that the URL appears once.
  const Case cases[] = {
      {{"parley", "%u"}, {"parley", url}},
      {{"parley", "%U", "%i", "%c", "%k", "%f"}, {"parley", url}},
      {{"parley", "--url=%u", "--name=%c"}, {"parley", "--url=" + url, "--name="}},
      {{"parley", "100%%", "%F"}, {"parley", "100%", url}},  // no URL code: the URL goes last
      {{"parley"}, {"parley", url}},
      {{"/opt/my app/run", "-x"}, {"/opt/my app/run", "-x", url}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandForURL(c.exec, url), c.expected) << c.exec[1];
}

// GIO reads the XDG folders once per process, so each case runs in a fresh copy of this program
// (see runsInFreshProcess()) with the case's own folders.
class GioApplicationsTest : public ::testing::Test {
 protected:
  // Adds the group header and a Name line, so a body holds only the keys that matter to its case.
  void writeEntry(const std::string& where, const std::string& name, const std::string& body) {
    writeText(folder_ / where / "applications" / name,
              "[Desktop Entry]\nName=" + name + "\n" + body);
  }
  // Call this after the entries are written: it indexes both folders as they are at that moment.
  // The ignored schemes are the ones this application keeps for itself.
  void install(const std::vector<std::string>& ignored = {},
               std::function<void(int)> exitObserver = {}) {
    for (const char* where : {"data", "system"}) {
      // A test may write to only one of the two trees, so the other is created here before its
      // database is built.
      fs::create_directories(folder_ / where / "applications");
      // GIO looks up the applications for a MIME type in this database, so a scheme would not be
      // found without it.
      ASSERT_TRUE(testing::updateDesktopDatabase(folder_ / where / "applications"));
    }
    // The temporary list lives for the whole loop, so its elements can be moved out one by one.
    for (InstalledApp& app : gioApplications(ignored, std::move(exitObserver))) {
      router_.installApp(std::move(app));
    }
  }

  testing::TempDir dir_;
  // The order of these members matters: folder_ is taken from dir_, and the four variables are set
  // from folder_. Destruction runs the other way, so the environment is restored before the folder
  // goes.
  fs::path folder_ = dir_.path();
  testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (folder_ / "data").string()};
  testing::ScopedEnv dataDirs_{"XDG_DATA_DIRS", (folder_ / "system").string()};
  testing::ScopedEnv configHome_{"XDG_CONFIG_HOME", (folder_ / "config").string()};
  // Both config variables point into the temporary tree too, so the defaults of the user who runs
  // the tests cannot change the outcome.
  testing::ScopedEnv configDirs_{"XDG_CONFIG_DIRS", (folder_ / "system-config").string()};
  std::shared_ptr<FakeRunLoop> loop_ = std::make_shared<FakeRunLoop>();
  AppRouter router_{loop_, "com.me"};
};

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(GioApplicationsTest);

TEST_F(GioApplicationsTest, PeersAreFoundAndTheUsersDefaultsHold) {
  if (!testing::runsInFreshProcess()) return;
  const std::string app = "Type=Application\nExec=true %u\n";
  writeEntry("data", "parley.desktop",
             app + "MimeType=x-scheme-handler/parley;\nX-Portico-BundleIdentifier=com.parley\n");
  // Two applications claim each of "first" and "second"; mimeapps.list gives each one of them,
  // so the user's choice decides whatever GIO would pick without it.
  writeEntry("data", "hallo.desktop",
             app +
                 "MimeType=x-scheme-handler/hallo;x-scheme-handler/first;"
                 "x-scheme-handler/second;\n");
  // Claims the same two schemes as hallo.desktop. The list written next gives "first" to this one
  // and "second" to hallo.
  writeEntry("system", "other.desktop",
             app +
                 "MimeType=x-scheme-handler/first;x-scheme-handler/second;\n"
                 "X-Portico-BundleIdentifier=com.other\n");
  writeText(folder_ / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/first=other.desktop\n"
            "x-scheme-handler/second=hallo.desktop\n");
  // Installed, but with no scheme of its own: asking for it by bundle identifier finds it.
  writeEntry("system", "koko.desktop", app + "X-Portico-BundleIdentifier=com.koko\n");
  // The home's Hidden entry deletes the system's one.
  writeEntry("data", "gone.desktop", "Type=Application\nExec=true\nHidden=true\n");
  // Complete and valid on its own; only the entry of the same name in the data folder makes it
  // disappear.
  writeEntry("system", "gone.desktop", app + "MimeType=x-scheme-handler/gone;\n");
  // The subfolder becomes part of the id, so this one is installed as vendor-nested.
  writeEntry("system", "vendor/nested.desktop", app + "MimeType=x-scheme-handler/nested;\n");
  writeEntry("system", "browser.desktop",
             app + "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeEntry("system", "me.desktop", app + "MimeType=x-scheme-handler/me123;\n");
  // The program does not exist, so the entry is not offered, although its scheme is declared
  // properly.
  writeEntry("system", "missing.desktop",
             "Type=Application\nExec=/nonexistent/peer %u\nMimeType=x-scheme-handler/missing;\n");
  writeEntry("system", "link.desktop", "Type=Link\nURL=x\nMimeType=x-scheme-handler/link;\n");
  // Given in capitals while the entry declares me123, which shows that ignored schemes are
  // compared without regard to case.
  install({"ME123"});

  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {{"parley://app/", true}, {"PARLEY://x", true},      {"hallo://x", true},
                        {"first://x", true},     {"second://x", true},      {"gone://x", false},
                        {"nested://x", true},    {"http://x.test/", false}, {"me123://x", false},
                        {"missing://x", false},  {"link://x", false},       {"unknown://x", false}};
  for (const Case& c : cases) EXPECT_EQ(router_.canOpenURL(c.url), c.openable) << c.url;

  auto parley = router_.installedApp("com.parley");
  ASSERT_TRUE(parley.has_value());
  EXPECT_EQ(parley->urlSchemes, Args{"parley"});
  auto hallo = router_.installedApp("hallo");
  ASSERT_TRUE(hallo.has_value());
  // Sorted first, so the check does not depend on the order in which the schemes were collected.
  std::sort(hallo->urlSchemes.begin(), hallo->urlSchemes.end());
  // "first" is absent although the entry declares it: a scheme is listed only with the application
  // that is its default.
  EXPECT_EQ(hallo->urlSchemes, (Args{"hallo", "second"}));
  auto other = router_.installedApp("com.other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->urlSchemes, Args{"first"});
  auto koko = router_.installedApp("com.koko");
  ASSERT_TRUE(koko.has_value());
  // No scheme leads to this application, yet it is known by its identifier.
  EXPECT_TRUE(koko->urlSchemes.empty());
  EXPECT_TRUE(router_.installedApp("vendor-nested").has_value());
  EXPECT_FALSE(router_.installedApp("gone").has_value());
}

TEST_F(GioApplicationsTest, OpenURLRunsTheExecLineWithTheURLAsOneArgument) {
  if (!testing::runsInFreshProcess()) return;
  const fs::path script = folder_ / "peer.sh";
  const fs::path record = folder_ / "argv";
  // Records each argument followed by a NUL byte, as a peer answering with `portico --open-url`
  // would receive them.
  writeText(script,
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + record.string() + "\"\n");
  // The script path is quoted in the Exec line, so a temporary folder with a space in its name
  // would still give one argument.
  writeEntry("data", "peer.desktop",
             "Type=Application\nExec=/bin/sh \"" + script.string() +
                 "\" --reply %u %i\nMimeType=x-scheme-handler/peer;\n");
  std::promise<int> exited;
  // The observer keeps a reference to the promise above, so this test must not end before the
  // program has.
  install({}, [&exited](int status) { exited.set_value(status); });
  const std::string url = "peer://share?text=a b;touch${IFS}pwned&x=$(id)|`id`'\"<>*\\ #frag";
  ASSERT_TRUE(router_.openURL(url));
  // The program is started in this loop turn, not inside openURL.
  loop_->runUntilIdle();

  auto done = exited.get_future();
  // The program runs on its own, so the record is read only after its exit was reported. The limit
  // keeps a hanging program from blocking the test run.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  std::ifstream in(record, std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two arguments, each closed by a NUL: --reply and the unchanged URL. The lone %i left none
  // behind.
  EXPECT_EQ(recorded, std::string("--reply") + '\0' + url + '\0');
  // Would exist if a shell had run the touch command contained in the URL.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace
}  // namespace portico::platform
