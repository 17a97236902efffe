// What a page can do in the application's web views, as a person meets it: the real program on an
// X server of the test's own, driven by real clicks, keys and a drag from another program (XTest
// and the XDND protocol), its screens read as a screen reader reads them (AT-SPI on a bus of the
// test's own), with its pages served by a server of the test's on a host the bundle allows.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the first page may have to start WebKit's processes on a busy machine.
constexpr auto kPageShowLimit = 120s;
const std::string kPageMainTitle = "Portico";

// The script every page of the tests starts with: keep(line) hands the line to the test's server,
// which keeps the lines of all pages in the order they come.
constexpr const char* kKeepScript =
    "function keep(line) {\n"
    "  var r = new XMLHttpRequest();\n"
    "  r.open('GET', '/keep?' + encodeURIComponent(line), false);\n"
    "  r.send();\n"
    "}\n";

// The pages of a test, served on 127.0.0.1 (which the shipped bundle allows), and the lines they
// keep. Thread-safe: the server answers on threads of its own.
class PageServer {
 public:
  PageServer() {
    server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
  }

  // Serves `body` at `path` as `type`, with `headers` besides.
  void page(const std::string& path, std::string body, std::string type = "text/html",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    ScriptedResponse response = ScriptedResponse::ok(std::move(body), std::move(type));
    for (auto& header : headers) response.headers.push_back(std::move(header));
    response.headers.emplace_back("Cache-Control", "no-store");
    pages_[path] = std::move(response);
  }
  // A page whose script, after keep() is defined, is `script`, and whose body is `body`.
  void scriptedPage(const std::string& path, const std::string& body, const std::string& script) {
    page(path, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>" +
                   std::string(kKeepScript) + "</script></head><body style=\"margin:0\">" + body +
                   "<script>" + script + "</script></body></html>");
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  // The lines kept so far, each ended by "\n".
  std::string kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  // The POST requests to `path` so far.
  int posts(const std::string& path) const {
    int count = 0;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.method == "POST" && request.path() == path) ++count;
    }
    return count;
  }

 private:
  ScriptedResponse answer(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path() == "/keep") {
      const std::string& target = request.target;
      const size_t query = target.find('?');
      kept_ += decoded(query == std::string::npos ? "" : target.substr(query + 1)) + "\n";
      return ScriptedResponse::ok("");
    }
    auto found = pages_.find(request.path());
    if (found == pages_.end()) {
      ScriptedResponse missing = ScriptedResponse::ok("");
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    return found->second;
  }

  static std::string decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  mutable std::mutex mutex_;  // guards what follows
  std::map<std::string, ScriptedResponse> pages_;
  std::string kept_;
  // Last, so that it goes first: its threads call answer() until it has stopped.
  LoopbackHttpServer server_;
};

// The view a test's page is shown in: the application's main view, or the in-app browser a page
// of the main view opens.
enum class PageView { kMain, kBrowser };

// One band of a page: an element filling its share of the page's height, the whole width.
struct PageBand {
  std::string tag;         // "a", "div", "img", "input" ...
  std::string attributes;  // "id=link href=/x" ...
  std::string content;     // none for "img" and "input"
};

// The body of a page made of `bands`, from the top down, each as high as the others: their places
// follow the view's size, whatever the view.
std::string bandsBody(const std::vector<PageBand>& bands) {
  std::string body;
  const double share = 100.0 / static_cast<double>(bands.size());
  for (size_t i = 0; i < bands.size(); ++i) {
    const PageBand& band = bands[i];
    body += "<" + band.tag + " " + band.attributes +
            " style=\"position:fixed;left:0;width:100%;margin:0;box-sizing:border-box;"
            "display:block;border:1px solid #888;top:" +
            std::to_string(share * static_cast<double>(i)) + "%;height:" + std::to_string(share) +
            "%\">";
    if (band.tag != "img" && band.tag != "input") body += band.content + "</" + band.tag + ">";
  }
  return body;
}

