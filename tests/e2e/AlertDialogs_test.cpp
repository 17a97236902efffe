// The shell's alert dialogs on a real GTK display: a dialog belongs to its alert itself, not to
// the place in memory where the alert lies, and it lies inside a phone-sized window with every
// button's title whole.

#include "platform/ui/gtk/AlertDialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebProcessAlert.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebView.h"
#include "tests/e2e/E2EFixture.h"

namespace portico::platform {
namespace {

// An alert with one button built in `storage` and destroyed there when its last owner lets go,
// so that the next alert built in `storage` lies at the very address of the one before.
std::shared_ptr<AlertView> alertIn(void* storage, const std::shared_ptr<Application>& application,
                                   std::function<void()> clicked) {
  auto* alert = new (storage) AlertView(application, "Title", "Message");
  alert->addButtonWithTitle("OK");
  AlertViewDelegate delegate;
  delegate.clickedButtonAtIndex = [clicked](AlertView&, int) { clicked(); };
  alert->setDelegate(std::move(delegate));
  return std::shared_ptr<AlertView>(alert, [](AlertView* gone) { gone->~AlertView(); });
}

// The dialogs shown over `window`.
std::vector<GtkWidget*> dialogsOver(GtkWidget* window) {
  std::vector<GtkWidget*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWidget* widget = GTK_WIDGET(it->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget) &&
        gtk_window_get_transient_for(GTK_WINDOW(widget)) == GTK_WINDOW(window)) {
      found.push_back(widget);
    }
  }
  g_list_free(windows);
  return found;
}

// An alert taken off the screen unanswered and another shown at its address, with the same texts:
// the dialog shown answers the second.
TEST(AlertDialogsTest, AnAlertShownAtTheAddressOfAWithdrawnOneGetsADialogOfItsOwn) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  // A press is made on the next loop turn.
  std::unique_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  auto application = std::make_shared<Application>();
  GtkWidget* window = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  alignas(AlertView) unsigned char storage[sizeof(AlertView)];
  {
    AlertDialogs dialogs(application);
    bool firstClicked = false;
    std::shared_ptr<AlertView> first = alertIn(storage, application, [&] { firstClicked = true; });
    first->show();
    dialogs.sync(window);
    ASSERT_EQ(dialogsOver(window).size(), 1u);
    application->withdrawAlert(*first);
    first.reset();

    bool secondClicked = false;
    std::shared_ptr<AlertView> second =
        alertIn(storage, application, [&] { secondClicked = true; });
    ASSERT_EQ(static_cast<void*>(second.get()), static_cast<void*>(storage));
    second->show();
    dialogs.sync(window);
    std::vector<GtkWidget*> shown = dialogsOver(window);
    ASSERT_EQ(shown.size(), 1u);
    gtk_dialog_response(GTK_DIALOG(shown.front()), 0);
    EXPECT_TRUE(testing::pollUntil(
        *loop, [&] { return secondClicked; }, std::chrono::seconds(5)));
    EXPECT_FALSE(firstClicked);
    EXPECT_TRUE(application->alerts().empty());
  }
  gtk_widget_destroy(window);
  g_object_unref(window);
}

// Where `widget`'s top-level lies on the screen, as the X server has it.
GdkRectangle placeOnScreen(GtkWidget* widget) {
  GdkRectangle place{};
  if (GdkWindow* shown = gtk_widget_get_window(widget)) gdk_window_get_frame_extents(shown, &place);
  return place;
}

bool lies(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.width > 1 && inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The labels of the buttons of `dialog`.
std::vector<GtkWidget*> buttonTitles(GtkWidget* dialog) {
  std::vector<GtkWidget*> found;
  GtkWidget* area =
      gtk_widget_get_parent(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* it = children; it != nullptr; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child != nullptr && GTK_IS_LABEL(child)) found.push_back(child);
  }
  g_list_free(children);
  return found;
}

// A window of `width` × `height`, mapped at that size (null, with a failure, when it never is).
GtkWidget* phoneWindow(RunLoop& loop, int width, int height) {
  GtkWidget* window = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_show(window);
  EXPECT_TRUE(testing::pollUntil(
      loop,
      [&] {
        return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(window) == width &&
               placeOnScreen(window).width == width;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10)));
  return window;
}

