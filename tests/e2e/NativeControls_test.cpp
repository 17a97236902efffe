// The shell's native controls on a real GTK display: the widgets a display list's buttons become
// belong to the buttons themselves, not to the places in memory where the buttons lie.

#include "platform/ui/gtk/NativeControls.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/Label.h"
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


// A label is read whole wherever its frame puts it: in a frame of one line, a text a little too
// long for it is drawn smaller on that line; one far too long wraps and scrolls within the
// frame; in a frame of several lines a long text wraps at its own size. Never an ellipsis.
TEST(NativeControlsTest, ALabelShowsItsWholeTextInItsFrame) {
  if (!GtkShell::initializeToolkit()) GTEST_SKIP() << "no display";
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  gtk_widget_show_all(window);
  NativeControls controls(fixed, {});
  auto root = std::make_shared<View>(Rect{{0, 0}, {2000, 400}});
  auto label = std::make_shared<Label>("Maximilian Alexander Fitzgerald-Montgomery");
  label->setFont(Font::systemFont(18));
  label->setNumberOfLines(1);
  root->addSubview(label);
  // Its width on one line at its own size, and one line's height.
  label->setFrame({{0, 0}, {1900, 40}});
  controls.show(DisplayList::build(root));
  GtkWidget* widget = controls.widgetOf(label);
  ASSERT_NE(widget, nullptr);
  int width = 0;
  int height = 0;
  PangoLayout* line = pango_layout_copy(gtk_label_get_layout(GTK_LABEL(widget)));
  pango_layout_set_width(line, -1);
  pango_layout_get_pixel_size(line, &width, &height);
  g_object_unref(line);
  ASSERT_GT(width, 100);

  struct Case {
    const char* name;
    double width;   // of the frame, as a part of the text's own width on one line
    double height;  // of the frame, in the text's lines
    int lines;      // that the text is drawn on (0: more than one)
    bool smaller;   // drawn smaller than its own size
    bool scrolls;   // within its frame
  };
  const std::vector<Case> cases = {
      {"room enough", 1.2, 1.2, 1, false, false},
      {"a little too long for its line", 0.8, 1.2, 1, true, false},
      {"far too long for its line", 0.3, 1.2, 0, true, true},
      {"several lines of room", 0.5, 4, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    label->setFrame({{0, 0}, {width * c.width, height * c.height}});
    controls.show(DisplayList::build(root));
    gtk_container_check_resize(GTK_CONTAINER(window));
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(widget));
    EXPECT_FALSE(pango_layout_is_ellipsized(layout));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget)), label->text().c_str());
    const int lines = pango_layout_get_line_count(layout);
    if (c.lines == 1) {
      EXPECT_EQ(lines, 1);
    } else {
      EXPECT_GT(lines, 1);
    }
    int drawnWidth = 0;
    pango_layout_get_pixel_size(layout, &drawnWidth, nullptr);
    EXPECT_LE(drawnWidth, static_cast<int>(width * c.width) + 1);
    bool smaller = false;
    if (PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(widget))) {
      PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
      PangoAttribute* scale = pango_attr_iterator_get(it, PANGO_ATTR_SCALE);
      smaller = scale != nullptr && reinterpret_cast<PangoAttrFloat*>(scale)->value < 0.99;
      pango_attr_iterator_destroy(it);
    }
    EXPECT_EQ(smaller, c.smaller);
    bool scrolls = false;
    for (GtkWidget* w = gtk_widget_get_parent(widget); w != nullptr; w = gtk_widget_get_parent(w)) {
      scrolls = scrolls || GTK_IS_SCROLLED_WINDOW(w);
    }
    EXPECT_EQ(scrolls, c.scrolls);
  }
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace portico::platform
