// The screens the page opens (contacts, the text-message composer, the photo picker, the login
// sheet) in the real GTK shell, judged where GTK put them: at a phone's 375 × 667 and at 320 × 480,
// at the desktop's text size and one and a half times it, every text of the screen is drawn
// whole (no label cut short), inside the window, no two texts over each other, and the bar's
// buttons inside the window. Real keys, clicks and the wheel (XTest, on the display the test's
// own window shows on) leave the screens, scroll their lists, and type into them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "base/Value.h"
#include "container/PorticoViewController.h"
#include "http/WireAuthenticationDialog.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/Platform.h"
#include "platform/contacts/AddressBook.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/ImagePicker.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"
#include "sdk/koko_openapi/ui/ZZUiKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"
#include "sdk/parley/PYApi.h"
#include "sdk/parley/WapAuthHandler.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/ScreenJudge.h"
#include "tests/e2e/ShellLaunch.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::app {
namespace {

namespace ab = platform::contacts;
using namespace std::chrono_literals;

constexpr const char* kTitle = "screen-content-e2e";

// The page: each call keeps its answers, in order, as "ok <message>" or "error <message>".
constexpr const char* kPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answers = [];
  function call(service, action, args, options) {
    Portico.exec(service, action, args, options,
                 function (m) { window.answers.push('ok ' + JSON.stringify(m)); },
                 function (m) { window.answers.push('error ' + JSON.stringify(m)); });
  }
</script></body></html>)";

constexpr const char* kLongName =
    "Maximilian Alexander Fitzgerald-Montgomery von Hohenzollern-Sigmaringen";

// A text as long as pages give (612 characters), ending in Chinese.
constexpr const char* kPagesLongText =
    "How to scan: hold the QR code of the parcel steady inside the green frame, about a hand's "
    "width from the camera, until it is read; it is read by itself once it is sharp, and the page "
    "hears what it says at once. In a dim room, turn the torch on with the button at the top "
    "right, and keep bright light off the code's glossy surface: a reflection across the code "
    "stops it being read. A code printed on a curved bottle is read best when the bottle is "
    "turned so that its code faces the camera flat. If nothing is read after a while, move the "
    "phone a little closer or further away, and hold it still. 请将二维码放入框内，即可自动扫描。";

using testing::buttonShowing;
using testing::joined;
using testing::labelShowing;
using testing::layoutFaults;
using testing::mappedOfType;
using testing::placeIn;
using Box = testing::WidgetBox;