// Shows the alerts of `dialogs` over `window`: the one dialog, once the X server has placed it,
// expected to lie inside the window; null, with a failure, when there is not exactly one.
GtkWidget* dialogInside(RunLoop& loop, AlertDialogs& dialogs, GtkWidget* window) {
  dialogs.sync(window);
  std::vector<GtkWidget*> shown = dialogsOver(window);
  EXPECT_EQ(shown.size(), 1u);
  if (shown.size() != 1) return nullptr;
  GtkWidget* dialog = shown.front();
  // Laid out and drawn where the X server put it.
  testing::pollUntil(
      loop,
      [&] {
        return gtk_widget_get_mapped(dialog) && lies(placeOnScreen(dialog), placeOnScreen(window));
      },
      std::chrono::seconds(3), std::chrono::milliseconds(10));
  const GdkRectangle place = placeOnScreen(dialog);
  const GdkRectangle around = placeOnScreen(window);
  EXPECT_TRUE(lies(place, around)) << "dialog " << place.x << "," << place.y << " " << place.width
                                   << "x" << place.height << " in window " << around.x << ","
                                   << around.y << " " << around.width << "x" << around.height;
  return dialog;
}

// The application's own questions (a form that would be sent again, a page that could not be
// loaded) and a page's alert with three long titles, in windows of a phone's size: each dialog
// lies inside its window, each button's title shows whole on one line, and the buttons stand
// side by side only where they fit so.
TEST(AlertDialogsTest, AnAlertLiesInsideAPhoneSizedWindowWithItsButtonsWhole) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  std::unique_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  WebProcessError resend;
  resend.kind = WebProcessError::Kind::ResendForm;
  WebProcessError notLoaded;
  notLoaded.kind = WebProcessError::Kind::NotLoaded;
  notLoaded.loadFailureHost = "checkout.shop.example.com";
  notLoaded.loadFailure = "Could not connect to checkout.shop.example.com: Connection refused";
  struct Case {
    const char* name;
    std::optional<WebProcessError> error;  // none: the page's alert
    bool stacked;
  };
  const Case cases[] = {{"resend", resend, false},
                        {"not loaded", notLoaded, false},
                        {"page alert", std::nullopt, true}};
  for (const auto& [width, height] : {std::pair{375, 667}, std::pair{320, 480}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(width) + "x" +
                   std::to_string(height));
      auto application = std::make_shared<Application>();
      GtkWidget* window = phoneWindow(*loop, width, height);
      std::unique_ptr<WithdrawableAlert> shownError;
      std::shared_ptr<AlertView> pageAlert;
      if (c.error) {
        shownError = webProcessErrorAlert(application)(
            *c.error, [] {},
            c.error->kind == WebProcessError::Kind::ResendForm ? std::function<void()>([] {})
                                                               : std::function<void()>());
      } else {
        pageAlert = std::make_shared<AlertView>(application, "Leave this page?",
                                                "Your changes have not been saved yet.");
        for (const char* title :
             {"Keep Editing the Draft", "Discard All Changes", "Save a Copy Elsewhere"}) {
          pageAlert->addButtonWithTitle(title);
        }
        pageAlert->show();
      }
      {
        AlertDialogs dialogs(application);
        GtkWidget* dialog = dialogInside(*loop, dialogs, window);
        ASSERT_NE(dialog, nullptr);
        const std::vector<GtkWidget*> titles = buttonTitles(dialog);
        ASSERT_EQ(titles.size(), c.error && c.error->kind == WebProcessError::Kind::NotLoaded ? 1u
                                 : c.error                                                    ? 2u
                                                                                              : 3u);
        for (GtkWidget* title : titles) {
          PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(title));
          EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << gtk_label_get_text(GTK_LABEL(title));
          EXPECT_EQ(pango_layout_get_line_count(layout), 1) << gtk_label_get_text(GTK_LABEL(title));
        }
        if (titles.size() > 1) {
          GtkWidget* area = gtk_widget_get_parent(gtk_widget_get_parent(titles[0]));
          EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(area)),
                    c.stacked ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
        }
      }
      shownError.reset();
      if (pageAlert) application->withdrawAlert(*pageAlert);
      gtk_widget_destroy(window);
      g_object_unref(window);
    }
  }
}

