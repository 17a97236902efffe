/*
 * Helpers and a fixture for end-to-end tests: they make pictures, bundles and pages, search GTK
 * widget trees, turn the run loop until something holds, and start and question the program under
 * test. Processes pass through startProgram(), which notes each log under its process id;
 * waitFor() then hands the wait status to expectNoLeakReport(), which drops the note and fails the
 * test on a leak report. The fixture overrides the script timeout of the web view class for its
 * own lifetime, and writeBundle() puts the files in place before it installs the bundle. Failures
 * are recorded through GoogleTest, so a helper that fails mostly still returns to its caller.
 */
#include "tests/e2e/E2EFixture.h"

#include <errno.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/media/Image.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/support/ScopedEnv.h"

namespace portico::testing {

std::string pictureAsPNG(uint32_t width, uint32_t height,
                         const std::function<uint32_t(uint32_t x, uint32_t y)>& argb) {
  base::Bytes pixels;
  // Widening to size_t first keeps the product from being computed in 32 bits.
  pixels.reserve(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t colour = argb(x, y);
      // The shifts reorder 0xAARRGGBB into the bytes red, green, blue, alpha: 0x80112233 becomes
      // 11 22 33 80.
      for (int shift : {16, 8, 0, 24}) pixels.push_back(static_cast<uint8_t>(colour >> shift));
    }
  }
  base::Result<platform::Image> image = platform::Image::fromRGBA(width, height, pixels);
  // An image that could not be made passes its error on as the PNG result, so the one check below
  // covers both steps. A failure is recorded and yields an empty string.
  base::Result<base::Bytes> png =
      image.ok() ? image->PNGRepresentation() : base::Result<base::Bytes>(image.error());
  EXPECT_TRUE(png.ok());
  return png.ok() ? std::string(png->begin(), png->end()) : std::string();
}

std::string solidPNG(uint32_t width, uint32_t height, uint32_t rgb) {
  // The OR sets alpha to 255: 0x00ff00 becomes 0xff00ff00.
  return pictureAsPNG(width, height, [rgb](uint32_t, uint32_t) { return 0xff000000 | rgb; });
}