class ScreenContentInputTest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    if (settings_ != nullptr) g_object_set(settings_, "gtk-xft-dpi", dpi_, nullptr);
    http::WireHTTPContext::install(std::move(previous_));
    context_.reset();
    shell_.reset();
    delegate_.reset();
    E2EFixture::TearDown();
  }

  // Starts the application on the test's display over the page, with the contacts and message
  // plug-ins, on a device that sends text messages (and whose system version is `system`), and
  // the test's connection to the display for real input. False (and the test is skipped) when
  // there is no X display.
  bool launch(const std::string& system = "8.4") {
    writeBundle(
        "<key>Plugins</key><dict>"
        "<key>com.portico.contacts</key><string>PTContacts</string>"
        "<key>com.portico.message</key><string>MessageManager</string>"
        "<key>com.portico.camera</key><string>PTCamera</string>"
        "<key>com.portico.capture</key><string>PTCapture</string>"
        "<key>com.portico.qrscanner</key><string>PelkMyBarCodePlugin</string>"
        "<key>com.portico.barcode</key><string>KTestClass</string>"
        "<key>com.portico.commonfunctions</key><string>CommonFunctions</string>"
        "<key>com.portico.notification</key><string>PTNotification</string>"
        "<key>com.portico.splashscreen</key><string>PTSplashScreen</string>"
        "</dict><key>ExternalHosts</key><array><string>127.0.0.1</string></array>"
        "<key>AutoHideSplashScreen</key><false/>",
        kPage);
    // The pictures the screens draw themselves with, from the application's bundle.
    for (const char* resource :
         {"Capture.bundle", "Default.png", "nav_title_back_icon.9.png", "scanner_flash.9.PNG", "zbar-back.png",
          "zbar-help.html", "zbar-help-tips.html"}) {
      std::filesystem::copy(testing::sourceDir() / "bundle" / resource, bundleDir() / resource,
                            std::filesystem::copy_options::recursive);
    }
    // The photo library and the camera: a folder each, the camera's picture holding no code.
    const std::filesystem::path library = home() / "library";
    std::filesystem::create_directories(library);
    platform().cameraFolder = home() / "camera";
    testing::writeFile(platform().cameraFolder / "frame1.png", testing::solidPNG(64, 48, 0x336699));
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return platform::WebKitGtkWebView::createUnprivileged();
    };
    auto profile = base::Dictionary::make(
        {{"canSendText", true}, {"systemVersion", system}, {"photoLibrary", library.string()}});
    platform().deviceProfile =
        platform::DeviceProfile::fromDictionary(*profile, "com.portico.test");
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    platform().webViewFactory = webViewFactoryFor(delegate_);
    testing::launchInShell(platform(), *delegate_, kTitle, shell_);
    if (::testing::Test::HasFatalFailure()) return false;
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
    evaluateUntil(*delegate_->webView(), "typeof call", "function");
    // How the device is held becomes known (which brings the splash up), and the splash stays
    // up ("AutoHideSplashScreen" false) until the page takes it away.
    platform().notificationCenter->post(platform::kDeviceOrientationDidChangeNotification, nullptr,
                                        nullptr);
    spinUntil([&] { return splashShown(); }, "the splash");
    page("call('com.portico.splashscreen', 'hide', [], {})");
    spinUntil([&] { return !splashShown(); }, "the splash to go");
    settings_ = gtk_settings_get_default();
    g_object_get(settings_, "gtk-xft-dpi", &dpi_, nullptr);
    const char* display = gdk_display_get_name(gdk_display_get_default());
    x_ = testing::PrivateXServer::attach(display != nullptr ? display : "");
    if (!x_->ok()) return false;
    const auto windows = x_->windowsTitled(kTitle);
    EXPECT_EQ(windows.size(), 1u);
    if (windows.size() != 1) return false;
    window_ = windows.front();
    return true;
  }

  GtkWidget* top() const { return shell_->widget(); }
  platform::UIDriver driver() { return platform::UIDriver(platform().application); }
  // Whether the splash's picture shows over the window.
  bool splashShown() {
    for (const auto& view : driver().windowViews()) {
      if (view.kind == "image" && !view.hidden) return true;
    }
    return false;
  }

  std::string topClass() {
    auto screens = driver().screens();
    return screens.empty() ? std::string() : screens.back().className;
  }

  void page(const std::string& script) {
    (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString(script);
  }
  std::string answers() {
    return delegate_->webView()->stringByEvaluatingJavaScriptFromString("window.answers.join('|')");
  }
  // The page's answers once a search (which always answers) made after everything before it has
  // been answered: what the calls before it answered, and that search's own answer last.
  std::string answersSoFar() {
    page("call('com.portico.contacts', 'search', [], {fields: ['id']})");
    std::string seen;
    spinUntil(
        [&] {
          seen = answers();
          return seen.find("ok [") != std::string::npos;
        },
        "the search's answer");
    return seen;
  }

  // What the calls made since the page last emptied its list answered (answersSoFar() less the
  // search's own answer), joined by "|".
  std::string answersSince() {
    const std::string seen = answersSoFar();
    const size_t search = seen.rfind("ok [");
    return seen.substr(0, search == 0 || search == std::string::npos ? 0 : search - 1);
  }

  // Sizes the window `width` × `height` at `scale` times the desktop's text size and waits until
  // GTK has laid it out so.
  void setWindow(int width, int height, double scale) {
    g_object_set(settings_, "gtk-xft-dpi", static_cast<int>(dpi_ * scale), nullptr);
    gtk_window_resize(GTK_WINDOW(top()), width, height);
    spinUntil(
        [&] {
          return gtk_widget_get_allocated_width(top()) == width &&
                 gtk_widget_get_allocated_height(top()) == height;
        },
        "the window's size", 10s);
    // The screens lay themselves out for it, and GTK draws that (twice: a screen's bar may grow
    // with the text, which lays the screen out again).
    for (int i = 0; i < 2; ++i) {
      shell_->redrawNow();
      waitForPaint();
    }
  }

  // Waits until GTK has painted the window once more.
  void waitForPaint() {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(top());
    if (clock == nullptr) return;
    bool painted = false;
    const gulong handler = g_signal_connect_swapped(
        clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    gtk_widget_queue_draw(top());
    spinUntil([&] { return painted; }, "a paint", 10s);
    g_signal_handler_disconnect(clock, handler);
  }

  // Every size and text scale the screens are judged at; `check` runs at each.
  void atEverySize(const std::function<void()>& check) {
    for (const auto& [width, height] : {std::pair{375, 667}, std::pair{320, 480}}) {
      for (double scale : {1.0, 1.5}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " text " +
                     std::to_string(scale));
        setWindow(width, height, scale);
        check();
      }
    }
  }

  // Waits until the window's layout has no fault (10 s at most) and fails with them otherwise.
  void expectWholeInside() {
    std::vector<std::string> faults;
    (void)loop().runUntil(
        [&] {
          faults = layoutFaults(top());
          return faults.empty();
        },
        10s);
    EXPECT_TRUE(faults.empty()) << joined(faults);
  }

  // Each of `texts` shows as a label of its own and each of `buttons` as a button, all inside the
  // window.
  void expectShown(const std::vector<std::string>& texts, const std::vector<std::string>& buttons) {
    for (const std::string& text : texts) {
      EXPECT_TRUE(spinUntil([&] { return labelShowing(top(), text) != nullptr; }, text, 10s));
    }
    for (const std::string& button : buttons) {
      EXPECT_TRUE(spinUntil([&] { return buttonShowing(top(), button) != nullptr; }, button, 10s));
    }
    expectWholeInside();
  }

  // Clicks the middle of `widget` with the mouse's first button (or turns the wheel there:
  // button 4 up, 5 down).
  bool click(GtkWidget* widget, unsigned button = 1) {
    // Where GTK has laid the widget out, in the window.
    Box box;
    spinUntil(
        [&] {
          box = placeIn(widget, top());
          return box.width > 1 && box.height > 1 && box.x >= 0 && box.y >= 0 &&
                 box.x + box.width <= gtk_widget_get_allocated_width(top()) &&
                 box.y + box.height <= gtk_widget_get_allocated_height(top());
        },
        "the widget's place", 10s);
    return x_->click(window_, box.x + box.width / 2, box.y + box.height / 2, button);
  }

  // `text` as a string of the page's script.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("\\'") : std::string(1, c);
    return out + "'";
  }
  // The scrolled window `widget` lies in, or null.
  static GtkWidget* scrollerOf(GtkWidget* widget) {
    for (GtkWidget* w = gtk_widget_get_parent(widget); w != nullptr; w = gtk_widget_get_parent(w)) {
      if (GTK_IS_SCROLLED_WINDOW(w)) return w;
    }
    return nullptr;
  }
  // Whether all of `widget` shows in the view of `scroller`, scrolled as it is now.
  static bool wholeInView(GtkWidget* widget, GtkWidget* scroller) {
    const Box at = placeIn(widget, scroller);
    return at.height > 0 && at.y >= 0 &&
           at.y + at.height <= gtk_widget_get_allocated_height(scroller);
  }
  // Turns the wheel down over the middle of `scroller` (real input), a notch at a time, until
  // `reached` holds (each notch waiting for GTK to take it); false when it does not within 40
  // notches.
  bool wheelDownUntil(GtkWidget* scroller, const std::function<bool()>& reached) {
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    for (int notch = 0; notch < 40 && !reached(); ++notch) {
      const double before = gtk_adjustment_get_value(scroll);
      if (!click(scroller, 5)) return false;
      // A notch at the end moves nothing: the wait for it ends at its limit.
      (void)loop().runUntil([&] { return gtk_adjustment_get_value(scroll) != before; }, 2s);
    }
    return reached();
  }
  // Presses Tab (real input) until the keyboard is on `widget`, at most `most` times.
  bool tabTo(GtkWidget* widget, int most = 12) {
    for (int i = 0; i < most; ++i) {
      if (gtk_widget_has_focus(widget)) return true;
      if (!x_->press({"Tab"})) return false;
      (void)loop().runUntil([&] { return gtk_widget_has_focus(widget); }, 2s);
    }
    return gtk_widget_has_focus(widget);
  }
  // Writes the window as it shows now to `name`.png in the test's home, for a person to look at.
  void screenshot(const std::string& name) {
    waitForPaint();
    GdkWindow* window = gtk_widget_get_window(top());
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                    gdk_window_get_height(window));
    if (picture == nullptr) return;
    (void)gdk_pixbuf_save(picture, (home() / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
  }

  // Saves a contact with as many values as pages give (40 numbers, three e-mails, two addresses,
  // a note of 612 characters) and gives its id; `lines` becomes what the contact's screen shows
  // of it, a line for each value, in order.
  ab::RecordID addPersonWithMany(std::vector<std::string>& lines) {
    lines = {"First: 伟", "Last: 张"};
    auto person = ab::Person::create();
    person->setValue(ab::kABPersonFirstNameProperty, std::string("伟"));
    person->setValue(ab::kABPersonLastNameProperty, std::string("张"));
    ab::MultiValue phones(ab::kABMultiStringPropertyType);
    for (int i = 0; i < 40; ++i) {
      const std::string number = "+86 10 6552 " + std::to_string(1000 + i);
      phones.addValueAndLabel(number, i % 2 ? ab::kABWorkLabel : ab::kABPersonPhoneMobileLabel);
      lines.push_back("Phone: " + number);
    }
    person->setValue(ab::kABPersonPhoneProperty, phones);
    ab::MultiValue emails(ab::kABMultiStringPropertyType);
    for (const char* email : {"zhang.wei@example.cn", "wei@example.org", "zw@example.com"}) {
      emails.addValueAndLabel(std::string(email), ab::kABHomeLabel);
      lines.push_back(std::string("E-mail: ") + email);
    }
    person->setValue(ab::kABPersonEmailProperty, emails);
    ab::MultiValue addresses(ab::kABMultiDictionaryPropertyType);
    addresses.addValueAndLabel(ab::Dictionary{{ab::kABPersonAddressStreetKey, "建国门外大街1号"},
                                              {ab::kABPersonAddressCityKey, "北京"},
                                              {ab::kABPersonAddressCountryKey, "中国"}},
                               ab::kABWorkLabel);
    addresses.addValueAndLabel(ab::Dictionary{{ab::kABPersonAddressStreetKey, "Ring 1"},
                                              {ab::kABPersonAddressCityKey, "Köln"},
                                              {ab::kABPersonAddressZIPKey, "50667"}},
                               ab::kABHomeLabel);
    person->setValue(ab::kABPersonAddressProperty, addresses);
    lines.push_back("Address: 建国门外大街1号, 北京, 中国");
    lines.push_back("Address: Ring 1, Köln, 50667");
    person->setValue(ab::kABPersonNoteProperty, std::string(kPagesLongText));
    lines.push_back(std::string("Note: ") + kPagesLongText);
    auto book = ab::AddressBook::create(*platform().sandbox);
    EXPECT_TRUE(book.ok());
    if (!book.ok()) return ab::kABRecordInvalidID;
    (*book)->addRecord(person);
    EXPECT_TRUE((*book)->save().ok());
    return person->recordID();
  }

  ab::RecordID addPerson(const std::string& first, const std::string& last,
                         const std::string& phone = {}, const std::string& email = {}) {
    auto book = ab::AddressBook::create(*platform().sandbox);
    EXPECT_TRUE(book.ok());
    auto person = ab::Person::create();
    person->setValue(ab::kABPersonFirstNameProperty, first);
    if (!last.empty()) person->setValue(ab::kABPersonLastNameProperty, last);
    auto list = [](const std::string& value, const char* label) {
      ab::MultiValue values(ab::kABMultiStringPropertyType);
      values.addValueAndLabel(value, label);
      return values;
    };
    if (!phone.empty()) person->setValue(ab::kABPersonPhoneProperty, list(phone, ab::kABWorkLabel));
    if (!email.empty()) person->setValue(ab::kABPersonEmailProperty, list(email, ab::kABHomeLabel));
    (*book)->addRecord(person);
    EXPECT_TRUE((*book)->save().ok());
    return person->recordID();
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  std::unique_ptr<testing::PrivateXServer> x_;
  testing::PrivateXServer::WindowId window_ = 0;
  GtkSettings* settings_ = nullptr;
  int dpi_ = 0;
  std::shared_ptr<http::WireHTTPContext> context_;
  std::shared_ptr<http::WireHTTPContext> previous_;
};

// A saved contact shown by the page: each value on a line of its own, whole; the screen is left
// by its back button and by Escape, and the page hears nothing from a contact that was found.
// With editing allowed, Done keeps the edit and leaves the editor for the contact's screen, which
// shows the new name.
TEST_F(ScreenContentInputTest, TheContactScreenShowsEachValueWholeAndIsLeftByBackAndEscape) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  const ab::RecordID ann =
      addPerson("Ann", "Fitzgerald-Montgomery von Hohenzollern-Sigmaringen", "+49 30 1234567890",
                "ann.fitzgerald-montgomery@hohenzollern-sigmaringen.example.org");
  const std::string show =
      "call('com.portico.contacts', 'displayContact', [" + std::to_string(ann) + "], {})";
  const std::vector<std::string> values = {
      "First: Ann", "Last: Fitzgerald-Montgomery von Hohenzollern-Sigmaringen",
      "Phone: +49 30 1234567890",
      "E-mail: ann.fitzgerald-montgomery@hohenzollern-sigmaringen.example.org"};
  for (const std::string& way : {std::string("Back"), std::string("Escape")}) {
    SCOPED_TRACE(way);
    page(show);
    ASSERT_TRUE(spinUntil([&] { return topClass() == "ABPersonViewController"; }, "the contact"));
    atEverySize([&] { expectShown(values, {"Back"}); });
    if (way == "Back") {
      GtkWidget* back = buttonShowing(top(), "Back");
      ASSERT_NE(back, nullptr);
      ASSERT_TRUE(click(back));
    } else {
      ASSERT_TRUE(x_->type(window_, {"Escape"}));
    }
    EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the contact to go"));
    EXPECT_EQ(labelShowing(top(), values.front()), nullptr);
  }
  // The search made after the screens answered, and nothing before it.
  EXPECT_EQ(answersSoFar(), "ok [{\"id\":" + std::to_string(ann) + "}]");

  page("call('com.portico.contacts', 'displayContact', [" + std::to_string(ann) +
       "], {allowsEditing: 'true'})");
  ASSERT_TRUE(spinUntil(
      [&] { return driver().screens().size() == 2 && !driver().screens().back().fields.empty(); },
      "the editor"));
  setWindow(320, 480, 1.5);
  expectShown({}, {"Back", "Done"});
  // The keyboard starts in the first field (its text selected): End, then a letter.
  ASSERT_TRUE(spinUntil([&] { return !mappedOfType(top(), GTK_TYPE_ENTRY).empty(); }, "fields"));
  GtkWidget* first = mappedOfType(top(), GTK_TYPE_ENTRY).front();
  ASSERT_TRUE(click(first));
  ASSERT_TRUE(x_->press({"End", "a"}));
  EXPECT_TRUE(spinUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(first))) == "Anna"; },
                        "the typed letter"));
  GtkWidget* done = buttonShowing(top(), "Done");
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(click(done));
  EXPECT_TRUE(spinUntil([&] { return labelShowing(top(), "First: Anna") != nullptr; },
                        "the contact's screen with the edit"));
  EXPECT_NE(labelShowing(top(), "Anna Fitzgerald-Montgomery von Hohenzollern-Sigmaringen"),
            nullptr);
  expectWholeInside();
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the contact to go"));
  auto book = ab::AddressBook::create(*platform().sandbox);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ((*book)->personWithRecordID(ann)->compositeName(),
            "Anna Fitzgerald-Montgomery von Hohenzollern-Sigmaringen");
}