// A page's alert of 2,000 characters in windows of a phone's size: the dialog lies inside the
// window with its title and its OK button, and its message scrolls instead, by Page Down and by the
// wheel, while a screen reader still reads the whole of it.
TEST(AlertDialogsTest, ALongAlertKeepsItsTitleAndButtonInTheWindowAndScrollsItsMessage) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  std::unique_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  std::string message;
  while (message.size() < 2000) message += "Your order has been received and will ship soon. ";
  message.resize(2000);
  for (const auto& [width, height] : {std::pair{320, 480}, std::pair{375, 667}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    auto application = std::make_shared<Application>();
    GtkWidget* window = phoneWindow(*loop, width, height);
    auto alert = std::make_shared<AlertView>(application, "shop.example.com", message);
    alert->addButtonWithTitle("OK");
    alert->show();
    {
      AlertDialogs dialogs(application);
      GtkWidget* dialog = dialogInside(*loop, dialogs, window);
      ASSERT_NE(dialog, nullptr);
      // The title and the button are shown whole inside the dialog.
      GtkWidget* title = testing::findWidget(dialog, [](GtkWidget* w) {
        return GTK_IS_LABEL(w) &&
               std::string(gtk_label_get_text(GTK_LABEL(w))) == "shop.example.com";
      });
      GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
      ASSERT_TRUE(title != nullptr && ok != nullptr);
      for (GtkWidget* part : {title, ok}) {
        int x = 0;
        int y = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(part, dialog, 0, 0, &x, &y));
        EXPECT_TRUE(gtk_widget_get_mapped(part));
        EXPECT_GE(y, 0);
        EXPECT_LE(y + gtk_widget_get_allocated_height(part),
                  gtk_widget_get_allocated_height(dialog));
      }
      // The message scrolls, and is read whole.
      GtkWidget* scroller =
          testing::findWidget(dialog, [](GtkWidget* w) { return GTK_IS_SCROLLED_WINDOW(w); });
      ASSERT_NE(scroller, nullptr);
      // Under the title, above the button.
      int at = 0;
      int titleY = 0;
      int messageY = 0;
      int okY = 0;
      ASSERT_TRUE(gtk_widget_translate_coordinates(title, dialog, 0, 0, &at, &titleY));
      ASSERT_TRUE(gtk_widget_translate_coordinates(scroller, dialog, 0, 0, &at, &messageY));
      ASSERT_TRUE(gtk_widget_translate_coordinates(ok, dialog, 0, 0, &at, &okY));
      EXPECT_LT(titleY, messageY);
      EXPECT_LT(messageY, okY);
      GtkWidget* text = testing::findWidget(scroller, [](GtkWidget* w) { return GTK_IS_LABEL(w); });
      ASSERT_NE(text, nullptr);
      AtkObject* read = gtk_widget_get_accessible(text);
      ASSERT_TRUE(ATK_IS_TEXT(read));
      gchar* heard = atk_text_get_text(ATK_TEXT(read), 0, -1);
      EXPECT_EQ(std::string(heard != nullptr ? heard : ""), message);
      g_free(heard);
      GtkAdjustment* scrolled = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
      EXPECT_GT(gtk_adjustment_get_upper(scrolled), gtk_adjustment_get_page_size(scrolled));
      EXPECT_EQ(gtk_adjustment_get_value(scrolled), 0);
      // The wheel, turned over the message, as GTK hands the message a scroll.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(dialog));
      GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller));
      ASSERT_TRUE(GTK_IS_VIEWPORT(viewport));
      GdkEvent* wheel = gdk_event_new(GDK_SCROLL);
      wheel->scroll.window =
          GDK_WINDOW(g_object_ref(gtk_viewport_get_bin_window(GTK_VIEWPORT(viewport))));
      wheel->scroll.direction = GDK_SCROLL_DOWN;
      wheel->scroll.time = GDK_CURRENT_TIME;
      wheel->scroll.x = gtk_widget_get_allocated_width(scroller) / 2.0;
      wheel->scroll.y = gtk_widget_get_allocated_height(scroller) / 2.0;
      gdk_event_set_device(wheel, gdk_seat_get_pointer(seat));
      gtk_main_do_event(wheel);
      gdk_event_free(wheel);
      EXPECT_TRUE(testing::pollUntil(
          *loop, [&] { return gtk_adjustment_get_value(scrolled) > 0; }, std::chrono::seconds(5),
          std::chrono::milliseconds(10)));
      // Page Down, where the keyboard focus is (the OK button), as GTK hands the dialog a key.
      const double afterWheel = gtk_adjustment_get_value(scrolled);
      GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
      key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
      key->key.keyval = GDK_KEY_Page_Down;
      key->key.time = GDK_CURRENT_TIME;
      gdk_event_set_device(key, gdk_seat_get_keyboard(seat));
      gtk_main_do_event(key);
      gdk_event_free(key);
      EXPECT_TRUE(testing::pollUntil(
          *loop, [&] { return gtk_adjustment_get_value(scrolled) > afterWheel; },
          std::chrono::seconds(5), std::chrono::milliseconds(10)));
    }
    application->withdrawAlert(*alert);
    gtk_widget_destroy(window);
    g_object_unref(window);
  }
}

}  // namespace
}  // namespace portico::platform