class PageLimitsTest : public ::testing::TestWithParam<PageView> {
 protected:
  void SetUp() override {
    loop_ = platform::GlibRunLoop::createForMainThread();
    shared_ = std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string());
    x_ = std::make_unique<PrivateXServer>(dir_ / "x");
    if (!x_->ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
    bus_ = std::make_unique<AccessibilityBus>();
    if (!bus_->ok())
      GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
    // The browser is opened by the main view's page, with the bridge from the server.
    pages_.page("/portico.js", readFile(sourceDir() / "bundle/www/portico.js"), "text/javascript");
  }

  void TearDown() override {
    if (running_ > 0) {
      ::kill(running_, SIGTERM);
      waitFor(running_);
      running_ = -1;
    }
  }

  // Starts the program showing the page `path` of the test's server in the view the test is for,
  // with `more` in its environment, and waits until the page has kept `ready` and the view's
  // place on the screen is known (pageTop_).
  void show(const std::string& path, const std::string& ready,
            const std::vector<std::pair<const char*, std::string>>& more = {}) {
    const KeepingPage made = writeKeepingPage(dir_ / "app", "");
    if (openAllInView_) {
      std::string settings = readFile(made.bundle / "Portico.plist");
      const std::string shipped = "<key>OpenAllWhitelistURLsInWebView</key>\n\t<false/>";
      const size_t at = settings.find(shipped);
      ASSERT_NE(at, std::string::npos);
      settings.replace(at, shipped.size(), "<key>OpenAllWhitelistURLsInWebView</key><true/>");
      writeFile(made.bundle / "Portico.plist", settings);
    }
    if (GetParam() == PageView::kMain) {
      setStartPage(made.bundle, pages_.url(path));
    } else {
      pages_.page("/open.html",
                  "<html><head><script src=\"portico.js\"></script></head><body><script>"
                  "Portico.exec('com.portico.commonfunctions', 'openBrowser', [], {url: '" +
                      pages_.url(path) + "'});</script></body></html>");
      setStartPage(made.bundle, pages_.url("/open.html"));
    }
    {
      ScopedChildEnv display("DISPLAY", x_->name());
      ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
      ScopedChildEnv backend("GDK_BACKEND", "x11");
      std::vector<std::unique_ptr<ScopedChildEnv>> set;
      for (const auto& [name, value] : more) {
        set.push_back(std::make_unique<ScopedChildEnv>(name, value));
      }
      running_ =
          startPortico({"--bundle", made.bundle.string(), "--home", made.home.string()}, log());
    }
    ASSERT_GT(running_, 0);
    ASSERT_TRUE(keeps(ready)) << pages_.kept() << readFile(log());
    main_ = windowTitled(kPageMainTitle);
    ASSERT_NE(main_, 0u) << readFile(log());
    const PrivateXServer::Place window = x_->placeOf(main_);
    pageHeight_ = window.height;
    pageTop_ = 0;
    if (GetParam() == PageView::kBrowser) {
      // The browser's page lies below its bar, whose Back button shows where the bar ends.
      const AccessibleObject* back =
          readUntil([](const AccessibleObject& node) { return isShownButton(node, "Goback"); },
                    kPageShowLimit);
      ASSERT_NE(back, nullptr) << describe(tree_);
      pageTop_ = back->extents->y + back->extents->height - window.y;
      pageHeight_ -= pageTop_;
    }
  }

