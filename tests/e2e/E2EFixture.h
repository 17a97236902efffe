#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/FileBytes.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

// GTK's widget type (gtk/gtk.h), for findWidget() and findButton().
typedef struct _GtkWidget GtkWidget;

namespace portico::platform {
class WebView;
class WebKitGtkWebView;
}  // namespace portico::platform

namespace portico::testing {

// The base of end-to-end tests on the real WebKitGTK: the test platform over the GLib main loop
// on the default context; skips the test when there is no display, and offers a throw-away bundle
// folder. Derived fixtures add the bundle and the web view factory. Main (test) thread only.
class E2EFixture : public PlatformFixture {
 protected:
  // Synchronous evaluations wait up to kScriptWait in these tests.
  E2EFixture();
  ~E2EFixture() override;

  // Generous: a first page may have to start WebKit's processes.
  static constexpr std::chrono::seconds kLimit{180};
  // How long a page's synchronous evaluation waits here (WebKitGtkWebView::setScriptTimeout):
  // far longer than the application's own wait, since these pages share the machine with many
  // other test programs and can answer late; an answer that comes late is no fault. A test of
  // the wait itself sets the application's wait back.
  static constexpr std::chrono::seconds kScriptWait{20};

  void SetUp() override;
  void TearDown() override;

  platform::RunLoop& loop() { return *platform().mainRunLoop; }
  const std::filesystem::path& bundleDir() const { return bundle_.path(); }

  // Writes a bundle into bundleDir(): Info.plist, Portico.plist with `porticoPlistBody` (the
  // entries inside its top-level dict), the page script www/portico.js from the checkout's
  // bundle, and www/index.html with `indexHtml` unless it is empty. Installs the bundle.
  void writeBundle(std::string_view porticoPlistBody, std::string_view indexHtml);

  // Runs the main loop until `predicate` holds, failing the test after `limit`.
  bool spinUntil(const std::function<bool()>& predicate, std::string_view what,
                 std::chrono::milliseconds limit = kLimit);

  // A new web view whose data and cache folders are in `folder`, once it has loaded a small page
  // written there (which starts WebKit's processes for it); null, with a failure, when the page
  // does not load within kLimit.
  std::shared_ptr<platform::WebKitGtkWebView> showPageInNewWebView(
      const std::filesystem::path& folder);

  // Evaluates `script` in `webView` again and again, turning the main loop in between, until it
  // answers `expected`, failing the test after `limit`. Returns the last answer.
  std::string evaluateUntil(platform::WebView& webView, std::string_view script,
                            std::string_view expected, std::chrono::milliseconds limit = kLimit);