GtkWidget* findWidget(GtkWidget* widget, const std::function<bool(GtkWidget*)>& matches) {
  // The search goes depth first and asks a widget before its children, so an outer match wins over
  // one inside it.
  if (matches(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* result = nullptr;
  // The list belongs to the caller, though the widgets in it do not. The loop ends on a match
  // instead of returning, so that the list is freed on either path.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && result == nullptr; it = it->next) {
    result = findWidget(GTK_WIDGET(it->data), matches);
  }
  g_list_free(children);
  return result;
}

GtkWidget* findButton(GtkWidget* widget, const std::string& label) {
  return findWidget(widget, [&](GtkWidget* candidate) {
    if (!GTK_IS_BUTTON(candidate)) return false;
    // A button without a text label gives null here, which must not reach the string comparison.
    const char* text = gtk_button_get_label(GTK_BUTTON(candidate));
    return text != nullptr && label == text;
  });
}

GtkWidget* findRow(GtkWidget* widget, const std::string& label) {
  return findWidget(widget, [&](GtkWidget* candidate) {
    if (!GTK_IS_LIST_BOX_ROW(candidate)) return false;
    // The inner search only decides whether the row matches; what the outer search returns is the
    // row, not the label.
    return findWidget(candidate, [&](GtkWidget* inside) {
             return GTK_IS_LABEL(inside) && label == gtk_label_get_text(GTK_LABEL(inside));
           }) != nullptr;
  });
}

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("PORTICO_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // ASSERT_TRUE leaves only this function: the caller goes on after a failed write, with the
  // failure recorded.
  ASSERT_TRUE(out.good()) << path;
}

bool pollUntil(platform::RunLoop& loop, const std::function<bool()>& predicate,
               std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  // Asking once before the timer starts lets a condition that already holds return without waiting
  // an interval. From then on the flag latches: after the first true answer the predicate is not
  // asked again, so a condition that holds only briefly still counts.
  bool held = predicate();
  std::unique_ptr<platform::Timer> poll =
      loop.repeating(interval, [&] { held = held || predicate(); });
  // The loop tests just the flag; the predicate itself runs at the timer's pace, which keeps
  // costly checks from running on every turn.
  loop.runUntil([&] { return held; }, limit);
  return held;
}

KeepingPage writeKeepingPage(const std::filesystem::path& dir, std::string_view script) {
  // The page needs a path with its links resolved. The weak form resolves what exists of the
  // folder and accepts that the rest is not there yet.
  KeepingPage page{dir / "home", dir / "bundle",
                   std::filesystem::weakly_canonical(dir) / "home/Documents/seen.txt"};
  std::filesystem::create_directories(page.home / "Documents");
  writeFile(page.home / ".portico-home", "");
  // The copy comes before the start page is written, because it does not overwrite: a file already
  // in place makes it throw. For a second run in the same folder use rewriteKeepingPage().
  std::filesystem::copy(sourceDir() / "bundle", page.bundle,
                        std::filesystem::copy_options::recursive);
  rewriteKeepingPage(page, script);
  return page;
}

void rewriteKeepingPage(const KeepingPage& page, std::string_view script) {
  // Each keep() writes the whole list again from position 0, so keep('a') then keep('b') leaves
  // "a" and "b" on two lines. The path is put into a single-quoted script string as it is, so it
  // must hold no quote or backslash.
  writeFile(page.bundle / "www/index.html",
            "<html><head><script src=\"portico.js\"></script></head><body><script>\n"
            "var seen = [];\n"
            "function keep(line) {\n"
            "  seen.push(line);\n"
            "  Portico.exec('com.portico.file', 'write', ['" +
                page.seen.string() +
                "', seen.join('\\n') + '\\n', 0], {});\n"
                "}\n" +
                std::string(script) + "\n</script></body></html>");
}

void setStartPage(const std::filesystem::path& bundle, const std::string& page) {
  std::string settings = readFile(bundle / "Portico.plist");
  // The tags are part of the search text, so that only a whole value matches and not a longer name
  // that ends in index.html.
  const std::string shipped = "<string>index.html</string>";
  const size_t at = settings.find(shipped);
  ASSERT_NE(at, std::string::npos);
  settings.replace(at, shipped.size(), "<string>" + page + "</string>");
  writeFile(bundle / "Portico.plist", settings);
}

// The timeout is set on the class, not on one view, so it must be in place before a test evaluates
// its first script.
E2EFixture::E2EFixture() : PlatformFixture(platform::GlibRunLoop::createForMainThread()) {
  platform::WebKitGtkWebView::setScriptTimeout(kScriptWait);
}

// Clearing the override keeps it from reaching later tests in the same process.
E2EFixture::~E2EFixture() { platform::WebKitGtkWebView::setScriptTimeout(std::nullopt); }

void E2EFixture::SetUp() {
  // An empty DISPLAY counts as none. GTEST_SKIP returns from this function only: a derived SetUp()
  // that calls it must check for the skip before going on.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!platform::GtkShell::initializeToolkit()) GTEST_SKIP() << "the display cannot be opened";
}

void E2EFixture::TearDown() {}

void E2EFixture::writeBundle(std::string_view porticoPlistBody, std::string_view indexHtml) {
  // The head leaves the top-level dict open and each file closes it, so the caller's body is just
  // keys and values.
  const char* head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  writeFile(bundleDir() / "Info.plist",
            std::string(head) +
                "<key>CFBundleIdentifier</key><string>com.portico.e2e</string>\n"
                "<key>CFBundleName</key><string>PorticoE2E</string>\n</dict>\n</plist>\n");
  writeFile(bundleDir() / "Portico.plist",
            std::string(head) + std::string(porticoPlistBody) + "\n</dict>\n</plist>\n");
  std::ifstream script(sourceDir() / "bundle/www/portico.js", std::ios::binary);
  ASSERT_TRUE(script.good()) << "the checkout's bundle/www/portico.js is missing";
  std::stringstream text;
  text << script.rdbuf();
  writeFile(bundleDir() / "www/portico.js", text.str());
  // With an empty text no page is written, and the test supplies its own start page if it needs
  // one.
  if (!indexHtml.empty()) writeFile(bundleDir() / "www/index.html", indexHtml);

  base::Result<std::shared_ptr<platform::Bundle>> bundle = platform::Bundle::create(bundleDir());
  // A bundle that cannot be created ends the function here, leaving the platform's bundle as it
  // was.
  ASSERT_TRUE(bundle.ok());
  platform().bundle = *bundle;
}

bool E2EFixture::spinUntil(const std::function<bool()>& predicate, std::string_view what,
                           std::chrono::milliseconds limit) {
  // A timeout is a non-fatal failure, so the caller must look at the result before relying on the
  // condition.
  bool held = loop().runUntil(predicate, limit);
  EXPECT_TRUE(held) << "timed out waiting for " << what;
  return held;
}

std::shared_ptr<platform::WebKitGtkWebView> E2EFixture::showPageInNewWebView(
    const std::filesystem::path& folder) {
  platform::WebKitGtkWebView::StorageFolders folders;
  folders.data = folder / "data";
  folders.cache = folder / "cache";
  auto view = platform::WebKitGtkWebView::create(folders);
  bool finished = false;
  platform::WebViewDelegate events;
  events.webViewDidFinishLoad = [&] { finished = true; };
  // The delegate is set before the load starts, so that the end of the load cannot be missed.
  view->setDelegate(std::move(events));
  writeFile(folder / "page.html", "<html><body>page</body></html>");
  view->loadRequest(platform::net::URLRequest(
      platform::net::URL::fileURLWithPath((folder / "page.html").string())));
  const bool loaded = spinUntil([&] { return finished; }, "the page");
  // The delegate holds a reference to the local flag, while the view may outlive this call; it is
  // taken off after a timeout too.
  view->setDelegate({});
  return loaded ? view : nullptr;
}

std::string E2EFixture::evaluateUntil(platform::WebView& webView, std::string_view script,
                                      std::string_view expected, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  while (true) {
    answer = webView.stringByEvaluatingJavaScriptFromString(script);
    // The deadline is checked after an evaluation, so the script runs at least once even with a
    // limit of zero, and a right answer that comes late still passes.
    if (answer == expected || std::chrono::steady_clock::now() >= deadline) break;
    // One turn of the loop between evaluations, for what waited while they ran: the posts and
    // every timer that fell due (a timer due now fires after those due earlier).
    bool turned = false;
    std::unique_ptr<platform::Timer> turn =
        loop().postDelayed(platform::Duration::zero(), [&turned] { turned = true; });
    loop().runUntil([&turned] { return turned; }, limit);
  }
  EXPECT_EQ(answer, expected) << "the page's answer to " << script;
  return answer;
}

std::filesystem::path program() {
  const char* path = std::getenv("PORTICO_PROGRAM");
  // The bare name has no slash, so startProgram() looks it up in PATH.
  return path != nullptr ? std::filesystem::path(path) : std::filesystem::path("portico");
}

pid_t startPortico(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
  std::vector<std::string> argv = {program().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return startProgram(argv, log);
}

namespace {

// Where the output of each program startProgram() started goes, until it is waited for.
struct ProgramLogs {
  std::mutex mutex;
  std::map<pid_t, std::filesystem::path> logs;  // guarded by mutex
};

ProgramLogs& programLogs() {
  static ProgramLogs logs;
  return logs;
}

}  // namespace

std::string leakReportIn(const std::string& output) {
  size_t begin = output.find("ERROR: LeakSanitizer:");
  if (begin == std::string::npos) return {};
  // Goes back to the start of the marker's line to keep what precedes it: in "ok\n==7==ERROR:
  // LeakSanitizer:" the newline is at 2, so the report starts at 3, with "==7==".
  begin = output.rfind('\n', begin);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = output.find("SUMMARY: ", begin);
  // The report ends before the newline of its summary line. Without a summary it runs to the end
  // of the output; a summary with no newline gives npos, which the min() below cuts to the
  // output's size.
  end = end == std::string::npos ? output.size() : output.find('\n', end);
  // A report of many leaks is long: its first ones say enough.
  constexpr size_t kShown = 16 * 1024;
  std::string report = output.substr(begin, std::min(end, output.size()) - begin);
  if (report.size() > kShown) report = report.substr(0, kShown) + "\n[...]";
  return report;
}

void expectNoLeakReport(pid_t pid, int status) {
  std::optional<std::filesystem::path> log;
  {
    ProgramLogs& programs = programLogs();
    std::lock_guard<std::mutex> lock(programs.mutex);
    // The program has been waited for: its process id may name another program from now on.
    if (auto it = programs.logs.find(pid); it != programs.logs.end()) {
      log = it->second;
      programs.logs.erase(it);
    }
  }
  // This comes after the removal above, so the entry of a program killed by a signal is dropped as
  // well.
  if (!WIFEXITED(status)) return;
  const std::string report = log ? leakReportIn(readFile(*log)) : std::string();
  // Either sign is enough: the status alone fails the test even when no log is known, and so does
  // a report in the log under another status.
  if (WEXITSTATUS(status) != kLeakReportStatus && report.empty()) return;
  ADD_FAILURE() << "The program " << pid << " ended with LeakSanitizer's report (exit status "
                << WEXITSTATUS(status) << ")"
                << (log ? ", written to " + log->string() : std::string()) << ":\n"
                << report;
}

std::pair<pid_t, std::string> startProgramSayingLine(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& log) {
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of other programs; the child gets its copy of the write end
  // only as descriptor 3, through startProgram().
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {-1, {}};
  // The test's own write end is closed right after the start. Otherwise a program that ends
  // without a line would never show as end of file on the read end.
  const pid_t pid = startProgram(argv, log, pipeEnds[1]);
  ::close(pipeEnds[1]);
  std::string line;
  pollfd ready{pipeEnds[0], POLLIN, 0};
  // Reading byte by byte stops exactly at the newline. The size limit ends the reading for a
  // program that writes on without one.
  while (pid > 0 && line.find('\n') == std::string::npos && line.size() < 4096) {
    const int polled = ::poll(&ready, 1, 60 * 1000);
    if (polled < 0 && errno == EINTR) continue;
    char c = 0;
    if (polled <= 0 || ::read(pipeEnds[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(pipeEnds[0]);
  // A line cut short counts as none, but the process id is still returned: the program may be
  // running and has to be waited for.
  if (line.find('\n') == std::string::npos) return {pid, {}};
  return {pid, line.substr(0, line.find('\n'))};
}

pid_t startProgram(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                   int descriptor3) {
  std::vector<std::string> argv = arguments;
  std::vector<char*> pointers;
  // The pointers lead into the strings of argv, so argv must not change until the program is
  // started. The list needs at least the program's name, and a null ends it.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Duplicating descriptor 1, rather than opening the log twice, gives both streams one file
  // position, so that neither overwrites the other. It must follow the open above.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp = environmentPointers(environment);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns the error number itself, and zero for success.
  if (spawned != 0) return -1;
  ProgramLogs& programs = programLogs();
  std::lock_guard<std::mutex> lock(programs.mutex);
  // Assigning replaces an entry left under the same process id by an earlier program that was
  // never waited for.
  programs.logs[pid] = log;
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  pid_t waited = 0;
  do {
    // A signal can interrupt the wait, which is then repeated. The status is the raw one, to be
    // read with WIFEXITED and WEXITSTATUS: on Linux an exit status of 3 arrives as 768.
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) expectNoLeakReport(pid, status);
  return status;
}

int runPortico(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
  pid_t pid = startPortico(arguments, log);
  return pid < 0 ? -1 : waitFor(pid);
}

// Sends each request line to the UI driver at `socket` and returns the answer lines, joined.
std::string askDriver(const std::filesystem::path& socket,
                      const std::vector<std::string>& requests) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array leaves its last zero from the initialisation as
  // the terminator.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return "cannot connect";
  }
  // A driver that stays silent for 30 seconds ends the read, so the test does not hang on it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answers;
  for (const std::string& request : requests) {
    std::string line = request + "\n";
    // With MSG_NOSIGNAL a closed connection is an error return here instead of a SIGPIPE that
    // would end the test program.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
    char c = 0;
    // One answer line is read before the next request goes out, which keeps the answers in the
    // order of the requests. The newline is kept and separates them.
    while (::read(fd, &c, 1) == 1) {
      answers += c;
      if (c == '\n') break;
    }
  }
  ::close(fd);
  return answers;
}

// Asks the UI driver at `socket` for the screens until `page` shows (a minute at most); returns
// the last answer.
std::string screensOnceShown(const std::filesystem::path& socket, const std::string& page) {
  std::string screens;
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  std::unique_ptr<platform::Timer> poll = loop->repeating(std::chrono::milliseconds(100), [&] {
    // Until the driver's socket exists nothing is asked and the answer stays empty. Each later
    // answer replaces the one before.
    if (std::filesystem::exists(socket)) screens = askDriver(socket, {R"({"cmd":"screens"})"});
  });
  // The page counts as shown when its name occurs anywhere in the answer. Running out of time
  // records no failure, so the caller must check what is returned.
  loop->runUntil([&] { return screens.find(page) != std::string::npos; },
                 std::chrono::seconds(180));
  return screens;
}

}  // namespace portico::testing
