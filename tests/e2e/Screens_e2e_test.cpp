// Modal screens on the real engine and the GTK shell: a page's alert as a GTK dialog answered by
// a click, and the in-app browser as a second WebKitGTK view over the main one, without the
// bundle pages' privileges and without a bridge.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "container/KWebViewController.h"
#include "container/PorticoViewController.h"
#include "platform/Platform.h"
#include "platform/media/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ShellLaunch.h"

namespace portico::app {
namespace {

constexpr const char* kScreensTitle = "screens-e2e";

constexpr const char* kScreensPage = R"(<html><head><script src="portico.js"></script></head><body>
<script>
  window.answer = 'none';
  function ask() {
    Portico.exec('com.portico.notification', 'alert', ['Sure?'],
                 { title: 'Question <b>', buttonLabel: 'Yes,No,Later' },
                 function (button) { window.answer = String(button); });
  }
  // A megabyte of text (half a million two-character pieces) as the title and the message.
  function askLong() {
    var text = new Array(512 * 1024 + 1).join('\u00e9 ');
    Portico.exec('com.portico.notification', 'alert', [text], { title: text, buttonLabel: 'OK' },
                 function (button) { window.answer = 'long ' + button; });
  }
</script></body></html>)";

// The dialogs shown, newest last.
std::vector<GtkWidget*> dialogs() {
  // The widgets are borrowed from GTK: a pointer kept from here is good only while its dialog
  // lives, so the tests call this again to see whether a dialog has gone. A dialog that is hidden
  // but not destroyed does not count.
  std::vector<GtkWidget*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found.push_back(GTK_WIDGET(it->data));
    }
  }
  // Frees the list's cells only; the windows in it stay GTK's.
  g_list_free(windows);
  return found;
}

class ScreensE2ETest : public testing::E2EFixture {
 protected:
  void TearDown() override {
    // Members would otherwise be destroyed only after E2EFixture::TearDown(), so they are let go
    // here: the browser, then the shell that shows the views, then the delegate that has the main
    // view. A test that never set one of them resets a null pointer, which does nothing.
    browser_.reset();
    shell_.reset();
    delegate_.reset();
    E2EFixture::TearDown();
  }

  void launch() {
    // The bundle and both view factories are in place before the shell is launched. The main view
    // comes from the delegate's own factory, the in-app browser's from one that makes unprivileged
    // views.
    writeBundle(
        "<key>Plugins</key><dict><key>com.portico.notification</key>"
        "<string>PTNotification</string></dict><key>ExternalHosts</key><array/>",
        kScreensPage);
    delegate_ = std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(nullptr));
    platform().webViewFactory = webViewFactoryFor(delegate_);
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return platform::WebKitGtkWebView::createUnprivileged();
    };
    // A fatal failure inside the helper ends launch() here, before the waits below read the
    // delegate.
    ASSERT_NO_FATAL_FAILURE(testing::launchInShell(platform(), *delegate_, kScreensTitle, shell_));
    // Two waits in turn: the load event tells that the page finished loading, then the type of
    // `ask` tells that its script ran, so a test may call ask() or askLong() at once.
    spinUntil([&] { return delegate_->pageLoadEvents().webViewDidFinishLoadFlag() == 1; },
              "the page");
    evaluateUntil(*delegate_->webView(), "typeof ask", "function");
  }

  // Needs launch() to have run. The widget sits in the shell's window, so its toplevel is the main
  // window the tests compare with.
  GtkWidget* mainWidget() { return platform::WebKitGtkWebView::widgetOf(*delegate_->webView()); }

  // Set by launch(); stays null in the test that builds its own window.
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
  // Kept as a member so that TearDown() can release the browser ahead of the shell.
  std::shared_ptr<container::KWebViewController> browser_;
};

