// Text typed into the application's screens as people type it: the real program on an X server of
// the test's own, driven by real keys and clicks (XTest) where its screens are drawn (read as a
// screen reader reads them, over AT-SPI), what each field holds read through the UI driver.
// Characters are composed with GTK's own input method (Ctrl+Shift+U, the character's hex digits,
// then Return), as with every input method that makes a character of several keys: while a field
// holds a composition, the keys that edit, end or cancel it are the input method's, never the
// screen's. A click anywhere a field is drawn focuses that field.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/json/JSONSerialization.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/e2e/Atspi.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/services/mall/LoopbackMallServer.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the first page may have to start WebKit's processes on a busy machine.
constexpr auto kComposeShowLimit = 120s;
// What the keys typed do shows within this time.
constexpr auto kComposeTypedLimit = 30s;

// The keys that compose the character of the code point `hex` (its hex digits) with GTK's own
// input method, up to its last digit: the composition stays open, drawn in the field, until Return
// or Space commits it or Escape cancels it.
std::vector<std::string> composing(const std::string& hex) {
  std::vector<std::string> keys = {"Control_L+Shift_L+u"};
  for (char digit : hex) keys.emplace_back(1, digit);
  return keys;
}

// The top screen of the UI driver's answer `screens`, or null.
base::DictionaryRef topScreen(const std::string& screens) {
  auto parsed = platform::JSONSerialization::JSONObjectWithData(screens);
  if (!parsed.ok() || !parsed->asDictionary()) return nullptr;
  const base::Value* all = parsed->asDictionary()->find("screens");
  if (all == nullptr || !all->asArray() || all->asArray()->count() == 0) return nullptr;
  return all->asArray()->at(all->asArray()->count() - 1).asDictionary();
}

// The text of the top screen's field `placeholder` in the answer `screens`; none while the top
// screen lists no such field.
std::optional<std::string> fieldText(const std::string& screens, const std::string& placeholder) {
  base::DictionaryRef top = topScreen(screens);
  const base::Value* fields = top ? top->find("fields") : nullptr;
  if (fields == nullptr || !fields->asArray()) return std::nullopt;
  for (const base::Value& field : *fields->asArray()) {
    base::DictionaryRef f = field.asDictionary();
    if (!f || !f->find("placeholder") || f->find("placeholder")->asString() != placeholder) {
      continue;
    }
    const base::Value* text = f->find("text");
    return text != nullptr && text->asString() ? std::string(*text->asString()) : std::string();
  }
  return std::nullopt;
}

// The URL of the page the top screen shows in the answer `screens`, or "".
std::string pageURL(const std::string& screens) {
  base::DictionaryRef top = topScreen(screens);
  const base::Value* url = top ? top->find("url") : nullptr;
  return url != nullptr && url->asString() ? std::string(*url->asString()) : std::string();
}

// The in-app browser's page: one field filling it, whose text the page's address carries after
// '#' (escaped), so that the UI driver tells it; "#ready" once it can be typed into.
constexpr const char* kBrowserPage =
    "<html><body style='margin:0'>"
    "<input id='field' style='position:fixed;left:0;top:0;width:100%;height:100%'>"
    "<script>\n"
    "var field = document.getElementById('field');\n"
    "field.addEventListener('input', function () {\n"
    "  history.replaceState(null, '', '#' + encodeURIComponent(field.value));\n"
    "});\n"
    "history.replaceState(null, '', '#ready');\n"
    "</script></body></html>";

// A device that sends text messages: the composer opens.
constexpr const char* kTextingDevice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>canSendText</key><true/></dict></plist>\n";

// The page's scripts that open the screens with fields, each keeping the screen's answer.
constexpr const char* kNewContact =
    "Portico.exec('com.portico.contacts', 'newContact', [], {},\n"
    "  function (id) { keep('new ' + (id >= 0 ? 'saved' : id)); });";
constexpr const char* kContactEditor =
    "Portico.exec('com.portico.contacts', 'save', [],\n"
    "  {contact: {name: {givenName: 'Ann', familyName: 'Lee'}}},\n"
    "  function (c) {\n"
    "    Portico.exec('com.portico.contacts', 'displayContact', [c.id], {allowsEditing: 'true'},\n"
    "                 function () {}, function () {});\n"
    "  }, function (e) { keep('save error ' + JSON.stringify(e)); });";