// A contact saved by a page with many values: each of its 40 numbers, its e-mails, addresses,
// note and birthday on a line of its own, whole; the screen scrolls to the last of them by the
// wheel and by the keys.
TEST_F(ScreenContentInputTest, TheContactScreenShowsEveryValueOfAContactWithMany) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  std::vector<std::string> lines;
  const ab::RecordID id = addPersonWithMany(lines);
  page("call('com.portico.contacts', 'displayContact', [" + std::to_string(id) + "], {})");
  ASSERT_TRUE(spinUntil([&] { return topClass() == "ABPersonViewController"; }, "the contact"));
  atEverySize([&] {
    std::vector<std::string> missing;
    (void)loop().runUntil(
        [&] {
          missing.clear();
          for (const std::string& line : lines) {
            if (labelShowing(top(), line) == nullptr) missing.push_back(line);
          }
          return missing.empty();
        },
        10s);
    EXPECT_EQ(joined(missing), "");
    expectShown({}, {"Back"});
  });
  for (const auto& [width, height] : {std::pair{375, 667}, std::pair{320, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    setWindow(width, height, 1.0);
    screenshot("contact-" + std::to_string(width));
    GtkWidget* first = labelShowing(top(), lines.front());
    GtkWidget* last = labelShowing(top(), lines.back());
    ASSERT_TRUE(first != nullptr && last != nullptr);
    GtkWidget* column = scrollerOf(first);
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(scrollerOf(last), column);
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(column));
    gtk_adjustment_set_value(scroll, 0);
    ASSERT_FALSE(wholeInView(last, column));
    // The wheel over the values brings the last one into view.
    EXPECT_TRUE(wheelDownUntil(column, [&] { return wholeInView(last, column); }));
    // So do the keys, once Tab has reached the values: Home back to the first, End to the last.
    ASSERT_TRUE(tabTo(column));
    ASSERT_TRUE(x_->press({"Home"}));
    EXPECT_TRUE(spinUntil([&] { return wholeInView(first, column); }, "Home"));
    ASSERT_TRUE(x_->press({"End"}));
    EXPECT_TRUE(spinUntil([&] { return wholeInView(last, column); }, "End"));
    screenshot("contact-end-" + std::to_string(width));
  }
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the contact to go"));
}