TEST_F(ScreensE2ETest, APagesAlertIsADialogAndAClickAnswersThePage) {
  launch();
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("ask()");
  // The dialog need not be up when the script call returns, so the loop is turned until it is.
  spinUntil([] { return !dialogs().empty(); }, "the dialog");
  ASSERT_EQ(dialogs().size(), 1u);
  GtkWidget* dialog = dialogs().front();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
            GTK_WINDOW(gtk_widget_get_toplevel(mainWidget())));
  // The tag in the title must come out as plain characters, not be taken for markup.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Question <b>");
  // A button's response is its place counted from 0, while the page is told its place counted from
  // 1. Of 'Yes,No,Later', "No" has response 1 and the page reads "2".
  GtkWidget* second = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(second)), "No");
  gtk_button_clicked(GTK_BUTTON(second));
  evaluateUntil(*delegate_->webView(), "window.answer", "2");
  // Checked after the answer has arrived: the click must have both closed the GTK dialog and taken
  // the alert off the application's list.
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(platform().application->alerts().empty());
}

// GTK lays a label's whole text out at once: a megabyte would hold the main loop for seconds.
TEST_F(ScreensE2ETest, AMegabyteAlertReachesGtkCut) {
  launch();
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("askLong()");
  spinUntil([] { return !dialogs().empty(); }, "the dialog");
  GtkWidget* dialog = dialogs().front();
  // 4,096 characters of the text ("é" and a space, in turn), then "…".
  std::string cut;
  // 2,048 rounds of two characters make 4,096 characters but 6,144 bytes, as "é" takes two bytes
  // in UTF-8. The limit counts characters: a cut at 4,096 bytes would leave 1,365 whole pairs and
  // half of an "é".
  for (int i = 0; i < 2048; ++i) cut += "\xC3\xA9 ";
  cut += "\xE2\x80\xA6";
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), cut);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  // The title, then the message (which scrolls, this long); the buttons' titles aside.
  std::vector<std::string> labels;
  (void)testing::findWidget(content, [&](GtkWidget* widget) {
    // A button's title is a label directly inside the button, so the parent tells it from the
    // alert's own texts.
    if (GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget))) {
      labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    }
    // Never a match, so that the search goes on through the whole content area and collects every
    // label.
    return false;
  });
  // Two equal entries, since askLong() gives the same text as title and message; a third label or
  // an uncut one fails.
  EXPECT_EQ(labels, (std::vector<std::string>{cut, cut}));
  // The page still gets its answer.
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(ok, nullptr);
  gtk_button_clicked(GTK_BUTTON(ok));
  evaluateUntil(*delegate_->webView(), "window.answer", "long 1");
}