constexpr const char* kComposer =
    "Portico.exec('com.portico.message', 'sendSMS', [],\n"
    "  {phoneNumber: '+49 30 1111', messageContent: ''},\n"
    "  function (a) { keep('sms ' + a); }, function (e) { keep('sms error ' + e); });";
constexpr const char* kMallPoints =
    "Portico.exec('com.portico.shop', 'getVELKGetUserPoint', [],\n"
    "  {v1: 'u-7', v2: 'north', v3: '1'},\n"
    "  function (text) { keep('points ' + JSON.parse(text).points); },\n"
    "  function (e) { keep('error ' + JSON.stringify(e)); });";
constexpr const char* kPrompt =
    "setTimeout(function () { keep('prompt ' + prompt('Your name?', '')); }, 300);";
constexpr const char* kBrowser =
    "Portico.exec('com.portico.commonfunctions', 'openBrowser', [],\n"
    "  {url: location.href.replace('index.html', 'other.html'), needCloseCallback: 'true'},\n"
    "  function (answer) { if (answer === 'closed') keep('browser closed'); });";

// A screen with a text field, as a test opens it.
struct FieldScreen {
  std::string className;  // what the UI driver names it while it shows ("prompt" for the dialog)
  std::string script;     // the page's, which opens it
  std::string focused;    // the accessible name of what has the keyboard once it shows
  std::vector<std::string> arguments = {};  // the program's further arguments
  bool sheet = false;  // the HTTP engine's login sheet, for which the page asks a proxy's mall
};

class InputMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = platform::GlibRunLoop::createForMainThread();
    shared_ = std::make_unique<ScopedChildEnv>("PORTICO_SHARED", (dir_ / "shared").string());
    texting_ = dir_ / "texting.plist";
    writeFile(texting_, kTextingDevice);
    // The HTTP engine's login sheet: a proxy that wants Basic credentials before it reaches the
    // mall, whose points the page asks for by a name only the proxy knows (a loopback address
    // never goes through a proxy).
    mall_.setHandler([](const services::mall::testing::MallCall&) {
      services::mall::testing::MallReply reply;
      reply.content = base::makeDictionary({{"points", 42}});
      return reply;
    });
    proxy_.requireBasic("pat", "secret!");
    proxy_.resolveToLoopback("mall.test");
    if (!bus_.ok())
      GTEST_SKIP() << "no accessibility bus (are dbus-daemon and at-spi2-core there?)";
    x_ = std::make_unique<PrivateXServer>(dir_ / "x");
    if (!x_->ok()) GTEST_SKIP() << "no X server of the test's own (is Xvfb installed?)";
  }

  void TearDown() override { stop(); }

  // Ends the program started last.
  void stop() {
    if (running_ <= 0) return;
    ::kill(running_, SIGTERM);
    waitFor(running_);
    running_ = -1;
  }

  // Starts the program on the test's X server in a folder of its own, over a keeping page that
  // opens `screen`, with GTK's own input method, the UI driver and the accessibility bus; waits
  // until the screen shows with the keyboard on its first field. Fails the test when that does not
  // happen.
  void open(const FieldScreen& screen) {
    PrivateXServer& x = *x_;
    stop();
    run_ = dir_ / ("run" + std::to_string(++runs_));
    page_ = writeKeepingPage(run_, screen.script);
    writeFile(page_.bundle / "www/other.html", kBrowserPage);
    std::vector<std::unique_ptr<ScopedChildEnv>> set;
    if (screen.sheet) {
      const fs::path settings = page_.bundle / "Portico.plist";
      std::string plist = readFile(settings);
      const std::string entry = "<key>PelkUesManager</key>\n\t<dict>";
      ASSERT_NE(plist.find(entry), std::string::npos);
      std::string mall = mall_.baseURL();
      mall.replace(mall.find("127.0.0.1"), std::string("127.0.0.1").size(), "mall.test");
      plist.replace(plist.find(entry), entry.size(),
                    entry + "<key>ServiceBaseURL</key><string>" + mall + "</string>");
      writeFile(settings, plist);
      set.push_back(std::make_unique<ScopedChildEnv>(
          "http_proxy", "http://127.0.0.1:" + std::to_string(proxy_.port())));
    }
    {
      ScopedChildEnv display("DISPLAY", x.name());
      ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
      ScopedChildEnv backend("GDK_BACKEND", "x11");
      ScopedChildEnv inputMethod("GTK_IM_MODULE", "gtk-im-context-simple");
      std::vector<std::string> arguments = {"--bundle",    page_.bundle.string(),
                                            "--home",      page_.home.string(),
                                            "--ui-driver", driver().string()};
      arguments.insert(arguments.end(), screen.arguments.begin(), screen.arguments.end());
      running_ = startPortico(arguments, log());
    }
    ASSERT_GT(running_, 0);
    const std::string shown = screensWhen(
        [&](const std::string& s) { return s.find(screen.className) != std::string::npos; });
    ASSERT_NE(shown.find(screen.className), std::string::npos) << readFile(log()) << kept();
    const bool dialog = screen.className == "prompt";
    window_ = x.windowTitled(dialog ? "This Page" : "Portico", *loop_, kComposeShowLimit);
    ASSERT_NE(window_, 0u) << readFile(log());
    // The keyboard goes to the window, as a window manager gives it to a window that shows.
    ASSERT_TRUE(x.type(window_, {}));
    // The screen has settled once the keyboard is where it starts (a navigation pushes its
    // controllers one after the other).
    auto settled = [&](const std::vector<AccessibleObject>& tree) {
      const AccessibleObject* focused = findWithState(tree, "focused");
      return focused != nullptr && focused->name == screen.focused;
    };
    const std::vector<AccessibleObject> tree = treeWhen(settled, kComposeShowLimit);
    ASSERT_TRUE(settled(tree)) << describe(tree) << readFile(log());
  }

  fs::path driver() const { return run_ / "driver.sock"; }
  fs::path log() const { return run_ / "portico.txt"; }
  std::string kept() const { return readFile(page_.seen); }
  std::string screens() { return askDriver(driver(), {R"({"cmd":"screens"})"}); }

  // The UI driver's screens once `holds` is true of them (`limit` at most); the last answer.
  std::string screensWhen(const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds limit = kComposeShowLimit) {
    std::string answer;
    pollUntil(
        *loop_,
        [&] {
          answer = fs::exists(driver()) ? screens() : "";
          return holds(answer);
        },
        limit, 50ms);
    return answer;
  }

  // The program's accessible objects once `holds` is true of them (`limit` at most); the last
  // reading.
  std::vector<AccessibleObject> treeWhen(
      const std::function<bool(const std::vector<AccessibleObject>&)>& holds,
      std::chrono::milliseconds limit) {
    return accessibleTreeWhen(bus_, running_, holds, limit);
  }

  // Where the field named `name` is drawn on the screen, once it shows (none when it never does).
  std::optional<AccessibleObject::Extents> fieldPlace(const std::string& name) {
    auto field = [&](const AccessibleObject& node) {
      return node.name == name && (node.role == "text" || node.role == "password text") &&
             node.has("showing") && node.extents && node.extents->width > 0 &&
             node.extents->height > 0;
    };
    const std::vector<AccessibleObject> tree =
        treeWhen([&](const auto& t) { return std::find_if(t.begin(), t.end(), field) != t.end(); },
                 kComposeTypedLimit);
    auto found = std::find_if(tree.begin(), tree.end(), field);
    if (found == tree.end()) {
      ADD_FAILURE() << name << " never showed\n" << describe(tree);
      return std::nullopt;
    }
    return found->extents;
  }

  // Clicks at (`x`, `y`) of the screen, in the screen's window.
  bool clickAt(int x, int y) {
    const PrivateXServer::Place window = x_->placeOf(window_);
    return x_->click(window_, x - window.x, y - window.y);
  }

  AccessibilityBus bus_;
  TempDir tempDir_;
  fs::path dir_ = tempDir_.path();
  std::unique_ptr<platform::RunLoop> loop_;
  std::unique_ptr<ScopedChildEnv> shared_;
  fs::path texting_;
  services::mall::testing::LoopbackMallServer mall_;
  LoopbackProxy proxy_;
  std::unique_ptr<PrivateXServer> x_;
  fs::path run_;
  int runs_ = 0;
  KeepingPage page_;
  pid_t running_ = -1;
  PrivateXServer::WindowId window_ = 0;
};