  fs::path log() const { return dir_ / "log.txt"; }
  // How many times the program's log holds `text` so far.
  size_t logged(const std::string& text) const {
    const std::string written = readFile(log());
    size_t count = 0;
    for (size_t at = written.find(text); at != std::string::npos;
         at = written.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }

  // Turns the loop until the pages have kept exactly `expected` (`limit` at most).
  bool keeps(const std::string& expected, std::chrono::milliseconds limit = kPageShowLimit) {
    return until([&] { return pages_.kept() == expected; }, limit);
  }
  // Turns the loop until `predicate` holds (`limit` at most).
  bool until(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 60s) {
    return pollUntil(*loop_, predicate, limit, 50ms);
  }
  // Turns the loop for `time`, for what must not happen meanwhile.
  void wait(std::chrono::milliseconds time) {
    (void)pollUntil(
        *loop_, [] { return false; }, time, 50ms);
  }

  // The one window titled `title` that the server shows, waited for up to `limit`; 0 when none.
  PrivateXServer::WindowId windowTitled(const std::string& title,
                                        std::chrono::milliseconds limit = kPageShowLimit) {
    PrivateXServer::WindowId found = 0;
    until(
        [&] {
          std::vector<PrivateXServer::WindowId> shown = x_->windowsTitled(title);
          found = shown.size() == 1 ? shown.front() : 0;
          return found != 0;
        },
        limit);
    return found;
  }

  // Reads the program's accessible objects until `wanted` holds of one (`limit` at most), and
  // returns it (null when none); the reading stays in tree_.
  const AccessibleObject* readUntil(const std::function<bool(const AccessibleObject&)>& wanted,
                                    std::chrono::milliseconds limit = 30s) {
    const AccessibleObject* found = nullptr;
    until(
        [&] {
          tree_ = accessibleTree(*bus_, running_);
          auto it = std::find_if(tree_.begin(), tree_.end(), wanted);
          found = it != tree_.end() ? &*it : nullptr;
          return found != nullptr;
        },
        limit);
    return found;
  }

  static bool isShownButton(const AccessibleObject& node, const std::string& name) {
    return node.role == "push button" && node.name == name && node.has("showing") && node.extents &&
           node.extents->width > 0;
  }

  // The middle of the band `index` of `count` of the page, in the main window.
  std::pair<int, int> band(int index, int count) const {
    return {x_->placeOf(main_).width / 2, pageTop_ + (2 * index + 1) * pageHeight_ / (2 * count)};
  }
  // Clicks the middle of that band with the mouse's button `button`.
  void clickBand(int index, int count, unsigned button = 1) {
    const auto [x, y] = band(index, count);
    ASSERT_TRUE(x_->click(main_, x, y, button));
  }
  // Clicks the middle of `object`, an object on the screen.
  void clickObject(const AccessibleObject& object) {
    const PrivateXServer::Place window = x_->placeOf(main_);
    ASSERT_TRUE(x_->click(main_, object.extents->x + object.extents->width / 2 - window.x,
                          object.extents->y + object.extents->height / 2 - window.y));
  }

  // The items of the page's menu once it shows (the names of its first level, in order), or none
  // when no menu shows within `limit`.
  std::vector<std::string> menuItems(std::chrono::milliseconds limit) {
    std::vector<std::string> items;
    if (readUntil([](const AccessibleObject& node) { return node.role == "menu item"; }, limit) ==
        nullptr) {
      return items;
    }
    for (size_t i = 0; i + 1 < tree_.size(); ++i) {
      if (tree_[i].role != "window" || tree_[i + 1].role != "menu") continue;
      const int depth = tree_[i + 1].depth + 1;
      for (size_t j = i + 2; j < tree_.size() && tree_[j].depth >= depth; ++j) {
        if (tree_[j].depth == depth && tree_[j].role != "separator") items.push_back(tree_[j].name);
      }
      break;
    }
    return items;
  }

  // Ends the program's page processes as a crash would; returns how many it reached.
  int killPageProcesses() {
    int reached = 0;
    for (const auto& [pid, name] : descendantProcesses(running_)) {
      if (name.starts_with("WebKitWebProces") && ::kill(pid, SIGKILL) == 0) ++reached;
    }
    return reached;
  }

  // The main view loads every page of an allowed host (the settings'
  // OpenAllWhitelistURLsInWebView).
  bool openAllInView_ = false;
  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedChildEnv> shared_;
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<AccessibilityBus> bus_;
  PageServer pages_;
  pid_t running_ = -1;
  PrivateXServer::WindowId main_ = 0;
  // Where the page lies in the main window: its top and height.
  int pageTop_ = 0;
  int pageHeight_ = 0;
  std::vector<AccessibleObject> tree_;
};

INSTANTIATE_TEST_SUITE_P(Views, PageLimitsTest,
                         ::testing::Values(PageView::kMain, PageView::kBrowser),
                         [](const ::testing::TestParamInfo<PageView>& info) {
                           return std::string(info.param == PageView::kMain ? "Main" : "Browser");
                         });

// A page starts downloads every way it can: its script clicks a link with a download attribute to
// a file of its server as it loads, and the person clicks a link with a download attribute, a link
// whose answer is an attachment, and a button whose script downloads a document the page made in
// its memory (blob:). The user has files of
// the downloads' names at the top of their home and in their Download folder (named in
// user-dirs.dirs for the main view's run; none for the browser's, where the home's top is the
// desktop's default): not one of them changes, and nothing is added. Each download is stopped
// with a log line naming its address (the blob: one in the main view is never offered to the
// system), and the page goes on working.
TEST_P(PageLimitsTest, DownloadsStopBeforeAnyFileIsMade) {
  const fs::path home = dir_ / "user";
  const fs::path downloads = home / "Downloads";
  const std::vector<std::string> names = {"victim-script.txt", "victim-blob.txt", "victim-link.txt",
                                          "victim-attach.txt"};
  for (const std::string& name : names) {
    writeFile(home / name, "the user's " + name + " at home\n");
    writeFile(downloads / name, "the user's " + name + " in Downloads\n");
  }
  if (GetParam() == PageView::kMain) {
    writeFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }
  pages_.page("/file.bin", "the server's bytes\n", "application/octet-stream");
  pages_.page("/attach", "the attached bytes\n", "text/plain",
              {{"Content-Disposition", "attachment; filename=\"victim-attach.txt\""}});
  pages_.scriptedPage(
      "/downloads.html",
      bandsBody({{"a", "download=\"victim-link.txt\" href=\"/file.bin\"", "download"},
                 {"a", "href=\"/attach\"", "attachment"},
                 {"div", "onclick=\"downloadMade()\"", "made here"},
                 {"div", "onclick=\"keep('check')\"", "check"}}),
      "function download(href, name) {\n"
      "  var a = document.createElement('a');\n"
      "  a.href = href;\n"
      "  a.download = name;\n"
      "  document.body.appendChild(a);\n"
      "  a.click();\n"
      "  a.remove();\n"
      "}\n"
      "function downloadMade() {\n"
      "  download(URL.createObjectURL(new Blob(['the page\\'s bytes'])), 'victim-blob.txt');\n"
      "}\n"
      "download('/file.bin', 'victim-script.txt');\n"
      "keep('ready');");
  ASSERT_NO_FATAL_FAILURE(
      show("/downloads.html", "ready\n",
           {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}}));
  const std::string stopped = "WebView: a page's download was stopped; nothing is saved: ";
  EXPECT_TRUE(until([&] { return logged(stopped + pages_.url("/file.bin")) == 1; }))
      << readFile(log());
  ASSERT_NO_FATAL_FAILURE(clickBand(0, 4));
  EXPECT_TRUE(until([&] { return logged(stopped + pages_.url("/file.bin")) == 2; }))
      << readFile(log());
  ASSERT_NO_FATAL_FAILURE(clickBand(1, 4));
  EXPECT_TRUE(until([&] { return logged(stopped + pages_.url("/attach")) == 1; }))
      << readFile(log());
  ASSERT_NO_FATAL_FAILURE(clickBand(2, 4));
  const std::string blobStopped = GetParam() == PageView::kMain
                                      ? "Not handing the page's own blob: document to anyone"
                                      : stopped + "blob:" + pages_.url("/");
  EXPECT_TRUE(until([&] { return logged(blobStopped) == 1; })) << readFile(log());
  // The page is still there, and answers.
  ASSERT_NO_FATAL_FAILURE(clickBand(3, 4));
  EXPECT_TRUE(keeps("ready\ncheck\n")) << pages_.kept() << readFile(log());