TEST_F(ScreensE2ETest, TheBrowserShowsAFileOverTheMainViewWithoutPrivilegesOrBridge) {
  launch();
  // A downloaded page that tries to read a file of the sandbox and to reach the plug-ins.
  testing::writeFile(home() / "Library/secret.txt", "the keychain");
  const std::string secret = "file://" + (home() / "Library/secret.txt").string();
  testing::writeFile(
      home() / "Documents/download.html",
      "<html><body><script>\n"
      "window.result = 'pending';\n"
      "try {\n"
      "  var x = new XMLHttpRequest();\n"
      "  x.open('GET', '" +
          secret +
          "', false);\n"
          "  x.send();\n"
          "  window.result = 'read:' + x.responseText;\n"
          "} catch (e) { window.result = 'blocked'; }\n"
          "window.Portico = { getAndClearQueuedCommands: function () {\n"
          "  return JSON.stringify([JSON.stringify({className: 'com.portico.notification',\n"
          "    methodName: 'alert', arguments: ['cb', 'from the download'], options: {}})]); } };\n"
          "setTimeout(function () { location.href = 'portico://ready'; }, 0);\n"
          "</script></body></html>");
  browser_ = container::KWebViewController::present(
      delegate_->viewController(), (home() / "Documents/download.html").string(), 0, platform());
  ASSERT_NE(browser_, nullptr);
  ASSERT_NE(browser_->webview(), nullptr);
  GtkWidget* page = platform::WebKitGtkWebView::widgetOf(*browser_->webview());
  ASSERT_NE(page, nullptr);
  // A second WebKitGTK view, in the same window, over the main one.
  EXPECT_NE(page, mainWidget());
  EXPECT_EQ(gtk_widget_get_toplevel(page), gtk_widget_get_toplevel(mainWidget()));
  // Also shows that the page's script has run, so the wait below covers the time in which its
  // navigation would take effect.
  evaluateUntil(*browser_->webview(), "window.result", "blocked");

  // The page's portico: navigation reaches no plug-in: no alert comes up.
  (void)loop().runUntil([&] { return !platform().application->alerts().empty(); },
                        std::chrono::milliseconds(1500));
  // The wait above is meant to run its full 1.5 seconds; it ends early only if an alert appears,
  // and this check then fails.
  EXPECT_TRUE(platform().application->alerts().empty());
  EXPECT_TRUE(dialogs().empty());

  // Exit, clicked in the bar, takes the browser away.
  GtkWidget* exit = testing::findButton(gtk_widget_get_toplevel(mainWidget()), "Exit");
  ASSERT_NE(exit, nullptr);
  gtk_button_clicked(GTK_BUTTON(exit));
  // `page` is read after the browser has closed, so its widget must outlive its removal from the
  // window; browser_ holds the controller until TearDown().
  spinUntil([&] { return gtk_widget_get_parent(page) == nullptr; }, "the browser to close");
  platform::UIDriver driver(platform().application);
  // The browser must be gone from the application's screens as well as from GTK's widgets.
  EXPECT_EQ(driver.screens().size(), 1u);
  // The main page still answers the bridge.
  (void)delegate_->webView()->stringByEvaluatingJavaScriptFromString("ask()");
  spinUntil([] { return !dialogs().empty(); }, "the dialog");
  // The third of the three buttons, tapped by its title through the driver this time, so the page
  // reads "3".
  ASSERT_TRUE(driver.tap("Later").ok());
  evaluateUntil(*delegate_->webView(), "window.answer", "3");
}

// The first pixel of the image a GTK image widget shows, as RGBA.
std::vector<int> firstPixel(GtkWidget* image) {
  // The pixbuf stays the image's own. Without one the result is empty, which fails a comparison
  // rather than reading through null; a picture without alpha counts as opaque.
  GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image));
  if (pixbuf == nullptr) return {};
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
}

