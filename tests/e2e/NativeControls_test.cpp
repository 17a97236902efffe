// The shell's native controls on a real GTK display: the widgets a display list's buttons become
// belong to the buttons themselves, not to the places in memory where the buttons lie.

#include "platform/ui/gtk/NativeControls.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <new>
#include <string>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/View.h"
#include "platform/ui/gtk/GtkShell.h"
#include "tests/e2e/E2EFixture.h"

namespace portico::platform {
namespace {

// A button built in `storage` and destroyed there when its last owner lets go, so that the next
// button built in `storage` lies at the very address of the one before: the address reuse an
// allocator may or may not give, made certain.
std::shared_ptr<Button> buttonIn(void* storage, std::function<void()> action) {
  auto* button = new (storage) Button("Send", std::move(action));
  button->setFrame({{10, 10}, {80, 30}});
  return std::shared_ptr<Button>(button, [](Button* gone) { gone->~Button(); });
}

// A button freed and another made at its address, with the same title and frame: a click on the
// widget shown for the second presses the second, not the freed one.
TEST(NativeControlsTest, AViewRemadeAtTheAddressOfAFreedOneGetsAWidgetOfItsOwn) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  // A press is made on the next loop turn.
  std::unique_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  GtkWidget* fixed = gtk_fixed_new();
  g_object_ref_sink(fixed);
  NativeControls controls(fixed, {});
  alignas(Button) unsigned char storage[sizeof(Button)];
  auto root = std::make_shared<View>(Rect{{0, 0}, {200, 100}});

  bool firstPressed = false;
  std::shared_ptr<Button> first = buttonIn(storage, [&] { firstPressed = true; });
  root->addSubview(first);
  controls.show(DisplayList::build(root));
  ASSERT_EQ(controls.focusOrder().size(), 1u);
  first->removeFromSuperview();
  first.reset();

  bool secondPressed = false;
  std::shared_ptr<Button> second = buttonIn(storage, [&] { secondPressed = true; });
  ASSERT_EQ(static_cast<void*>(second.get()), static_cast<void*>(storage));
  root->addSubview(second);
  controls.show(DisplayList::build(root));
  ASSERT_EQ(controls.focusOrder().size(), 1u);
  gtk_button_clicked(GTK_BUTTON(controls.focusOrder().front()));
  EXPECT_TRUE(testing::pollUntil(
      *loop, [&] { return secondPressed; }, std::chrono::seconds(5)));
  EXPECT_FALSE(firstPressed);

  second->removeFromSuperview();
  second.reset();
  controls.show(DisplayList::build(root));
  EXPECT_TRUE(controls.focusOrder().empty());
  gtk_widget_destroy(fixed);
  g_object_unref(fixed);
}

}  // namespace
}  // namespace portico::platform