  for (const std::string& name : names) {
    EXPECT_EQ(readFile(home / name), "the user's " + name + " at home\n") << name;
    EXPECT_EQ(readFile(downloads / name), "the user's " + name + " in Downloads\n") << name;
  }
  // Nothing else is there (leaving out what the desktop's libraries keep in hidden folders).
  auto shown = [](const fs::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".")) entries.insert(name);
    }
    return entries;
  };
  std::set<std::string> expected(names.begin(), names.end());
  EXPECT_EQ(shown(downloads), expected);
  expected.insert("Downloads");
  EXPECT_EQ(shown(home), expected);
  EXPECT_EQ(logged("Received Unhandled URL"), 0u) << readFile(log());
}

// A right-click, as a long press on a phone, opens the menu a phone offers there, read as a
// screen reader reads it: Copy on selected text; Copy Link Location on a link; Copy Image on an
// image; the editing and input method items in a field; on plain text, nothing. Nothing saves,
// downloads, opens a window, reloads or moves in the history. A page that handles the menu itself
// keeps doing so: no menu of the engine's opens over it.
TEST_P(PageLimitsTest, TheMenuOffersWhatALongPressOffers) {
  pages_.page("/pic.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\">"
              "<rect width=\"40\" height=\"40\" fill=\"#c33\"/></svg>",
              "image/svg+xml");
  pages_.scriptedPage(
      "/menu.html",
      bandsBody({{"p", "id=text", "Words to copy"},
                 {"a", "href=\"/elsewhere.html\"", "a link"},
                 {"img", "src=\"/pic.svg\"", ""},
                 {"input", "id=field", ""},
                 {"div", "id=own", "the page's own menu"},
                 {"div", "id=plain", "plain words"}}),
      "getSelection().selectAllChildren(document.getElementById('text'));\n"
      "document.getElementById('own').addEventListener('contextmenu', function (e) {\n"
      "  e.preventDefault();\n"
      "  keep('own menu');\n"
      "});\n"
      "document.getElementById('plain').addEventListener('contextmenu', function () {\n"
      "  keep('plain menu');\n"
      "});\n"
      "var image = document.images[0];\n"
      "if (image.complete) keep('ready'); else image.onload = function () { keep('ready'); };");
  ASSERT_NO_FATAL_FAILURE(show("/menu.html", "ready\n"));
  struct Case {
    std::string what;
    std::vector<std::string> items;  // none: no menu opens
    std::string kept;                // what the page keeps of it
  };
  const std::vector<Case> cases = {
      {"selected text", {"Copy"}, ""},
      {"a link", {"Copy Link Location"}, ""},
      {"an image", {"Copy Image"}, ""},
      {"a field",
       {"Cut", "Copy", "Paste", "Select All", "Insert Emoji", "Insert Unicode Control Character"},
       ""},
      {"the page's own menu", {}, "own menu\n"},
      {"plain text", {}, "plain menu\n"},
  };
  std::string kept = "ready\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(clickBand(static_cast<int>(i), static_cast<int>(cases.size()), 3));
    if (!c.kept.empty()) {
      kept += c.kept;
      ASSERT_TRUE(keeps(kept)) << pages_.kept();
    }
    // A menu the engine opens comes at once after the page has heard the click.
    const std::vector<std::string> items = menuItems(c.items.empty() ? 3s : 30s);
    EXPECT_EQ(items, c.items) << describe(tree_);
    if (!items.empty()) {
      ASSERT_TRUE(x_->press({"Escape"}));
      EXPECT_TRUE(until([&] {
        tree_ = accessibleTree(*bus_, running_);
        return std::none_of(tree_.begin(), tree_.end(), [](const AccessibleObject& node) {
          return node.role == "menu item" && node.has("showing");
        });
      })) << describe(tree_);
    }
  }
  EXPECT_EQ(pages_.kept(), kept);
}