 private:
  TempDir bundle_;
  // The application's sounds, recordings and cameras share the machine with many other test
  // programs and may start late.
  PatientPipelines patience_;
};

// The first widget at or below `widget` in the GTK widget tree for which `matches` holds, or null.
GtkWidget* findWidget(GtkWidget* widget, const std::function<bool(GtkWidget*)>& matches);
// The button labelled `label` below `widget` in the GTK widget tree, or null.
GtkWidget* findButton(GtkWidget* widget, const std::string& label);
// The row of a list (a GtkListBoxRow) under `widget` whose label reads `label`, or null.
GtkWidget* findRow(GtkWidget* widget, const std::string& label);

// The checkout's folder (PORTICO_SOURCE_DIR, set by the test registration).
std::filesystem::path sourceDir();

// A PNG picture of `width` × `height` pixels, the pixel at (x, y) of the colour `argb(x, y)`
// (0xAARRGGBB).
std::string pictureAsPNG(uint32_t width, uint32_t height,
                         const std::function<uint32_t(uint32_t x, uint32_t y)>& argb);
// A PNG picture of `width` × `height` opaque pixels, all of the colour 0xRRGGBB.
std::string solidPNG(uint32_t width, uint32_t height, uint32_t rgb);

// Writes `text` to `path`, creating its folders.
void writeFile(const std::filesystem::path& path, std::string_view text);

// A home and a bundle in a test folder, for a page that reports by keeping lines.
struct KeepingPage {
  std::filesystem::path home;    // <dir>/home, with its Documents folder
  std::filesystem::path bundle;  // <dir>/bundle
  std::filesystem::path seen;    // the lines kept: the home's Documents/seen.txt (links resolved)
};
// Makes, in `dir`, a home and a copy of the checkout's bundle whose start page loads the page
// script, defines keep(line), which keeps each line it is given in `seen` (through the file
// plug-in), and then runs `script`.
KeepingPage writeKeepingPage(const std::filesystem::path& dir, std::string_view script);
// Writes the start page of `page` anew, running `script` after keep() is defined: the next
// start runs it, with the home as the last run left it.
void rewriteKeepingPage(const KeepingPage& page, std::string_view script);
// Replaces the start page of the checkout's bundle copied to `bundle` (its Portico.plist's
// "index.html") with `page`; fails the test when the bundle's settings name another one.
void setStartPage(const std::filesystem::path& bundle, const std::string& page);

// Turns `loop` until `predicate` holds, asking it every `interval` (for what no event of the loop
// announces: another process's files and exit), at most `limit`; returns whether it held.
bool pollUntil(platform::RunLoop& loop, const std::function<bool()>& predicate,
               std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// The `portico` program under test (PORTICO_PROGRAM, set by the test registration).
std::filesystem::path program();
// Starts `portico` with `arguments`, its output going to `log`; returns its process id (-1 when
// it cannot be started).
pid_t startPortico(const std::vector<std::string>& arguments, const std::filesystem::path& log);
// Starts `argv` (argv[0] looked up in PATH when it holds no '/'), its output going to `log`, and
// `descriptor3` (unless -1), a descriptor of the test's, as its descriptor 3; returns its process
// id (-1 when it cannot be started).
pid_t startProgram(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   int descriptor3 = -1);
// Starts `argv` as startProgram() does, and reads the first line it writes to its descriptor 3 (a
// display's number, a bus's address), waiting a minute at most: its process id (-1 when it
// could not be started) and the line without its end (empty when none came).
std::pair<pid_t, std::string> startProgramSayingLine(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& log);
// Waits for the process `pid` to end and returns its wait status. A program that ends with
// LeakSanitizer's report fails the running test (expectNoLeakReport).
int waitFor(pid_t pid);

// The exit status a program of ours ends with when LeakSanitizer finds a leak at its exit: the
// exitcode the test registrations set in LSAN_OPTIONS, one no program of ours gives of its own,
// so that a leak is never taken for the program's own outcome (nor an outcome for a leak).
inline constexpr int kLeakReportStatus = 23;
// Fails the running test when `status`, the wait status of the program `pid` a test started,
// is that of a program that ended with LeakSanitizer's report: its exit status is
// kLeakReportStatus, or the output startProgram() sent to its log holds the report. The
// failure shows the report. A program killed by a signal ends without one: LeakSanitizer runs
// as a program exits.
void expectNoLeakReport(pid_t pid, int status);
// LeakSanitizer's report in a program's `output`, from its first line to its summary (the first
// of a long one); empty when there is none. For a program the test did not start itself, whose
// status it cannot read.
std::string leakReportIn(const std::string& output);
// Runs `portico` to its end and returns its wait status. The program ends by itself: a smoke run
// gives up on its first page after a minute.
int runPortico(const std::vector<std::string>& arguments, const std::filesystem::path& log);

// Sends each request line to the UI driver at `socket` and returns the answer lines, joined
// ("cannot connect" when nobody listens).
std::string askDriver(const std::filesystem::path& socket,
                      const std::vector<std::string>& requests);

// Asks the UI driver at `socket` for the screens until `page` shows (a minute at most); returns
// the last answer.
std::string screensOnceShown(const std::filesystem::path& socket, const std::string& page);

}  // namespace portico::testing