// The QR scanner's text as long as pages give it, at a phone's size and at 320 × 480: it scrolls
// within its band under the scanner's window, to its last line, by the wheel over it and by the
// keys once Tab has reached it.
TEST_F(ScreenContentInputTest, TheScannersLongTextIsReachedByTheWheelAndTheKeys) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  page(std::string("call('com.portico.qrscanner', 'openScanner', [], {descText: ") +
       quoted(kPagesLongText) + "})");
  ASSERT_TRUE(
      spinUntil([&] { return topClass() == "PelkMyBarCodeViewController"; }, "the scanner"));
  for (const auto& [width, height] : {std::pair{375, 667}, std::pair{320, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    setWindow(width, height, 1.0);
    GtkWidget* text = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (text = labelShowing(top(), kPagesLongText)) != nullptr; },
                          "the text", 10s));
    expectWholeInside();
    screenshot("scanner-" + std::to_string(width));
    GtkWidget* band = scrollerOf(text);
    ASSERT_NE(band, nullptr) << "the text fits its band: it is not long enough for this test";
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(band));
    auto atEnd = [&] {
      return gtk_adjustment_get_value(scroll) >=
             gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll) - 0.5;
    };
    gtk_adjustment_set_value(scroll, 0);
    ASSERT_FALSE(atEnd());
    EXPECT_TRUE(wheelDownUntil(band, atEnd));
    ASSERT_TRUE(tabTo(band));
    ASSERT_TRUE(x_->press({"Home"}));
    EXPECT_TRUE(spinUntil([&] { return gtk_adjustment_get_value(scroll) == 0; }, "Home"));
    ASSERT_TRUE(x_->press({"Down"}));
    EXPECT_TRUE(spinUntil([&] { return gtk_adjustment_get_value(scroll) > 0; }, "Down"));
    ASSERT_TRUE(x_->press({"End"}));
    EXPECT_TRUE(spinUntil(atEnd, "End"));
    screenshot("scanner-end-" + std::to_string(width));
  }
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the scanner to go"));
}