// The page shows the answer to a form it sent with POST, and goes on to another page. Each move a
// person can make back to the answer, which would send the form again (the page's own Back
// button, and in the in-app browser the bar's Back), asks first, with the application's alert:
// Escape and the alert's close send nothing, and the page shown stays and works; Send Again sends
// the form, once.
TEST_P(PageLimitsTest, AFormIsSentAgainOnlyWhenThePersonSaysSo) {
  pages_.scriptedPage("/form.html", "<form method=post action=/sent><input name=pay value=10>",
                      "keep('form');\n"
                      "setTimeout(function () { document.forms[0].submit(); }, 0);");
  pages_.scriptedPage("/sent", bandsBody({{"a", "href=\"/next.html\"", "next"}}), "keep('sent');");
  pages_.scriptedPage("/next.html",
                      bandsBody({{"div", "onclick=\"history.back()\"", "back"},
                                 {"div", "", "next"},
                                 {"div", "onclick=\"keep('check')\"", "check"}}),
                      "keep('next');");
  ASSERT_NO_FATAL_FAILURE(show("/form.html", "form\nsent\n"));
  ASSERT_EQ(pages_.posts("/sent"), 1);
  ASSERT_NO_FATAL_FAILURE(clickBand(0, 1));
  std::string kept = "form\nsent\nnext\n";
  ASSERT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  struct Move {
    std::string what;
    std::function<void()> make;
  };
  std::vector<Move> moves = {{"the page's Back", [&] { clickBand(0, 3); }}};
  if (GetParam() == PageView::kBrowser) {
    moves.push_back({"the bar's Back", [&] {
                       const AccessibleObject* back = readUntil([](const AccessibleObject& node) {
                         return isShownButton(node, "Goback");
                       });
                       ASSERT_NE(back, nullptr) << describe(tree_);
                       clickObject(*back);
                     }});
  }
  const std::string title = "Send the Form Again?";
  for (const Move& move : moves) {
    // Escape, then the close of the window, as a window manager sends it: nothing is sent, and
    // the page shown goes on working.
    for (const std::string answer : {"Escape", "close"}) {
      SCOPED_TRACE(move.what + ", " + answer);
      ASSERT_NO_FATAL_FAILURE(move.make());
      const PrivateXServer::WindowId question = windowTitled(title, 60s);
      ASSERT_NE(question, 0u) << readFile(log());
      if (answer == "Escape") {
        ASSERT_TRUE(x_->type(question, {"Escape"}));
      } else {
        x_->close(question);
      }
      ASSERT_TRUE(until([&] { return x_->windowsTitled(title).empty(); })) << readFile(log());
      ASSERT_NO_FATAL_FAILURE(clickBand(2, 3));
      kept += "check\n";
      EXPECT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
      EXPECT_EQ(pages_.posts("/sent"), 1);
    }
  }
  // Send Again sends it.
  ASSERT_NO_FATAL_FAILURE(moves.back().make());
  ASSERT_NE(windowTitled(title, 60s), 0u) << readFile(log());
  const AccessibleObject* send =
      readUntil([](const AccessibleObject& node) { return isShownButton(node, "Send Again"); });
  ASSERT_NE(send, nullptr) << describe(tree_);
  ASSERT_NO_FATAL_FAILURE(clickObject(*send));
  kept += "sent\n";
  EXPECT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  EXPECT_EQ(pages_.posts("/sent"), 2);
}