// Each screen with a text field, its field (the last of its form, where Return presses the
// screen's default button) holding a composition: Tab and Escape go to the input method (Tab is
// refused, Escape cancels the composition), and the screen stays up with the keyboard where it
// was; Backspace takes back a digit, and Return commits the character. The field then holds what
// was typed, whole (the login sheet's proxy gets the whole password), and only then do the
// screen's own keys act on the screen: the page hears its answer.
TEST_F(InputMethodTest, KeysThatEndACompositionStayWithTheInputMethodOnEveryScreen) {
  PrivateXServer& x = *x_;
  struct Row {
    std::string name;
    FieldScreen screen;
    std::string field;  // its accessible name and placeholder; empty for the page's field
    std::vector<std::string> typed;   // the plain keys typed before the compositions
    std::string code;                 // the composed character's code point, in hex
    std::optional<std::string> text;  // what the field then holds (none: not told, a password)
    std::vector<std::string> leave;   // the keys that then leave the screen
    std::string answer;               // what the page then keeps ("": nothing)
    std::vector<std::pair<std::string, std::string>> filled = {};  // the other fields' texts
  };
  const std::vector<Row> rows = {
      {"New Contact",
       {"ABNewPersonViewController", kNewContact, "First name"},
       "E-mail",
       {"z", "w"},
       "4f60",
       "zw你",
       {"Return"},
       "new saved"},
      {"the contact editor",
       {"ABPersonViewController", kContactEditor, "First name"},
       "E-mail",
       {"z", "w"},
       "4f60",
       "zw你",
       {"Return"},
       ""},
      {"the text-message composer",
       {"MFMessageComposeViewController",
        kComposer,
        "Message",
        {"--device-profile", texting_.string()}},
       "Message",
       {"z", "w"},
       "4f60",
       "zw你",
       {"Escape"},
       "sms canceled"},
      {"the proxy's login sheet",
       {"WireAuthenticationDialog", kMallPoints, "User", {}, true},
       "Password",
       {"s", "e", "c", "r", "e", "t"},
       "21",
       std::nullopt,
       {"Return"},
       "points 42",
       {{"User", "pat"}}},
      {"a page's prompt",
       {"prompt", kPrompt, ""},
       "",
       {"z", "w"},
       "4f60",
       "zw你",
       {"Return"},
       "prompt zw你"},
      {"the in-app browser's page",
       {"KWebViewController", kBrowser, "Goback"},
       "",
       {"z", "w"},
       "4f60",
       "zw%E4%BD%A0",
       {"Escape"},
       "browser closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(open(row.screen));
    const bool inPage = row.screen.className == "KWebViewController";
    for (const auto& [field, text] : row.filled) {
      ASSERT_EQ(askDriver(driver(), {R"({"cmd":"fill","field":")" + field + R"(","text":")" + text +
                                     R"("})"}),
                "{\"ok\":true}\n")
          << readFile(log());
    }
    // The keyboard into the field: a click where it is drawn.
    if (inPage) {
      ASSERT_FALSE(screensWhen([](const std::string& s) {
                     return pageURL(s).ends_with("other.html#ready");
                   }).empty());
      const PrivateXServer::Place window = x.placeOf(window_);
      ASSERT_TRUE(x.click(window_, window.width / 2, window.height * 2 / 3));
    } else if (!row.field.empty() && row.field != row.screen.focused) {
      const std::optional<AccessibleObject::Extents> place = fieldPlace(row.field);
      ASSERT_TRUE(place.has_value());
      ASSERT_TRUE(clickAt(place->x + place->width / 2, place->y + place->height / 2));
    }
    const std::string before = kept();
    std::vector<std::string> keys = row.typed;
    // Composed, refused by Tab and cancelled by Escape.
    for (const std::vector<std::string>& more :
         {composing(row.code), std::vector<std::string>{"Tab", "Escape"}}) {
      keys.insert(keys.end(), more.begin(), more.end());
    }
    // Composed with one digit wrong, taken back by Backspace, and committed by Return.
    std::string wrong = row.code;
    wrong.back() = wrong.back() == '1' ? '2' : '1';
    for (const std::vector<std::string>& more :
         {composing(wrong),
          std::vector<std::string>{"BackSpace", std::string(1, row.code.back()), "Return"}}) {
      keys.insert(keys.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(x.press(keys));
    auto holdsText = [&](const std::string& s) {
      if (s.find(row.screen.className) == std::string::npos) return false;
      if (inPage) return pageURL(s).ends_with("#" + *row.text);
      return fieldText(s, row.field) == row.text;
    };
    if (row.text) {
      const std::string typed = screensWhen(holdsText, kComposeTypedLimit);
      EXPECT_TRUE(holdsText(typed)) << typed << "\n" << readFile(log());
    }
    // The screen is still up: the page heard nothing of it.
    EXPECT_EQ(kept(), before);
    ASSERT_TRUE(x.press(row.leave));
    auto left = [&](const std::string& s) {
      return inPage ? pageURL(s).find("other.html") == std::string::npos
                    : !fieldText(s, row.field).has_value();
    };
    EXPECT_TRUE(left(screensWhen(left, kComposeTypedLimit))) << screens() << readFile(log());
    if (!row.answer.empty()) {
      EXPECT_TRUE(pollUntil(
          *loop_, [&] { return kept() == before + row.answer + "\n"; }, kComposeTypedLimit))
          << kept() << readFile(log());
    }
  }
}

// A first click in the right end of a field, inside its frame (6 pixels from its right edge, where
// GTK draws the field's padding), focuses that field on every screen with fields: the key typed
// next goes into it, not into the field that had the keyboard.
TEST_F(InputMethodTest, AClickInAFieldsRightEndFocusesIt) {
  PrivateXServer& x = *x_;
  struct Row {
    std::string name;
    FieldScreen screen;
    std::vector<std::string> away;  // the keys that first take the keyboard off the field
    std::string field;              // its accessible name and placeholder
  };
  const std::vector<Row> rows = {
      {"New Contact", {"ABNewPersonViewController", kNewContact, "First name"}, {}, "E-mail"},
      {"the contact editor",
       {"ABPersonViewController", kContactEditor, "First name"},
       {},
       "E-mail"},
      {"the text-message composer",
       {"MFMessageComposeViewController",
        kComposer,
        "Message",
        {"--device-profile", texting_.string()}},
       {"Tab"},
       "Message"},
      {"the proxy's login sheet",
       {"WireAuthenticationDialog", kMallPoints, "User", {}, true},
       {"Tab"},
       "User"},
      {"a page's prompt", {"prompt", kPrompt, ""}, {"Tab"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(open(row.screen));
    ASSERT_TRUE(x.press(row.away));
    const std::optional<AccessibleObject::Extents> place = fieldPlace(row.field);
    ASSERT_TRUE(place.has_value());
    ASSERT_TRUE(clickAt(place->x + place->width - 6, place->y + place->height / 2));
    ASSERT_TRUE(x.press({"q"}));
    auto typedInto = [&](const std::string& s) { return fieldText(s, row.field) == "q"; };
    const std::string typed = screensWhen(typedInto, kComposeTypedLimit);
    EXPECT_TRUE(typedInto(typed)) << typed << "\n" << readFile(log());
    // The screen is left by its way out, as a person leaves it.
    ASSERT_TRUE(x.press({"Escape"}));
    auto left = [&](const std::string& s) { return !fieldText(s, row.field).has_value(); };
    EXPECT_TRUE(left(screensWhen(left, kComposeTypedLimit))) << screens() << readFile(log());
  }
}

}  // namespace
}  // namespace portico::testing