TEST_F(ScreensE2ETest, BarButtonsShowTheirImagesAndTintAndAScreensSpinnerTurns) {
  // Two one-colour pictures: red for the button at rest, blue while it is held down.
  auto picture = [&](const char* name, base::Bytes rgba) {
    // Sixteen copies of one four-byte pixel, 64 bytes in all, are written as a PNG into the
    // bundle's directory. With a single colour, the first pixel stands for the whole picture, even
    // after scaling.
    base::Bytes pixels;
    for (int i = 0; i < 4 * 4; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    auto png = platform::Image::fromRGBA(4, 4, pixels)->PNGRepresentation();
    std::string path = (bundleDir() / name).string();
    testing::writeFile(path, std::string(png->begin(), png->end()));
    return path;
  };
  std::string rest = picture("rest.png", {255, 0, 0, 255});
  std::string held = picture("held.png", {0, 0, 255, 255});

  auto root = std::make_shared<platform::ViewController>();
  auto main = platform::WebKitGtkWebView::createUnprivileged();
  root->view()->addWebView(main);
  auto window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
  window->setRootViewController(root);
  window->makeKeyAndVisible(platform().application);
  auto shell =
      platform::GtkShell::create(platform().application, &platform::WebKitGtkWebView::widgetOf);
  ASSERT_TRUE(shell.ok());
  shell_ = std::move(*shell);
  ASSERT_TRUE(shell_->show(window, kScreensTitle).ok());

  auto screen = std::make_shared<platform::ViewController>();
  auto back = std::make_shared<platform::BarButtonItem>(
      std::string(), platform::BarButtonItemStyle::Plain, std::function<void()>());
  // The item has no title: this label becomes the button's tooltip, by which the test finds it
  // below.
  back->setAccessibilityLabel("Back");
  back->setImagePath(rest);
  back->setHighlightedImagePath(held);
  // Unlike the 4 × 4 picture's size, so the check of the shown pixbuf proves that the image was
  // scaled.
  back->setWidth(30);
  back->setHeight(22);
  screen->navigationItem().leftBarButtonItem = back;
  auto cancel = std::make_shared<platform::BarButtonItem>(
      "Cancel", platform::BarButtonItemStyle::Bordered, std::function<void()>());
  cancel->setTintColor(platform::Color{1, 0.5, 0, 1});
  screen->navigationItem().rightBarButtonItem = cancel;
  auto spinner =
      std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::Gray);
  screen->view()->addSubview(spinner);
  spinner->startAnimating();
  root->presentViewController(platform::NavigationController::make(screen), false);
  // Brings the widgets up to date at once, so the lookups below need not turn the loop.
  shell_->redrawNow();

  GtkWidget* top = shell_->widget();
  GtkWidget* image = nullptr;
  GtkWidget* imageButton = testing::findWidget(top, [&](GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return false;
    // The tooltip is a copy that the caller frees, and is null for a button without one.
    gchar* tip = gtk_widget_get_tooltip_text(w);
    bool named = tip != nullptr && std::string(tip) == "Back";
    g_free(tip);
    return named;
  });
  ASSERT_NE(imageButton, nullptr);
  image = gtk_button_get_image(GTK_BUTTON(imageButton));
  ASSERT_NE(image, nullptr);
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 30);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 22);
  EXPECT_EQ(firstPixel(image), (std::vector<int>{255, 0, 0, 255}));
  // GTK tells of a state change during the call itself, so the new picture is read straight away.
  // firstPixel() fetches the pixbuf afresh each time, since holding the button swaps it.
  gtk_widget_set_state_flags(imageButton, GTK_STATE_FLAG_ACTIVE, FALSE);
  EXPECT_EQ(firstPixel(image), (std::vector<int>{0, 0, 255, 255}));
  gtk_widget_unset_state_flags(imageButton, GTK_STATE_FLAG_ACTIVE);
  EXPECT_EQ(firstPixel(image), (std::vector<int>{255, 0, 0, 255}));

  GtkWidget* tinted = testing::findButton(top, "Cancel");
  ASSERT_NE(tinted, nullptr);
  GdkRGBA color{};
  GtkStyleContext* style = gtk_widget_get_style_context(tinted);
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &color);
  EXPECT_NEAR(color.red, 1.0, 0.01);
  // The tint's 0.5 arrives as an eight-bit value: 0.5 × 255 = 127.5, rounded to 128, about 0.502.
  EXPECT_NEAR(color.green, 128 / 255.0, 0.01);
  EXPECT_NEAR(color.blue, 0.0, 0.01);

  // The screen's grey spinner turns over it.
  GtkWidget* turning = testing::findWidget(top, [](GtkWidget* w) {
    // Both the name, which carries the grey style, and the active property must match: a spinner
    // that is there but stands still is not enough.
    if (!GTK_IS_SPINNER(w) || std::string(gtk_widget_get_name(w)) != "spinner-gray") return false;
    gboolean active = FALSE;
    g_object_get(w, "active", &active, nullptr);
    return active == TRUE;
  });
  EXPECT_NE(turning, nullptr);
  // The test's own pointers go when its body ends, before TearDown() releases the shell, so the
  // modal screen is taken down and the shell redrawn first.
  root->dismissModalViewControllerAnimated(false);
  shell_->redrawNow();
}

}  // namespace
}  // namespace portico::app