// The page shows the answer to a form it sent with POST, goes on to another page, and goes back:
// the person is asked whether to send the form again. The page's process ends while the question
// is up: the application loads the page again by itself, which would send the form, and asks the
// same question first. "Don't Send" (Escape) shows the page that was shown, which works; asked
// again and the process ended again, Send Again sends the form, once.
TEST_P(PageLimitsTest, APageProcessEndingDuringTheQuestionSendsNoFormUnasked) {
  if (GetParam() != PageView::kMain) GTEST_SKIP() << "the main view's page processes are ended";
  pages_.scriptedPage("/form.html", "<form method=post action=/sent><input name=pay value=10>",
                      "keep('form');\n"
                      "setTimeout(function () { document.forms[0].submit(); }, 0);");
  pages_.scriptedPage("/sent", bandsBody({{"a", "href=\"/next.html\"", "next"}}), "keep('sent');");
  pages_.scriptedPage("/next.html",
                      bandsBody({{"div", "onclick=\"history.back()\"", "back"},
                                 {"div", "", "next"},
                                 {"div", "onclick=\"keep('check')\"", "check"}}),
                      "keep('next');");
  ASSERT_NO_FATAL_FAILURE(show("/form.html", "form\nsent\n"));
  ASSERT_NO_FATAL_FAILURE(clickBand(0, 1));
  std::string kept = "form\nsent\nnext\n";
  ASSERT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  const std::string title = "Send the Form Again?";
  // Back to the form's answer, and the page's process ended while the question is up: the
  // question the application's own reload asks replaces it.
  auto backAndEnd = [&] {
    ASSERT_NO_FATAL_FAILURE(clickBand(0, 3));
    const PrivateXServer::WindowId first = windowTitled(title, 60s);
    ASSERT_NE(first, 0u) << readFile(log());
    const size_t ends = logged("WebView: the page's process ");
    ASSERT_GE(killPageProcesses(), 1);
    ASSERT_TRUE(until([&] { return logged("WebView: the page's process ") > ends; }))
        << readFile(log());
    ASSERT_TRUE(until([&] {
      const std::vector<PrivateXServer::WindowId> shown = x_->windowsTitled(title);
      return shown.size() == 1 && shown.front() != first;
    })) << readFile(log());
    wait(1s);
    EXPECT_EQ(pages_.posts("/sent"), 1) << readFile(log());
  };
  ASSERT_NO_FATAL_FAILURE(backAndEnd());
  ASSERT_TRUE(x_->type(windowTitled(title, 10s), {"Escape"}));
  ASSERT_TRUE(until([&] { return x_->windowsTitled(title).empty(); })) << readFile(log());
  kept += "next\n";
  ASSERT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  ASSERT_NO_FATAL_FAILURE(clickBand(2, 3));
  kept += "check\n";
  EXPECT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  EXPECT_EQ(pages_.posts("/sent"), 1);

  ASSERT_NO_FATAL_FAILURE(backAndEnd());
  const AccessibleObject* send =
      readUntil([](const AccessibleObject& node) { return isShownButton(node, "Send Again"); });
  ASSERT_NE(send, nullptr) << describe(tree_);
  ASSERT_NO_FATAL_FAILURE(clickObject(*send));
  kept += "sent\n";
  EXPECT_TRUE(keeps(kept)) << pages_.kept() << readFile(log());
  EXPECT_EQ(pages_.posts("/sent"), 2);
}

