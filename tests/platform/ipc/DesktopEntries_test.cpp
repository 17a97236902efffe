/*
 * Checks the path from the text of a .desktop file to a running program. The first tests take the
 * steps one at a time: parsing the group, splitting the Exec line, putting the URL into the
 * arguments and finding the folders to search. The fixture then writes an XDG tree, turns it into
 * InstalledApp records with desktopApplications and installs them in an AppRouter, whose answers
 * show which entries counted. The last test opens a URL, runs the loop and compares the arguments
 * that a real shell script recorded.
 */
#include "platform/ipc/linux/DesktopEntries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Creates the parent folders first, so a test can name a nested path directly. Binary mode keeps
// the bytes as given.
void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(DesktopEntryTest, ParsesTheDesktopEntryGroup) {
  auto entry = parseDesktopEntry(
      "# a comment\n"
      "[Desktop Entry]\n"
      "Type = Application\n"
      "Name=Parley\n"
      "Name[de]=Parley DE\n"
      "Exec=\"/opt/par ley/bin/parley\" --open\\s\"a \\\\\\\\ \\\"q\\\"\" %U\n"
      "Exec=ignored %u\n"
      "MimeType=text/plain;x-scheme-handler/Parley;x-scheme-handler/wx123;"
      "x-scheme-handler/bad scheme;x-scheme-handler/;\n"
      "X-Portico-BundleIdentifier=com.parley.app\n"
      "\n"
      "[Desktop Action New]\n"
      "Exec=other\n"
      "Hidden=true\n");
  ASSERT_OK(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->exec, (Args{"/opt/par ley/bin/parley", "--open", "a \\ \"q\"", "%U"}));
  // Only x-scheme-handler types count, lowercased, so Parley becomes parley. The name with a space
  // and the empty name are dropped without failing the entry.
  EXPECT_EQ(entry->urlSchemes, (Args{"parley", "wx123"}));
  EXPECT_EQ(entry->bundleIdentifier, "com.parley.app");
  EXPECT_FALSE(entry->hidden);  // Hidden belongs to another group there
}

TEST(DesktopEntryTest, RefusesMalformedText) {
  // In turn: no group at all, a key ahead of any group, a line without "=", a group header that is
  // not closed, and an Exec value with an open quote. One bad line fails the entire entry.
  for (const char* text :
       {"", "Type=Application\n", "[Desktop Entry]\nnot a key value\n",
        "[Desktop Entry\nType=Application\n", "[Desktop Entry]\nExec=\"unterminated %u\n"}) {
    auto entry = parseDesktopEntry(text);
    ASSERT_FALSE(entry.ok()) << text;
    EXPECT_EQ(entry.error().domain(), kDesktopEntryErrorDomain);
  }
}

TEST(DesktopEntryTest, CommandForURLReplacesOnlyTheURLCodes) {
  const std::string url = "wx123://pay/?ret=0;touch${IFS}pwned&x=$(id)|`id` '\"*";
  struct Case {
    const char* exec;
    Args expected;
  };
  // A code that stands alone and is not for the URL disappears with its argument, while one inside
  // an argument leaves the rest: "--name=%c" becomes "--name=". "%%" gives a single percent sign.
  const Case cases[] = {
      {"parley %u", {"parley", url}},
      {"parley %U %i %c %k %f", {"parley", url}},
      {"parley --url=%u --name=%c", {"parley", "--url=" + url, "--name="}},
      {"parley 100%% %F", {"parley", "100%", url}},  // no URL code: the URL goes last
      {"parley", {"parley", url}},
      {"\"/opt/my app/run\" -x", {"/opt/my app/run", "-x", url}},
  };
  for (const Case& c : cases) {
    // The line is split before the URL is put in. Done the other way round, the spaces and quotes
    // of the URL would be split as well.
    auto exec = splitExecLine(c.exec);
    ASSERT_OK(exec);
    EXPECT_EQ(commandForURL(*exec, url), c.expected) << c.exec;
  }
}