// The picker over 300 contacts, one of them with a long name: the list scrolls by the wheel and
// by keys, keeping the focused row in view, and the long name wraps, keeping Cancel inside.
TEST_F(ScreenContentInputTest, ThePickerOfThreeHundredScrollsAndALongNameKeepsCancelInside) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  addPerson("Maximilian Alexander", "Fitzgerald-Montgomery von Hohenzollern-Sigmaringen");
  for (int i = 1; i < 300; ++i) addPerson("Person", std::to_string(i));
  page("call('com.portico.contacts', 'chooseContact', [], {})");
  ASSERT_TRUE(spinUntil(
      [&] {
        return topClass() == "UIViewController" && driver().screens().back().rows.size() == 300;
      },
      "the picker"));
  atEverySize([&] { expectShown({kLongName, "Person 1"}, {"Cancel"}); });

  setWindow(375, 667, 1.0);
  std::vector<GtkWidget*> scrollers = mappedOfType(top(), GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_EQ(scrollers.size(), 1u);
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrollers[0]));
  EXPECT_EQ(gtk_adjustment_get_value(scroll), 0);
  // The wheel, turned down over the list, scrolls it.
  GtkWidget* row = mappedOfType(top(), GTK_TYPE_LIST_BOX_ROW).front();
  ASSERT_TRUE(click(row, 5));
  EXPECT_TRUE(spinUntil([&] { return gtk_adjustment_get_value(scroll) > 0; }, "the wheel"));
  // The keyboard walks down the rows; the focused one stays in view.
  ASSERT_TRUE(x_->type(window_, {}));
  gtk_widget_grab_focus(row);
  std::vector<std::string> keys(40, "Down");
  ASSERT_TRUE(x_->press(keys));
  auto focusedRowInView = [&](int wanted) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top()));
    if (focus == nullptr || !GTK_IS_LIST_BOX_ROW(focus) ||
        gtk_list_box_row_get_index(GTK_LIST_BOX_ROW(focus)) != wanted) {
      return false;
    }
    const Box at = placeIn(focus, scrollers[0]);
    return at.y >= 0 && at.y + at.height <= gtk_widget_get_allocated_height(scrollers[0]);
  };
  EXPECT_TRUE(spinUntil([&] { return focusedRowInView(40); }, "the 41st row in view"));
  ASSERT_TRUE(x_->press({"End"}));
  EXPECT_TRUE(spinUntil([&] { return focusedRowInView(299); }, "the last row in view"));
  // Return chooses it.
  ASSERT_TRUE(x_->press({"Return"}));
  EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the picker to go"));
  EXPECT_TRUE(spinUntil([&] { return answers().find("ok ") == 0; }, "the answer"));
}

// A chosen contact opened for editing (the two-step picker of older systems): the editor shows
// its fields, and no row of the list is drawn over them.
TEST_F(ScreenContentInputTest, EditingAChosenContactShowsNoRowOfThePicker) {
  if (!launch("7.1")) GTEST_SKIP() << "no X display of the test's own";
  const ab::RecordID ann = addPerson("Ann", "Ames");
  addPerson("Bob", "Burns");
  page("call('com.portico.contacts', 'chooseContact', [], {allowsEditing: 'true'})");
  ASSERT_TRUE(spinUntil([&] { return driver().screens().back().rows.size() == 2; }, "the picker"));
  ASSERT_TRUE(spinUntil([&] { return labelShowing(top(), "Ann Ames") != nullptr; }, "the row"));
  ASSERT_TRUE(click(labelShowing(top(), "Ann Ames")));
  ASSERT_TRUE(spinUntil([&] { return topClass() == "ABPersonViewController"; }, "the editor", 20s))
      << driver().screens().back().className << " " << answers();
  EXPECT_TRUE(spinUntil([&] { return mappedOfType(top(), GTK_TYPE_ENTRY).size() == 5; },
                        "the editor's fields"));
  EXPECT_TRUE(mappedOfType(top(), GTK_TYPE_LIST_BOX_ROW).empty());
  EXPECT_EQ(labelShowing(top(), "Bob Burns"), nullptr);
  expectWholeInside();
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return driver().screens().size() == 1; }, "the picker to go"));
  EXPECT_TRUE(spinUntil([&] { return answers() == "ok " + std::to_string(ann); }, "the answer"));
}

// The composer for five recipients with the page's message of three lines: Send stays inside, the
// message shows on its lines, and a key typed adds to it instead of replacing it.
TEST_F(ScreenContentInputTest, TheComposerKeepsThePagesMessageAndSendInside) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  page(
      "call('com.portico.message', 'sendSMS', [], {phoneNumber: "
      "'+49 30 1111111111,+49 30 2222222222,+49 30 3333333333,+49 30 4444444444,"
      "+49 30 5555555555', messageContent: 'Dear all,\\nthe meeting moves to 10:30.\\nBring "
      "the papers'})");
  ASSERT_TRUE(
      spinUntil([&] { return topClass() == "MFMessageComposeViewController"; }, "the composer"));
  atEverySize([&] {
    expectShown({"To: +49 30 1111111111, +49 30 2222222222, +49 30 3333333333, "
                 "+49 30 4444444444, +49 30 5555555555"},
                {"Cancel", "Send"});
  });
  std::vector<GtkWidget*> areas = mappedOfType(top(), GTK_TYPE_TEXT_VIEW);
  ASSERT_EQ(areas.size(), 1u);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(areas[0]));
  EXPECT_EQ(gtk_text_buffer_get_line_count(buffer), 3);
  ASSERT_TRUE(x_->type(window_, {"period"}));
  const std::string typed = "Dear all,\nthe meeting moves to 10:30.\nBring the papers.";
  EXPECT_TRUE(spinUntil(
      [&] {
        auto screens = driver().screens();
        return !screens.back().fields.empty() && screens.back().fields[0].text == typed;
      },
      "the message with the key typed"));
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return answers() == "ok \"canceled\""; }, "the answer"));
}