// A page takes a link dropped on it and goes there itself, from its drop handler: its own
// navigation, which loads as any other would.
TEST_P(PageLimitsTest, APageThatTakesADroppedLinkGoesThere) {
  openAllInView_ = true;
  pages_.scriptedPage("/elsewhere.html", "elsewhere", "keep('elsewhere shown');");
  pages_.scriptedPage("/takes.html", bandsBody({{"div", "id=zone", "drop here"}}),
                      "var zone = document.getElementById('zone');\n"
                      "zone.addEventListener('dragover', function (e) { e.preventDefault(); });\n"
                      "zone.addEventListener('drop', function (e) {\n"
                      "  e.preventDefault();\n"
                      "  keep('drop');\n"
                      "  location.href = e.dataTransfer.getData('URL');\n"
                      "});\n"
                      "keep('ready');");
  ASSERT_NO_FATAL_FAILURE(show("/takes.html", "ready\n"));
  const auto [x, y] = band(0, 1);
  PrivateXServer::Drop drop = x_->drop(main_, x, y, {pages_.url("/elsewhere.html")}, 60s);
  EXPECT_TRUE(drop.accepted && drop.finished) << drop.accepted << drop.finished;
  EXPECT_TRUE(keeps("ready\ndrop\nelsewhere shown\n")) << pages_.kept() << readFile(log());
  EXPECT_EQ(logged("what was dropped on the page is not loaded"), 0u) << readFile(log());
}