TEST(DesktopEntryTest, ApplicationDirectoriesFollowTheBaseDirectoryRules) {
  struct Case {
    const char* dataHome;
    const char* dataDirs;
    std::vector<fs::path> expected;
  };
  // The home folder comes first, so it takes precedence. Empty variables fall back to the standard
  // folders, and relative paths are ignored: in the last case "relative" gives way to the default
  // below /home/u, and of "rel:/a::" only /a remains.
  const Case cases[] = {
      {"/h/data", "/a:/b/", {"/h/data/applications", "/a/applications", "/b/applications"}},
      {"",
       "",
       {"/home/u/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"relative", "rel:/a::", {"/home/u/.local/share/applications", "/a/applications"}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> got = applicationDirectories(c.dataHome, c.dataDirs, "/home/u");
    // Stops here on a length mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(got.size(), c.expected.size()) << c.dataHome << " " << c.dataDirs;
    for (size_t i = 0; i < got.size(); ++i) {
      // Normalised on both sides, so the trailing slash of "/b/" makes no difference.
      EXPECT_EQ(got[i].lexically_normal(), c.expected[i].lexically_normal());
    }
  }
}

class DesktopApplicationsTest : public ::testing::Test {
 protected:
  DesktopApplicationsTest() : loop_(std::make_shared<FakeRunLoop>()), router_(loop_, "com.me") {}

  void writeEntry(const fs::path& dir, const std::string& name, const std::string& body) {
    writeText(dir / "applications" / name, "[Desktop Entry]\n" + body);
  }

  testing::TempDir dir_;
  // home_ and system_ are computed from dir_, and router_ takes loop_, so the declaration order of
  // these members matters.
  fs::path home_ = dir_ / "home";
  fs::path system_ = dir_ / "system";
  std::shared_ptr<FakeRunLoop> loop_;
  AppRouter router_;
};

TEST_F(DesktopApplicationsTest, AnXdgTreeMakesSchemesOpenable) {
  const std::string app = "Type=Application\nExec=true %u\n";
  writeEntry(home_, "parley.desktop",
             app + "MimeType=x-scheme-handler/parley;\nX-Portico-BundleIdentifier=com.parley\n");
  // Hidden by the entry with the same id in the home folder.
  writeEntry(system_, "parley.desktop", app + "MimeType=x-scheme-handler/oldparley;\n");
  writeEntry(system_, "hallo.desktop", app + "MimeType=x-scheme-handler/hallo;\n");
  // Needs neither Type nor Exec: an entry with this id in an earlier folder is enough to hide the
  // system's entry of the same name.
  writeEntry(home_, "deleted.desktop", "Hidden=true\n");
  writeEntry(system_, "deleted.desktop", app + "MimeType=x-scheme-handler/deleted;\n");
  // An entry in a subfolder gets an id with the path separator turned into a dash, here
  // vendor-koko, which is looked up at the end.
  writeEntry(system_, "vendor/koko.desktop", app + "MimeType=x-scheme-handler/koko;\n");
  // Web schemes declared by a desktop entry are not taken over. No external opener is set in this
  // test, so http stays unopenable.
  writeEntry(system_, "browser.desktop",
             app + "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  // This application's own scheme, passed below as one to ignore; otherwise it would find itself
  // as a peer.
  writeEntry(system_, "me.desktop", app + "MimeType=x-scheme-handler/me123;\n");
  writeEntry(system_, "link.desktop", "Type=Link\nExec=true\nMimeType=x-scheme-handler/link;\n");
  writeEntry(system_, "noexec.desktop", "Type=Application\nMimeType=x-scheme-handler/noexec;\n");
  writeEntry(system_, "broken.desktop",
             "Type=Application\nExec=\"x\nMimeType=x-scheme-handler/broken;\n");
  // Claims the bundle identifier that parley.desktop in the home folder already holds. The earlier
  // folder wins, and this entry is left out together with its scheme.
  writeEntry(system_, "twin.desktop",
             app + "MimeType=x-scheme-handler/twin;\nX-Portico-BundleIdentifier=com.parley\n");
  // A valid entry body under a name without the .desktop suffix, which is therefore not read.
  writeText(system_ / "applications/notes.txt", app + "MimeType=x-scheme-handler/notes;\n");

  for (InstalledApp& installed :
       desktopApplications({home_ / "applications", system_ / "applications"}, {"me123"})) {
    router_.installApp(std::move(installed));
  }
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"parley://app/", true}, {"oldparley://x", false}, {"hallo://x", true},
      {"deleted://x", false},  {"koko://x", true},       {"http://example.com/", false},
      {"me123://x", false},    {"link://x", false},      {"noexec://x", false},
      {"broken://x", false},   {"twin://x", false},      {"notes://x", false}};
  for (const Case& c : cases) EXPECT_EQ(router_.canOpenURL(c.url), c.openable) << c.url;

  auto parley = router_.installedApp("com.parley");
  ASSERT_TRUE(parley.has_value());
  // Neither oldparley nor twin was merged into the application that won.
  EXPECT_EQ(parley->urlSchemes, Args{"parley"});
  // Without X-Portico-BundleIdentifier, the desktop file id without its suffix serves as the
  // identifier.
  EXPECT_TRUE(router_.installedApp("hallo").has_value());
  EXPECT_TRUE(router_.installedApp("vendor-koko").has_value());
  EXPECT_FALSE(router_.installedApp("twin").has_value());
}

TEST_F(DesktopApplicationsTest, OpenURLRunsTheExecLineWithTheURLAsOneArgument) {
  const fs::path script = dir_ / "peer.sh";
  const fs::path record = dir_ / "argv";
  // Records each argument followed by a NUL byte, as a peer answering with `portico --open-url`
  // would receive them.
  writeText(script,
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" + record.string() + "\"\n");
  // %i stands alone and is no URL code, so it must vanish; the script should see two arguments,
  // --reply and the URL.
  writeEntry(home_, "peer.desktop",
             "Type=Application\nExec=/bin/sh " + script.string() +
                 " --reply %u %i\nMimeType=x-scheme-handler/peer;\n");
  // The exit observer refers to this promise, which must last until the started program has ended.
  std::promise<int> exited;
  for (InstalledApp& installed : desktopApplications(
           {home_ / "applications"}, {}, [&exited](int status) { exited.set_value(status); })) {
    router_.installApp(std::move(installed));
  }
  const std::string url = "peer://share?text=a b;touch${IFS}pwned&x=$(id)|`id`'\"<>*\\ #frag";
  ASSERT_TRUE(router_.openURL(url));
  // openURL only queues the delivery. The program starts during this run of the loop.
  loop_->runUntilIdle();

  auto done = exited.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  std::ifstream in(record, std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The NULs are appended as characters, because a string literal would end at the first one.
  EXPECT_EQ(recorded, std::string("--reply") + '\0' + url + '\0');
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace
}  // namespace portico::platform