// The New Contact form and the photo picker of a long file name, at every size and text scale:
// all inside, the bar's title whole.
TEST_F(ScreenContentInputTest, TheNewContactFormAndThePhotoPickerFitEveryWindow) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  page("call('com.portico.contacts', 'newContact', [], {})");
  ASSERT_TRUE(spinUntil([&] { return topClass() == "ABNewPersonViewController"; }, "the form"));
  atEverySize([&] { expectShown({"New Contact"}, {"Cancel", "Done"}); });
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return answers() == "ok -1"; }, "the answer"));

  // A picture whose name is 55 characters long in the photo library.
  const std::string name = "holiday-photos-from-the-summer-of-twenty-twenty-two.png";
  ASSERT_EQ(name.size(), 55u);
  auto sources = platform::ImagePickerSources::of(platform());
  sources.photoLibrary = home() / "library";
  testing::writeFile(sources.photoLibrary / name, "not read");
  auto picker = platform::ImagePicker::make(sources);
  picker->setSourceType(platform::ImagePickerSourceType::PhotoLibrary);
  delegate_->viewController()->presentViewController(picker, false);
  atEverySize([&] { expectShown({name}, {"Cancel"}); });
  picker->dismissModalViewControllerAnimated(false);
}

// The login sheet for a server's Basic challenge over plain HTTP shows its realm as the heading
// and warns that the password goes in the clear.
TEST_F(ScreenContentInputTest, TheLoginSheetShowsItsRealmAndItsWarning) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  context_ = http::WireHTTPContext::create(http::WireHTTPContext::servicesFrom(platform()));
  context_->setAuthenticationDialogPresenter(http::WireAuthenticationDialog::presenterFor(
      platform().application, platform().notificationCenter, platform().mainRunLoop));
  previous_ = http::WireHTTPContext::install(context_);
  testing::LoopbackHttpServer server;
  testing::ScriptedResponse challenge;
  challenge.status = 401;
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"Staff area of the north office\""}};
  server.route("/data", challenge);
  auto request =
      http::WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/data")));
  request->setShouldPresentAuthenticationDialog(true);
  bool done = false;
  request->setCompletionBlock([&] { done = true; });
  request->setFailedBlock([&] { done = true; });
  request->startAsynchronous();
  ASSERT_TRUE(spinUntil([&] { return topClass() == "WireAuthenticationDialog"; }, "the sheet"));
  atEverySize([&] {
    expectShown({"Staff area of the north office", "Password will be sent in the clear."},
                {"Cancel", "Login"});
  });
  ASSERT_TRUE(x_->type(window_, {"Escape"}));
  EXPECT_TRUE(spinUntil([&] { return done; }, "the request to end"));
}

// A text longer than any line of a phone's width, with a word longer than the narrowest window.
constexpr const char* kLongText =
    "Please hold the code steady inside the frame until it is read: it is read by itself once it "
    "is sharp, and the page hears what it says. Move closer in a dim room, and keep the light off "
    "the code's glossy surface. "
    "Donaudampfschifffahrtsgesellschaftskapitänswitwenrentenversicherungsnummer 将二维码放入框内。";

