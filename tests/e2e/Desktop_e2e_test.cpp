// Portico installed as a desktop application: URLs the desktop opens in it (`gio open`) reach the
// running instance's page through the installed desktop entry, its window is the entry's, and
// WebKit keeps all of its data in the application's home.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/XWindows.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    const char* build = std::getenv("PORTICO_BUILD_DIR");
    if (build == nullptr || *build == '\0') GTEST_SKIP() << "no build folder to install from";
    build_ = build;
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    loop_ = platform::GlibRunLoop::createForMainThread();
  }

  // The page of a bundle that keeps, a line each, in the home's Documents/"seen.txt" (through
  // the file plug-in) "loaded" and then every URL its handleOpenURL receives.
  std::string recordingPage() const {
    return "<html><head><script src=\"portico.js\"></script></head><body><script>\n"
           "var seen = ['loaded'];\n"
           "function keep() {\n"
           "  Portico.exec('com.portico.file', 'write', ['" +
           seenPath().string() +
           "', seen.join('\\n') + '\\n', 0], {});\n"
           "}\n"
           "window.handleOpenURL = function (url) { seen.push(url); keep(); };\n"
           "keep();\n"
           "</script></body></html>";
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path seenPath() const {
    return fs::weakly_canonical(dir_.path()) / "home/Documents/seen.txt";
  }

  // Installs the build into a prefix whose share/ is the desktop's data folder, with the
  // recording page in the installed bundle; returns the prefix (empty when the install failed).
  // The desktop of the test: the installed entry is the only one in the user's data folder, no
  // mimeapps.list, and the default home is the test's.
  fs::path installForTheDesktop() {
    const fs::path prefix = dir_ / "prefix";
    int installed = run({"cmake", "--install", build_.string(), "--prefix", prefix.string()},
                        dir_ / "install.txt");
    EXPECT_EQ(installed, 0) << readFile(dir_ / "install.txt");
    if (installed != 0) return {};
    writeFile(prefix / "share/portico/bundle/www/index.html", recordingPage());
    fs::create_directories(home() / "Documents");
    writeFile(home() / ".portico-home", "");
    environment_.push_back(
        std::make_unique<ScopedChildEnv>("XDG_DATA_HOME", (prefix / "share").string()));
    environment_.push_back(
        std::make_unique<ScopedChildEnv>("XDG_CONFIG_HOME", (dir_ / "config").string()));
    environment_.push_back(std::make_unique<ScopedChildEnv>("PORTICO_HOME", home().string()));
    return prefix;
  }

  // Runs `gio open url`; true when gio says it opened it. Without a session bus to announce the
  // launch on (a bus GIO would otherwise start for the display, outliving the test).
  bool gioOpen(const std::string& url) {
    ScopedChildEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    int opened = run({"gio", "open", url}, dir_ / "gio.txt");
    return WIFEXITED(opened) && WEXITSTATUS(opened) == 0;
  }

  // The process running `program`, which the test did not start itself; -1 when none runs.
  static pid_t processRunning(const fs::path& program) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      if (fs::read_symlink(entry.path() / "exe", unreadable) == program) return std::stoi(name);
    }
    return -1;
  }

  // Runs `argv` to its end (output to `log`) and returns its wait status.
  int run(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = startProgram(argv, log);
    return pid < 0 ? -1 : waitFor(pid);
  }

  // Turns the loop until `predicate` holds (a minute at most).
  bool waitUntil(const std::function<bool()>& predicate) {
    return pollUntil(*loop_, predicate, std::chrono::seconds(60));
  }

  TempDir dir_;
  fs::path build_;
  std::vector<std::unique_ptr<ScopedChildEnv>> environment_;
  std::shared_ptr<platform::RunLoop> loop_;
};

// Installed into a prefix whose share/ is the desktop's data folder, Portico runs from its menu
// entry's command (no arguments: the bundle beside the program, the default home), and `gio open`
// of each of the bundle's URL schemes, from another process, reaches the running page.
TEST_F(DesktopTest, GioOpenOfEachBundleSchemeReachesTheRunningPage) {
  const fs::path prefix = installForTheDesktop();
  ASSERT_FALSE(prefix.empty());
  pid_t running = startProgram({(prefix / "bin/portico").string()}, dir_ / "running.txt");
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitUntil([&] { return readFile(seenPath()) == "loaded\n"; }))
      << readFile(dir_ / "running.txt");

  const std::vector<std::string> urls = {"portico-app://x",         "zuzuriv222222://x?ret=0",
                                         "Koko0003640E://x",        "pydemo0a1b2c3d://x?a=b%20c",
                                         "hldemo5e6f7a8b://x#frag", "opAccount1000012345://x"};
  std::string expected = "loaded\n";
  for (const std::string& url : urls) {
    ASSERT_TRUE(gioOpen(url)) << url << readFile(dir_ / "gio.txt");
    expected += url + "\n";
    // One at a time, so the page's lines come in the order the URLs were opened.
    if (!waitUntil([&] { return readFile(seenPath()) == expected; })) break;
  }
  bool stillUp = kill(running, 0) == 0;
  kill(running, SIGTERM);
  int status = waitFor(running);
  EXPECT_EQ(readFile(seenPath()), expected) << readFile(dir_ / "running.txt");
  EXPECT_TRUE(stillUp);
  ASSERT_TRUE(WIFEXITED(status)) << readFile(dir_ / "running.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_ / "running.txt");
}

