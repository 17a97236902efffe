// The shell's alert dialogs on a real GTK display: a dialog belongs to its alert itself, not to
// the place in memory where the alert lies.

#include "platform/ui/gtk/AlertDialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkShell.h"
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

}  // namespace
}  // namespace portico::platform