// Every native screen of the application, each opened as its opener opens it with values as long
// and as many as pages give them (a contact of 40 numbers, texts of 600 characters), judged at a
// phone's 375 × 667 and at 320 × 480, at the desktop's text size and one and a half times it:
// every text whole (wrapped where it is long) and inside the window, no two texts over each
// other, every list scrolling, titles shown as titles, text in colours of the screen's own
// choosing readable (4.5:1); then left by its way out, which takes it away.
TEST_F(ScreenContentInputTest, EveryScreenFitsEveryWindowAndHasAWayOut) {
  if (!launch()) GTEST_SKIP() << "no X display of the test's own";
  const ab::RecordID longest =
      addPerson("Maximilian Alexander", "Fitzgerald-Montgomery von Hohenzollern-Sigmaringen",
                "+49 30 1234567890", "maximilian.fitzgerald-montgomery@hohenzollern.example.org");
  // 300 in all: the longest name, 298 more and one with many values.
  for (int i = 1; i < 299; ++i) addPerson("Person", std::to_string(i));
  std::vector<std::string> manyLines;
  const ab::RecordID many = addPersonWithMany(manyLines);
  // A picture in the photo library whose name is longer than a line.
  const std::string picture = "holiday-photos-from-the-summer-of-twenty-twenty-two-at-the-sea.png";
  testing::writeFile(home() / "library" / picture, testing::solidPNG(8, 8, 0x808080));
  // A page with a long title, for the browser and the SDKs' login screens.
  const std::string longTitle = std::string("Sign in to your account: ") + kLongText;
  testing::LoopbackHttpServer server;
  server.route("/login",
               testing::ScriptedResponse::ok(
                   "<html><head><title>" + longTitle + "</title></head><body>Sign in</body></html>",
                   "text/html; charset=utf-8"));
  const std::string loginURL = server.url("/login");
  std::shared_ptr<http::WireHTTPRequest> authRequest;
  std::shared_ptr<sdk::koko_openapi::ZZWebViewKit> kokoKit;
  std::unique_ptr<sdk::koko_openapi::KokoOpenApiContext> koko;
  std::shared_ptr<sdk::koko_openapi::ZZUiKit> headKit;
  auto headDelegate = std::make_shared<sdk::koko_openapi::SetHeadImageDelegate>();
  std::unique_ptr<sdk::parley::WapAuthHandler> parley;
  sdk::parley::PYApiInternalDelegate parleyReplies;

  struct Row {
    std::string name;
    // Opens the screen as its opener does.
    std::function<void()> open;
    // Whether the screen is up and GTK shows it.
    std::function<bool()> shown;
    // Texts that must show whole, each as a label of its own.
    std::vector<std::string> texts = {};
    // The screen's title, when it has one of its own.
    std::string title = {};
    // Its way out: the button of that name, or "Escape" for the key.
    std::string wayOut = "Escape";
    // The page's answers once it has left by either way (see answersSince()); not read when
    // none is given.
    std::optional<std::string> answer = std::nullopt;
    // The title of the dialog the screen is, when it is a window of its own.
    std::string dialog = {};
    // Whether the way out has done its work; by default, only the page shows again.
    std::function<bool()> left = nullptr;
    // Whether the screen shows a page of its own.
    bool withPage = false;
    // For a screen a person does not leave (the splash): how the page takes it away.
    std::function<void()> leave = nullptr;
  };
  auto topIs = [&](const std::string& className) {
    return [&, className] { return topClass() == className; };
  };
  auto call = [&](const std::string& script) { return [&, script] { page(script); }; };
  auto alertShown = [&] {
    const auto screens = driver().screens();
    return !screens.empty() && screens.back().kind == platform::UIDriver::Screen::Kind::Alert;
  };
  const std::vector<Row> rows = {
      {.name = "the contact",
       .open = call("call('com.portico.contacts', 'displayContact', [" + std::to_string(longest) +
                    "], {})"),
       .shown = topIs("ABPersonViewController"),
       .texts = {"Last: Fitzgerald-Montgomery von Hohenzollern-Sigmaringen"},
       .wayOut = "Back",
       .answer = ""},
      {.name = "a contact with many values",
       .open = call("call('com.portico.contacts', 'displayContact', [" + std::to_string(many) +
                    "], {})"),
       .shown = topIs("ABPersonViewController"),
       .texts = manyLines,
       .title = "张伟",
       .wayOut = "Back",
       .answer = ""},
      {.name = "the picker of 300 with a long name",
       .open = call("call('com.portico.contacts', 'chooseContact', [], {})"),
       .shown =
           [&] {
             return topClass() == "UIViewController" &&
                    driver().screens().back().rows.size() == 300;
           },
       .texts = {kLongName},
       .title = "All Contacts",
       .wayOut = "Cancel"},
      {.name = "New Contact",
       .open = call("call('com.portico.contacts', 'newContact', [], {})"),
       .shown = topIs("ABNewPersonViewController"),
       .title = "New Contact",
       .wayOut = "Cancel",
       .answer = "ok -1"},
      {.name = "the text-message composer",
       .open = call("call('com.portico.message', 'sendSMS', [], {phoneNumber: '+49 30 "
                    "1111111111,+49 30 2222222222', messageContent: " +
                    quoted(kPagesLongText) + "})"),
       .shown = topIs("MFMessageComposeViewController"),
       .title = "New Message",
       .wayOut = "Cancel",
       .answer = "ok \"canceled\""},
      {.name = "the photo picker",
       .open = call("call('com.portico.camera', 'getPicture', [], {sourceType: 0})"),
       .shown = [&] { return labelShowing(top(), picture) != nullptr; },
       .texts = {picture},
       .title = "Photos",
       .wayOut = "Cancel"},
      {.name = "the camera picker",
       .open = call("call('com.portico.camera', 'getPicture', [], {sourceType: 1})"),
       .shown = [&] { return driver().screens().size() == 2; },
       .title = "Camera",
       .wayOut = "Cancel"},
      {.name = "the recorder",
       .open = call("call('com.portico.capture', 'captureAudio', [], {})"),
       .shown = topIs("AudioRecorderViewController"),
       .texts = {"0:00"},
       .title = "Audio Recording",
       .wayOut = "Done",
       .answer = "error {\"code\":3}"},
      {.name = "the QR scanner",
       .open = call("call('com.portico.qrscanner', 'openScanner', [], {descText: " +
                    quoted(kPagesLongText) + "})"),
       .shown = topIs("PelkMyBarCodeViewController"),
       .texts = {kPagesLongText},
       .title = "二维码扫描",
       .wayOut = "Back",
       .answer = ""},
      {.name = "the barcode reader",
       .open = call("call('com.portico.barcode', 'callzebrascan', [], {})"),
       .shown = topIs("ScanReaderViewController"),
       .wayOut = "Cancel"},
      {.name = "the barcode reader's help",
       .open =
           [&] {
             page("call('com.portico.barcode', 'callzebrascan', [], {})");
             ASSERT_TRUE(
                 spinUntil([&] { return topClass() == "ScanReaderViewController"; }, "reader"));
             ASSERT_TRUE(driver().tap("Info").ok());
           },
       .shown =
           [&] {
             const std::vector<std::string> buttons = driver().screens().back().buttons;
             return std::find(buttons.begin(), buttons.end(), "Done") != buttons.end();
           },
       .wayOut = "Done",
       // Done goes back to the reader.
       .left =
           [&] {
             const std::vector<std::string> buttons = driver().screens().back().buttons;
             return topClass() == "ScanReaderViewController" &&
                    std::find(buttons.begin(), buttons.end(), "Done") == buttons.end();
           }},
      {.name = "the browser",
       .open = call("call('com.portico.commonfunctions', 'openBrowser', [], {url: " +
                    quoted(loginURL) + "})"),
       .shown = topIs("KWebViewController"),
       .wayOut = "Exit",
       .withPage = true},
      {.name = "a long alert",
       .open = call("call('com.portico.notification', 'alert', [" + quoted(kPagesLongText) +
                    "], {title: " + quoted(kLongText) + ", buttonLabel: 'Yes,No'})"),
       .shown = alertShown,
       .dialog = kLongText},
      {.name = "a prompt",
       .open = call("call('com.portico.notification', 'prompt', [" + quoted(kPagesLongText) +
                    "], {title: 'Your name', buttonLabel: 'OK,Cancel'})"),
       .shown = alertShown,
       .dialog = "Your name"},
      {.name = "the login sheet",
       .open =
           [&] {
             context_ =
                 http::WireHTTPContext::create(http::WireHTTPContext::servicesFrom(platform()));
             context_->setAuthenticationDialogPresenter(
                 http::WireAuthenticationDialog::presenterFor(platform().application,
                                                              platform().notificationCenter,
                                                              platform().mainRunLoop));
             previous_ = http::WireHTTPContext::install(context_);
             testing::ScriptedResponse challenge;
             challenge.status = 401;
             challenge.headers = {
                 {"WWW-Authenticate", std::string("Basic realm=\"") + kLongName + "\""}};
             server.route("/data", challenge);
             authRequest = http::WireHTTPRequest::requestWithURL(
                 platform::net::URL::parse(server.url("/data")));
             authRequest->setShouldPresentAuthenticationDialog(true);
             authRequest->startAsynchronous();
           },
       .shown = topIs("WireAuthenticationDialog"),
       .texts = {kLongName},
       .wayOut = "Cancel"},
      {.name = "the account login",
       .open =
           [&] {
             delegate_->viewController()->presentViewController(
                 platform::NavigationController::make(
                     std::make_shared<sdk::account::OpAccountAuthorizeViewController>(
                         base::Dictionary::make(), platform().browserWebViewFactory, loginURL,
                         "https://callback.example.test/")),
                 false);
           },
       // Titled by its page, once the page has come.
       .shown =
           [&] {
             return topClass() == "OpAccountAuthorizeViewController" &&
                    driver().screens().back().title == longTitle;
           },
       .title = longTitle,
       .wayOut = "取消",
       .withPage = true},
      {.name = "the Koko web window",
       .open =
           [&] {
             kokoKit = sdk::koko_openapi::ZZWebViewKit::initWithUrl(
                 {platform().mainRunLoop, platform().application, platform().browserWebViewFactory,
                  platform().bundle, platform().deviceProfile, ""},
                 loginURL, longTitle, nullptr);
             ASSERT_TRUE(kokoKit->open());
           },
       .shown = topIs("ZZWebViewController"),
       .title = longTitle,
       .wayOut = "关闭",
       .withPage = true},
      {.name = "the Koko head picture",
       .open =
           [&] {
             koko = std::make_unique<sdk::koko_openapi::KokoOpenApiContext>(
                 sdk::koko_openapi::KokoOpenApiServices::from(platform()),
                 sdk::koko_openapi::KokoOpenApiSettings{});
             headKit = sdk::koko_openapi::ZZUiKit::initWithAppId(koko->uiServices(),
                                                                 koko->dataReport(), "222222");
             headDelegate->didCancelled = [&](int32_t) {
               headKit->closeWindow();
               return true;
             };
             ASSERT_TRUE(headKit->popSetHeadImageViewWnd(
                 headDelegate,
                 std::make_shared<platform::Image>(
                     *platform::Image::fromRGBA(64, 48, base::Bytes(64 * 48 * 4, 0x80))),
                 "", kLongName));
           },
       .shown = topIs("SetHeadImageViewController"),
       .texts = {"移动和缩放"},
       .wayOut = "取消"},
      {.name = "the Parley login",
       .open =
           [&] {
             parley = std::make_unique<sdk::parley::WapAuthHandler>(
                 sdk::parley::WapAuthHandler::Services{platform().mainRunLoop,
                                                       platform().browserWebViewFactory, nullptr,
                                                       server.url("")});
             sdk::parley::message::SendAuthReq request;
             request.scope = "snsapi_userinfo";
             request.state = "s";
             ASSERT_TRUE(
                 parley->beginWapAuth(request, delegate_->viewController(), "py1", &parleyReplies));
           },
       .shown = topIs("PYUIWebViewControll"),
       .title = "畅聊登录",
       .wayOut = "取消",
       .withPage = true},
      {.name = "the splash",
       .open = call("call('com.portico.splashscreen', 'show', [], {})"),
       .shown = [&] { return splashShown(); },
       .wayOut = "",
       .left = [&] { return !splashShown(); },
       .leave = call("call('com.portico.splashscreen', 'hide', [], {})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setWindow(375, 667, 1.0);
    page("window.answers = []");
    row.open();
    ASSERT_TRUE(spinUntil(row.shown, row.name, 60s)) << topClass();
    auto window = [&]() -> GtkWidget* {
      if (row.dialog.empty()) return top();
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
          found = GTK_WIDGET(it->data);
        }
      }
      g_list_free(windows);
      return found;
    };
    ASSERT_TRUE(spinUntil([&] { return window() != nullptr; }, "the window", 10s));
    atEverySize([&] {
      GtkWidget* shownIn = window();
      for (const std::string& text : row.texts) {
        EXPECT_TRUE(spinUntil([&] { return labelShowing(shownIn, text) != nullptr; }, text, 10s));
      }
      std::vector<std::string> faults;
      (void)loop().runUntil(
          [&] {
            faults = layoutFaults(shownIn, row.withPage);
            if (!row.title.empty()) {
              for (std::string& fault : testing::titleFaults(shownIn, row.title)) {
                faults.push_back(std::move(fault));
              }
            }
            return faults.empty();
          },
          10s);
      EXPECT_TRUE(faults.empty()) << joined(faults);
      // Once it is laid out: read.
      EXPECT_EQ(joined(testing::contrastFaults(shownIn)), "");
    });
    setWindow(375, 667, 1.0);
    // Its way out, then Escape on the screen opened again: each takes it away. A screen no
    // person leaves goes as the page takes it away.
    std::vector<std::string> ways = {row.wayOut};
    if (row.leave) ways = {"the page"};
    if (row.wayOut != "Escape" && !row.leave) ways.push_back("Escape");
    for (const std::string& way : ways) {
      SCOPED_TRACE(way);
      if (way != ways.front()) {
        page("window.answers = []");
        row.open();
        ASSERT_TRUE(spinUntil(row.shown, row.name, 60s)) << topClass();
      }
      if (row.leave) {
        row.leave();
      } else if (way == "Escape") {
        const auto windows = x_->windowsTitled(row.dialog.empty() ? kTitle : row.dialog);
        ASSERT_FALSE(windows.empty());
        ASSERT_TRUE(x_->type(windows.back(), {"Escape"}));
      } else {
        GtkWidget* button = nullptr;
        ASSERT_TRUE(
            spinUntil([&] { return (button = buttonShowing(top(), way)) != nullptr; }, way, 10s))
            << [&] {
                 std::string all;
                 for (const auto& screen : driver().screens()) all += screen.className + " ";
                 return all;
               }();
        ASSERT_TRUE(click(button));
      }
      EXPECT_TRUE(spinUntil(
          [&] {
            if (row.left) return row.left();
            return driver().screens().size() == 1 && (row.dialog.empty() || window() == nullptr);
          },
          "the screen to go", 20s))
          << driver().screens().back().className;
      if (row.answer) {
        EXPECT_EQ(answersSince(), *row.answer);
      }
      // What is left (the reader under its help) goes its own way, out of the way for what
      // comes next.
      while (driver().screens().size() > 1) {
        const size_t before = driver().screens().size();
        ASSERT_TRUE(x_->type(window_, {"Escape"}));
        ASSERT_TRUE(
            spinUntil([&] { return driver().screens().size() < before; }, "a screen to go", 20s));
      }
    }
  }
}

}  // namespace
}  // namespace portico::app