// A file dragged from another program onto the page's drop zone reaches the page's handlers, as
// in any web view. Dropped beside it, where the page takes no drop, neither a file page nor a link
// is loaded in the view, and the page goes on working.
TEST_P(PageLimitsTest, ADropReachesThePageAndNavigatesNoView) {
  const fs::path dropped = dir_ / "dropped.html";
  writeFile(dropped, "<html><body><script>var r = new XMLHttpRequest(); r.open('GET', '" +
                         pages_.url("/keep?dropped page shown") +
                         "', false); r.send();</script></body></html>");
  pages_.scriptedPage("/elsewhere.html", "elsewhere", "keep('elsewhere shown');");
  pages_.scriptedPage(
      "/drops.html",
      bandsBody({{"div", "id=zone", "drop here"},
                 {"div", "", "not here"},
                 {"div", "onclick=\"keep('check')\"", "check"}}),
      "var zone = document.getElementById('zone');\n"
      "zone.addEventListener('dragover', function (e) { e.preventDefault(); });\n"
      "zone.addEventListener('drop', function (e) {\n"
      "  e.preventDefault();\n"
      "  keep('drop ' + e.dataTransfer.types.join(' '));\n"
      "});\n"
      "addEventListener('pagehide', function () { navigator.sendBeacon('/keep?pagehide'); });\n"
      "keep('ready');");
  ASSERT_NO_FATAL_FAILURE(show("/drops.html", "ready\n"));
  const std::string file = "file://" + dropped.string();

  auto [x, y] = band(0, 3);
  PrivateXServer::Drop drop = x_->drop(main_, x, y, {file}, 60s);
  EXPECT_TRUE(drop.accepted && drop.dataAsked && drop.finished)
      << drop.answered << drop.accepted << drop.dataAsked << drop.finished;
  EXPECT_TRUE(keeps("ready\ndrop text/uri-list text/html\n")) << pages_.kept() << readFile(log());

  const std::string notLoaded = "WebView: what was dropped on the page is not loaded: ";
  std::tie(x, y) = band(1, 3);
  // A link is loaded as the engine spells it, whichever way the dragging program wrote it.
  const std::string root = pages_.url("/");
  const std::string shouted = "HTTP://" + root.substr(std::string("http://").size(),
                                                      root.size() - std::string("http:///").size());
  const std::pair<std::string, std::string> drops[] = {
      {file, file},
      {shouted, root},
      {pages_.url("/elsewhere.html"), pages_.url("/elsewhere.html")}};
  for (const auto& [uri, loaded] : drops) {
    SCOPED_TRACE(uri);
    (void)x_->drop(main_, x, y, {uri}, 60s);
    EXPECT_TRUE(until([&] { return logged(notLoaded + loaded) == 1; })) << readFile(log());
  }
  ASSERT_NO_FATAL_FAILURE(clickBand(2, 3));
  EXPECT_TRUE(keeps("ready\ndrop text/uri-list text/html\ncheck\n"))
      << pages_.kept() << readFile(log());
  wait(1s);
  EXPECT_EQ(pages_.kept(), "ready\ndrop text/uri-list text/html\ncheck\n");
}

}  // namespace
}  // namespace portico::testing