// With no Portico running, `gio open` starts the installed one with the URL: the page gets it
// once loaded.
TEST_F(DesktopTest, GioOpenStartsPorticoWhenNoneRuns) {
  const fs::path prefix = installForTheDesktop();
  ASSERT_FALSE(prefix.empty());
  const std::string url = "opAccount1000012345://login?code=1";
  ASSERT_TRUE(gioOpen(url)) << readFile(dir_ / "gio.txt");
  bool seen = waitUntil([&] { return readFile(seenPath()) == "loaded\n" + url + "\n"; });
  // The desktop started it, so it is found by its program and ended here.
  const fs::path program = fs::weakly_canonical(prefix / "bin/portico");
  pid_t started = processRunning(program);
  if (started > 0) {
    kill(started, SIGTERM);
    // Whoever reaps it, an ended process no longer names its program.
    EXPECT_TRUE(waitUntil([&] { return processRunning(program) != started; }));
    // Its status is the desktop's to read; its output went where gio's goes.
    EXPECT_EQ(leakReportIn(readFile(dir_ / "gio.txt")), "");
  }
  EXPECT_TRUE(seen) << readFile(seenPath());
  EXPECT_GT(started, 0);
}

// The shown window is the desktop entry's that the build makes, as a desktop shell matches them:
// both parts of its WM_CLASS are the entry's StartupWMClass, which is the entry's id (the
// program name, which is also the window's application id under Wayland), and its icon is the
// picture the entry's Icon names in the icon theme, so that it shows with no theme installed.
TEST_F(DesktopTest, TheWindowIsTheDesktopEntrys) {
  const fs::path share = build_ / "desktop-files/share";
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(share / "applications")) {
    entries.push_back(entry.path());
  }
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0].stem().string();
  std::map<std::string, std::string> keys;
  std::istringstream lines(readFile(entries[0]));
  for (std::string line; std::getline(lines, line);) {
    if (size_t equals = line.find('='); equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  EXPECT_EQ(keys["StartupWMClass"], id);
  const fs::path icon = share / "icons/hicolor/128x128/apps" / (keys["Icon"] + ".png");
  ASSERT_TRUE(fs::exists(icon)) << icon;

  pid_t running =
      startPortico({"--bundle", (sourceDir() / "bundle").string(), "--home", home().string()},
                   dir_ / "running.txt");
  ASSERT_GT(running, 0);
  std::vector<XWindow> shown;
  waitUntil([&] {
    shown = windowsOf(running);
    std::erase_if(shown, [](const XWindow& window) { return !window.viewable; });
    return !shown.empty();
  });
  kill(running, SIGTERM);
  int status = waitFor(running);
  ASSERT_EQ(shown.size(), 1u) << readFile(dir_ / "running.txt");
  EXPECT_EQ(shown[0].instance, keys["StartupWMClass"]);
  EXPECT_EQ(shown[0].windowClass, keys["StartupWMClass"]);
  EXPECT_EQ(shown[0].title, "Portico");

  // The window's icon is the picture of the entry's icon, pixel for pixel (0xAARRGGBB).
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(icon.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error != nullptr ? error->message : "");
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::vector<uint32_t> expected = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const uint32_t alpha = channels == 4 ? p[3] : 0xff;
      expected.push_back(alpha << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    }
  }
  g_object_unref(picture);
  EXPECT_EQ(shown[0].icon.size(), expected.size());
  EXPECT_TRUE(shown[0].icon == expected) << "the window's icon is not the entry's picture";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_ / "running.txt");
}

// A run with --home H whose page stores data (local storage, IndexedDB) leaves nothing of
// WebKit's in the user's XDG folders: it all lives in H.
TEST_F(DesktopTest, WebKitKeepsItsDataInTheHome) {
  const fs::path bundle = dir_ / "bundle";
  fs::copy(sourceDir() / "bundle", bundle, fs::copy_options::recursive);
  writeFile(bundle / "www/index.html",
            "<html><body><script>\n"
            "localStorage.setItem('k', 'v');\n"
            "indexedDB.open('db', 1).onupgradeneeded = function (e) {\n"
            "  e.target.result.createObjectStore('s');\n"
            "};\n"
            "</script></body></html>");
  fs::create_directories(home());
  writeFile(home() / ".portico-home", "");
  const std::vector<fs::path> xdg = {dir_ / "xdg/data", dir_ / "xdg/cache", dir_ / "xdg/config"};
  for (const fs::path& folder : xdg) fs::create_directories(folder);
  ScopedChildEnv dataHome("XDG_DATA_HOME", xdg[0].string());
  ScopedChildEnv cacheHome("XDG_CACHE_HOME", xdg[1].string());
  ScopedChildEnv configHome("XDG_CONFIG_HOME", xdg[2].string());
  // A runtime folder of the session's own: without one GLib takes the cache folder for it, where
  // WebKit's sandbox leaves its shared runtime files (webkitgtk/) as it does in any runtime folder.
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ScopedChildEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());

  int status =
      runPortico({"--bundle", bundle.string(), "--home", home().string(), "--exit-after-load"},
                 dir_ / "run.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir_ / "run.txt");

  // Other libraries (fonts, media) may keep their caches there; nothing may be WebKit's or ours.
  auto isWebKits = [](const fs::path& path) {
    std::string name = path.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const char* mark : {"portico", "webkit", "storage", "indexeddb", "hsts", "mediakeys"}) {
      if (name.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  for (const fs::path& folder : xdg) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(isWebKits(entry.path())) << entry.path();
    }
  }
  bool inHome = false;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home())) {
    std::string name = entry.path().filename().string();
    inHome = inHome || name == "localstorage" || name == "WebKitCache" || name == "indexeddb";
  }
  EXPECT_TRUE(inHome) << "WebKit kept no data in the home";
}

}  // namespace
}  // namespace portico::testing
