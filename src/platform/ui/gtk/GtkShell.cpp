#include "platform/ui/gtk/GtkShell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/Control.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/DisplayedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/DropForwarder.h"
#include "platform/ui/gtk/LostDisplay.h"
#include "platform/ui/gtk/NativeControls.h"
#include "platform/ui/gtk/SignalTargets.h"
#include "platform/webview/WebView.h"

namespace portico::platform {
namespace {

// The web views of the tree under `view`, bottom first: a view's own, then its children's.
void collectWebViews(const View& view, std::vector<std::shared_ptr<WebView>>& out) {
  for (const auto& webView : view.webViews()) out.push_back(webView);
  for (const auto& child : view.subviews()) collectWebViews(*child, out);
}

void callLifecycle(const std::function<void()>& member) {
  if (!member) return;
  try {
    auto call = member;
    call();
  } catch (const std::exception& e) {
    base::log(std::string("Application: a lifecycle call failed: ") + e.what());
  }
}

// The first web view of the tree under `view`, or null.
std::shared_ptr<WebView> firstWebView(const View& view) {
  if (!view.webViews().empty()) return view.webViews().front();
  for (const auto& child : view.subviews()) {
    if (auto found = firstWebView(*child)) return found;
  }
  return nullptr;
}

// A click (or a key standing for one) is carried out on the next loop turn (pressControlLater).
void onBarButtonClicked(GtkButton*, gpointer data) noexcept {
  pressControlLater(*static_cast<std::weak_ptr<BarButtonItem>*>(data));
}

// What a dialog's answer presses: button `index` of the alert, or for -1 its cancel
// (Application::cancelAlert).
struct AlertPress {
  std::weak_ptr<Application> application;
  std::weak_ptr<AlertView> alert;
  int index = -1;
};

gboolean pressAlertButtonLater(gpointer data) noexcept {
  auto* press = static_cast<AlertPress*>(data);
  try {
    auto application = press->application.lock();
    auto alert = press->alert.lock();
    // An alert answered meanwhile (twice closed, closed and clicked) is no longer shown, and
    // pressing or cancelling it does nothing.
    if (application && alert && press->index < 0) {
      (void)application->cancelAlert(*alert);
    } else if (application && alert) {
      (void)application->pressAlertButton(*alert, static_cast<size_t>(press->index));
    }
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: an alert's delegate failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// A button's answer, or the dialog closed without one (Escape, the close of its window, Alt+F4):
// that is the alert's cancel.
void onAlertResponse(GtkDialog*, gint response, gpointer data) noexcept {
  if (response < 0 && response != GTK_RESPONSE_DELETE_EVENT) return;
  auto* press = new AlertPress(*static_cast<AlertPress*>(data));
  press->index = response < 0 ? -1 : response;
  g_idle_add_full(G_PRIORITY_DEFAULT, &pressAlertButtonLater, press,
                  &deleteSourceTarget<AlertPress>);
}

// GTK's own handling of the desktop's events, which the shell's handler passes them on to.
void gtkHandlesEvent(GdkEvent* event, gpointer) noexcept { gtk_main_do_event(event); }

// The dialog stays until the model lets go of its alert (render() destroys it): its close is
// answered through the response above.
gboolean keepDialog(GtkWidget*, GdkEvent*, gpointer) noexcept { return TRUE; }

}  // namespace

struct GtkShell::Impl {
  std::shared_ptr<Application> application;
  WidgetOf widgetOf;
  std::function<void()> onClose;
  std::vector<guint> signalSources;  // SIGTERM and SIGINT while a window shows
  guint notedSignal = 0;             // closes for a signal noted during the launch
  GtkWidget* window = nullptr;       // owned
  std::weak_ptr<Window> model;       // the window shown, whose editing the shell ends
  std::vector<std::shared_ptr<WebView>> shown;
  GtkWidget* overlay = nullptr;  // the window's child
  // The network activity indicator: a small spinner in the status-bar area, above everything.
  GtkWidget* networkActivity = nullptr;  // owned by the overlay

  // A presented controller, shown as a full-window layer of the overlay: a bar for a navigation
  // controller, then the web view of the controller on top.
  // A Cairo canvas painting a view tree's display list, with the tree's native widgets
  // (spinners, toolbars, controls, labels) in a fixed layer above it. Neither takes input where
  // it shows no widget: the area has no window of its own and both lie in pass-through windows
  // of the overlay, so a click or a touch reaches what is drawn at its place (the page, a
  // widget beneath, or a control of the fixed layer), on X11 and on Wayland alike.
  struct Canvas {
    Impl* owner = nullptr;
    GtkWidget* area = nullptr;     // a GtkDrawingArea, overlay of its holder
    GtkWidget* widgets = nullptr;  // a GtkFixed over the area
    DisplayList list;
    std::vector<GtkWidget*> natives;  // children of `widgets`
    std::string nativesKey;           // what the natives show: they are made anew on a change
    std::unique_ptr<NativeControls> controls;  // the controls and labels, in `widgets` too
  };

  std::unique_ptr<Canvas> makeCanvas(GtkWidget* holder) {
    auto canvas = std::make_unique<Canvas>();
    canvas->owner = this;
    canvas->area = gtk_drawing_area_new();
    // Drawn into the overlay's pass-through window: a window of its own would take every click.
    gtk_widget_set_has_window(canvas->area, FALSE);
    g_signal_connect(canvas->area, "draw", G_CALLBACK(&Impl::onDraw), canvas.get());
    gtk_overlay_add_overlay(GTK_OVERLAY(holder), canvas->area);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder), canvas->area, TRUE);
    canvas->widgets = gtk_fixed_new();
    canvas->controls = std::make_unique<NativeControls>(
        canvas->widgets, [this](const std::string& path) { return pixbufAt(path); });
    gtk_overlay_add_overlay(GTK_OVERLAY(holder), canvas->widgets);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(holder), canvas->widgets, TRUE);
    gtk_widget_show(canvas->area);
    gtk_widget_show(canvas->widgets);
    return canvas;
  }

  // Shows `list` on `canvas`: its native widgets follow, and the area is painted again.
  void showList(Canvas& canvas, DisplayList list) {
    canvas.list = std::move(list);
    refreshNatives(canvas);
    refreshControls(canvas);
    gtk_widget_queue_draw(canvas.area);
  }

  struct Layer {
    GtkWidget* stack = nullptr;  // a GtkOverlay holding `box` and the canvas (presented screens)
    std::unique_ptr<Canvas> canvas;
    const ViewController* key = nullptr;
    std::weak_ptr<ViewController> controller;
    GtkWidget* box = nullptr;             // owned by the overlay
    GtkWidget* prompt = nullptr;          // the bar's prompt line, for a screen with text fields
    bool formBuilt = false;               // the text fields have their entries
    bool rowsBuilt = false;               // the selectable table rows have their buttons
    GtkWidget* bar = nullptr;             // null without a navigation controller
    std::optional<std::string> barImage;  // the bar's background image file
    std::optional<Color> barTitleColor;   // the colour of the bar's title
    GtkCssProvider* barStyle = nullptr;   // owned: the style drawing it
    int barHeight = 0;                    // the bar's height the canvas was last placed under
    std::shared_ptr<WebView> webView;
  };
  std::vector<Layer> layers;
  // An alert, shown as a modal dialog transient for the window.
  struct Dialog {
    const AlertView* key = nullptr;
    GtkWidget* widget = nullptr;  // a top-level, destroyed with the alert
  };
  std::vector<Dialog> dialogs;

  // Brings the layers and dialogs in line with the model.
  void render() {
    if (window == nullptr) return;
    std::vector<std::shared_ptr<ViewController>> presented;
    if (std::shared_ptr<Window> shownModel = model.lock()) {
      if (const auto& root = shownModel->rootViewController()) {
        presented = UIDriver::presentedControllers(*root);
      }
    }
    for (auto it = layers.begin(); it != layers.end();) {
      bool still = !it->controller.expired() &&
                   std::any_of(presented.begin(), presented.end(),
                               [&](const auto& c) { return c.get() == it->key; });
      if (still) {
        ++it;
      } else {
        removeLayer(*it);
        it = layers.erase(it);
      }
    }
    for (const auto& controller : presented) {
      auto found = std::find_if(layers.begin(), layers.end(),
                                [&](const Layer& l) { return l.key == controller.get(); });
      Layer& layer = found != layers.end() ? *found : addLayer(controller);
      refreshLayer(layer, *controller);
    }

    const auto& alerts = application->alerts();
    for (auto it = dialogs.begin(); it != dialogs.end();) {
      bool still = std::any_of(alerts.begin(), alerts.end(),
                               [&](const auto& a) { return a.get() == it->key; });
      if (still) {
        ++it;
      } else {
        gtk_widget_destroy(it->widget);
        it = dialogs.erase(it);
      }
    }
    for (const auto& alert : alerts) {
      bool shown = std::any_of(dialogs.begin(), dialogs.end(),
                               [&](const Dialog& d) { return d.key == alert.get(); });
      if (!shown) dialogs.push_back({alert.get(), makeDialog(alert)});
    }
  }

  Layer& addLayer(const std::shared_ptr<ViewController>& controller) {
    Layer layer;
    layer.key = controller.get();
    layer.controller = controller;
    layer.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The layer hides the screens below it, also where its page has not drawn yet.
    gtk_style_context_add_class(gtk_widget_get_style_context(layer.box), "background");
    if (dynamic_cast<NavigationController*>(controller.get()) != nullptr) {
      layer.bar = gtk_header_bar_new();
      gtk_box_pack_start(GTK_BOX(layer.box), layer.bar, FALSE, FALSE, 0);
      gtk_widget_show(layer.bar);
      // The painted views start below the bar's real height (larger text makes it taller).
      g_signal_connect(layer.bar, "size-allocate", G_CALLBACK(&Impl::onBarAllocated), this);
    }
    // The screen's own views are painted over its bar and web view.
    layer.stack = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layer.stack), layer.box);
    layer.canvas = makeCanvas(layer.stack);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer.stack);
    gtk_widget_show(layer.box);
    gtk_widget_show(layer.stack);
    layers.push_back(std::move(layer));
    return layers.back();
  }

  void detachWebView(Layer& layer) {
    if (!layer.webView) return;
    if (GtkWidget* widget = widgetOf(*layer.webView)) {
      if (gtk_widget_get_parent(widget) == layer.box) {
        gtk_container_remove(GTK_CONTAINER(layer.box), widget);
      }
    }
    layer.webView.reset();
  }

  void removeLayer(Layer& layer) {
    // The web view keeps its widget; it leaves before the layer goes.
    detachWebView(layer);
    if (layer.barStyle != nullptr) g_object_unref(layer.barStyle);
    layer.barStyle = nullptr;
    gtk_widget_destroy(layer.stack != nullptr ? layer.stack : layer.box);
  }

  void refreshLayer(Layer& layer, ViewController& controller) {
    ViewController* shown = &controller;
    if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
      if (auto top = navigation->topViewController()) shown = top.get();
    }
    if (layer.bar != nullptr) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(layer.bar));
      for (GList* it = children; it != nullptr; it = it->next)
        gtk_widget_destroy(GTK_WIDGET(it->data));
      g_list_free(children);
      // Texts from pages are plain text, never markup.
      gtk_header_bar_set_title(
          GTK_HEADER_BAR(layer.bar),
          displayedText(shown->navigationItem().title.value_or(shown->title())).c_str());
      if (auto* navigation = dynamic_cast<NavigationController*>(&controller)) {
        gtk_widget_set_visible(layer.bar, navigation->isNavigationBarHidden() ? FALSE : TRUE);
        setBarStyle(layer, navigation->navigationBar());
      }
      const NavigationItem& item = shown->navigationItem();
      if (item.leftBarButtonItem) {
        gtk_header_bar_pack_start(GTK_HEADER_BAR(layer.bar), makeBarButton(item.leftBarButtonItem));
      }
      if (item.rightBarButtonItem) {
        gtk_header_bar_pack_end(GTK_HEADER_BAR(layer.bar), makeBarButton(item.rightBarButtonItem));
      }
    }
    if (shown->isViewLoaded()) {
      refreshForm(layer, *shown);
      refreshRows(layer, *shown);
    }
    std::shared_ptr<WebView> webView =
        shown->isViewLoaded() ? firstWebView(*shown->view()) : nullptr;
    if (webView == layer.webView) return;
    detachWebView(layer);
    GtkWidget* widget = webView ? widgetOf(*webView) : nullptr;
    if (widget == nullptr) return;
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    gtk_box_pack_start(GTK_BOX(layer.box), widget, TRUE, TRUE, 0);
    layer.webView = std::move(webView);
  }

  // The bar's background image, stretched over the bar, and its title's colour, through a style
  // provider of its own.
  void setBarStyle(Layer& layer, const NavigationBar& bar) {
    const std::optional<std::string>& path = bar.backgroundImagePath;
    if (path == layer.barImage && bar.titleTextColor == layer.barTitleColor) return;
    layer.barImage = path;
    layer.barTitleColor = bar.titleTextColor;
    GtkStyleContext* style = gtk_widget_get_style_context(layer.bar);
    if (layer.barStyle != nullptr) {
      gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(layer.barStyle));
      g_object_unref(layer.barStyle);
      layer.barStyle = nullptr;
    }
    std::string css;
    if (path && std::filesystem::is_regular_file(*path)) {
      // A file URI is escaped: it holds no quote or backslash that could end the CSS string.
      if (gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr)) {
        css += std::string("headerbar { background-image: url(\"") + uri +
               "\"); background-size: 100% 100%; }";
        g_free(uri);
      }
    }
    if (const std::optional<Color>& c = bar.titleTextColor) {
      // The title inherits the bar's text colour.
      css += " headerbar { color: " + cssColor(*c) + "; }";
    }
    if (css.empty()) return;
    layer.barStyle = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(layer.barStyle, css.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(layer.barStyle),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }

  // A screen that asks for text (the login sheet): its prompt and one entry per text field; what
  // the user types goes to the model, which the bar's buttons then read.
  void refreshForm(Layer& layer, ViewController& shown) {
    if (!layer.formBuilt) {
      std::vector<std::shared_ptr<TextField>> fields = UIDriver::textFields(shown.view());
      // A field with a place of its own in the screen's views is an entry at that place.
      std::erase_if(fields, [](const auto& field) { return shownAtItsFrame(*field); });
      if (fields.empty()) return;
      layer.formBuilt = true;
      layer.prompt = gtk_label_new("");
      gtk_box_pack_start(GTK_BOX(layer.box), layer.prompt, FALSE, FALSE, 6);
      gtk_widget_show(layer.prompt);
      for (const auto& field : fields) {
        GtkWidget* entry = makeFieldEntry(field);
        gtk_box_pack_start(GTK_BOX(layer.box), entry, FALSE, FALSE, 4);
        gtk_widget_show(entry);
        if (field->isFirstResponder()) gtk_widget_grab_focus(entry);
      }
    }
    if (layer.prompt) {
      gtk_label_set_text(GTK_LABEL(layer.prompt),
                         displayedText(shown.navigationItem().prompt).c_str());
    }
  }

  // True for a field the display list shows at its frame: one with a size, not inside a table.
  static bool shownAtItsFrame(const View& field) {
    if (field.frame().size.width <= 0 || field.frame().size.height <= 0) return false;
    for (auto parent = field.superview(); parent; parent = parent->superview()) {
      if (std::dynamic_pointer_cast<TableView>(parent)) return false;
    }
    return true;
  }

  // A screen that lists people (the picker): one flat button per row of its selectable tables;
  // a click selects the row through the model, as the UI driver does.
  void refreshRows(Layer& layer, ViewController& shown) {
    if (layer.rowsBuilt) return;
    std::vector<std::shared_ptr<TableView>> tables;
    collectTables(shown.view(), tables);
    if (tables.empty()) return;
    layer.rowsBuilt = true;
    for (const auto& table : tables) {
      const auto& sections = table->sections();
      for (size_t s = 0; s < sections.size(); ++s) {
        for (size_t r = 0; r < sections[s].cells.size(); ++r) {
          const auto& cell = sections[s].cells[r];
          auto label = cell ? std::dynamic_pointer_cast<Label>(cell) : nullptr;
          GtkWidget* button = gtk_button_new_with_label(label ? label->text().c_str() : "");
          gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
          auto* target = new RowTarget{table, static_cast<int>(s), static_cast<int>(r)};
          g_signal_connect_data(button, "clicked", G_CALLBACK(&onRowClicked), target,
                                &deleteSignalTarget<RowTarget>, GConnectFlags(0));
          gtk_box_pack_start(GTK_BOX(layer.box), button, FALSE, FALSE, 0);
          gtk_widget_show(button);
        }
      }
    }
  }

  struct RowTarget {
    std::weak_ptr<TableView> table;
    int section;
    int row;
  };

  static void collectTables(const std::shared_ptr<View>& view,
                            std::vector<std::shared_ptr<TableView>>& out) {
    if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->selectsRows()) {
      out.push_back(table);
      return;
    }
    for (const auto& child : view->subviews()) collectTables(child, out);
  }

  static void onRowClicked(GtkButton*, gpointer data) noexcept {
    auto* target = static_cast<RowTarget*>(data);
    if (auto table = target->table.lock()) table->selectRow(target->section, target->row);
  }

  // A bar item as a GTK button: its image (and the image shown while it is held down) when it has
  // one that can be read, else its title in its tint colour.
  GtkWidget* makeBarButton(const std::shared_ptr<BarButtonItem>& item) {
    GtkWidget* button = nullptr;
    GdkPixbuf* normal = item->imagePath() ? barImage(*item, *item->imagePath()) : nullptr;
    if (normal != nullptr) {
      button = gtk_button_new();
      GtkWidget* image = gtk_image_new_from_pixbuf(normal);
      gtk_button_set_image(GTK_BUTTON(button), image);
      gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
      gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
      // The image stands for the title: users and tools still find the button by its name.
      const std::string name = displayedText(item->displayName());
      gtk_widget_set_tooltip_text(button, name.c_str());
      atk_object_set_name(gtk_widget_get_accessible(button), name.c_str());
      GdkPixbuf* held =
          item->highlightedImagePath() ? barImage(*item, *item->highlightedImagePath()) : nullptr;
      if (held != nullptr) {
        g_signal_connect_data(button, "state-flags-changed", G_CALLBACK(&onBarButtonState),
                              new BarImages{normal, held, image}, &deleteSignalTarget<BarImages>,
                              GConnectFlags(0));
      } else {
        g_object_unref(normal);
      }
    } else {
      button = gtk_button_new_with_label(displayedText(item->displayName()).c_str());
      if (const std::optional<Color>& tint = item->tintColor()) {
        styleWidget(button, "button { color: " + cssColor(*tint) + "; }");
      }
    }
    if (item->width() > 0 || item->height() > 0) {
      gtk_widget_set_size_request(button, item->width() > 0 ? static_cast<int>(item->width()) : -1,
                                  item->height() > 0 ? static_cast<int>(item->height()) : -1);
    }
    gtk_widget_set_sensitive(button, item->isEnabled() ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(button), kBarItemKey, new std::weak_ptr<BarButtonItem>(item),
                           &deleteSourceTarget<std::weak_ptr<BarButtonItem>>);
    g_signal_connect_data(button, "clicked", G_CALLBACK(&onBarButtonClicked),
                          new std::weak_ptr<BarButtonItem>(item),
                          &deleteSignalTarget<std::weak_ptr<BarButtonItem>>, GConnectFlags(0));
    gtk_widget_show(button);
    return button;
  }

  static constexpr const char* kBarItemKey = "portico-bar-item";

  // A bar's buttons follow their items' enabled flags (an item enabled or disabled while its
  // screen shows).
  static void syncBarButtons(Layer& screen) {
    if (screen.bar == nullptr) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(screen.bar));
    for (GList* it = children; it != nullptr; it = it->next) {
      auto* item = static_cast<std::weak_ptr<BarButtonItem>*>(
          g_object_get_data(G_OBJECT(it->data), kBarItemKey));
      if (item == nullptr) continue;
      if (auto shown = item->lock()) {
        gtk_widget_set_sensitive(GTK_WIDGET(it->data), shown->isEnabled() ? TRUE : FALSE);
      }
    }
    g_list_free(children);
  }

  // The two images of a bar button and the image widget showing one of them; the images are
  // owned (references of their own).
  struct BarImages {
    GdkPixbuf* normal;
    GdkPixbuf* held;
    GtkWidget* image;  // owned by the button
    ~BarImages() {
      g_object_unref(normal);
      g_object_unref(held);
    }
  };

  static void onBarButtonState(GtkWidget* button, GtkStateFlags, gpointer data) noexcept {
    auto* images = static_cast<BarImages*>(data);
    bool down = (gtk_widget_get_state_flags(button) & GTK_STATE_FLAG_ACTIVE) != 0;
    gtk_image_set_from_pixbuf(GTK_IMAGE(images->image), down ? images->held : images->normal);
  }

  // The image file at `path` as `item` shows it (a new reference): at the item's size when it
  // has one, else at its own size brought down to fit the bar. Null when it cannot be read.
  GdkPixbuf* barImage(const BarButtonItem& item, const std::string& path) {
    GdkPixbuf* file = pixbufAt(path);
    if (file == nullptr) return nullptr;
    const double fileWidth = gdk_pixbuf_get_width(file);
    const double fileHeight = gdk_pixbuf_get_height(file);
    double width = item.width() > 0 ? item.width() : fileWidth;
    double height = item.height() > 0 ? item.height() : fileHeight;
    const double most = NavigationBar::kHeight - 12;
    if (item.height() <= 0 && height > most) {
      width = item.width() > 0 ? width : width * most / height;
      height = most;
    }
    const int w = std::max(1, static_cast<int>(width));
    const int h = std::max(1, static_cast<int>(height));
    if (w == static_cast<int>(fileWidth) && h == static_cast<int>(fileHeight)) {
      return GDK_PIXBUF(g_object_ref(file));
    }
    return gdk_pixbuf_scale_simple(file, w, h, GDK_INTERP_BILINEAR);
  }

  // A colour as CSS, the alpha written without the locale's decimal mark.
  static std::string cssColor(const Color& c) {
    auto channel = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
    const int alpha = static_cast<int>(std::clamp(c.alpha, 0.0, 1.0) * 1000 + 0.5);
    char text[64];
    std::snprintf(text, sizeof text, "rgba(%d, %d, %d, %d.%03d)", channel(c.red), channel(c.green),
                  channel(c.blue), alpha / 1000, alpha % 1000);
    return text;
  }

  // Gives `widget` a style of its own (the widget's style context keeps the provider).
  static void styleWidget(GtkWidget* widget, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                     GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
  }

  // The widest an alert's text may be: the window's width, and the screen's, less the dialog's
  // margins.
  int dialogTextWidth() const {
    int width = gtk_widget_get_allocated_width(window);
    if (width <= 1) gtk_window_get_size(GTK_WINDOW(window), &width, nullptr);
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* shownOn = gtk_widget_get_window(window);
    GdkMonitor* monitor = shownOn != nullptr ? gdk_display_get_monitor_at_window(display, shownOn)
                                             : gdk_display_get_primary_monitor(display);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0) width = std::min(width, area.width);
    }
    return std::max(120, width - 64);
  }

  // The average width of a character in `label`'s font, in pixels (at least 1).
  static int approximateCharWidth(GtkWidget* label) {
    PangoFontMetrics* metrics =
        pango_context_get_metrics(gtk_widget_get_pango_context(label), nullptr, nullptr);
    const int width = pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return std::max(1, width);
  }

  GtkWidget* makeDialog(const std::shared_ptr<AlertView>& alert) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // A page's texts are shown as plain text, never as markup, and cut to what GTK lays out at
    // once.
    const std::string titleText = displayedText(alert->title());
    gtk_window_set_title(GTK_WINDOW(dialog), titleText.c_str());
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* title = gtk_label_new(titleText.c_str());
    GtkWidget* message = gtk_label_new(displayedText(alert->message()).c_str());
    // The texts wrap within the window's width (and the screen's), so that the alert lies
    // inside the window on a phone-sized screen, at any text size.
    const int most = dialogTextWidth();
    for (GtkWidget* text : {title, message}) {
      gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_max_width_chars(GTK_LABEL(text),
                                    std::max(8, most / approximateCharWidth(text)));
    }
    gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 6);
    gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 6);
    GtkWidget* entry = nullptr;
    if (const std::shared_ptr<TextField>& field = alert->textField()) {
      // A page's prompt: Return in its field answers with the text, as the default button does.
      entry = makeFieldEntry(field);
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 6);
    }
    const auto& titles = alert->buttonTitles();
    const int defaultIndex = alert->defaultButtonIndex();
    GtkWidget* defaultButton = nullptr;
    int buttonsWidth = 0;
    GtkWidget* buttonArea = nullptr;
    for (size_t i = 0; i < titles.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(displayedText(titles[i]).c_str());
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
      if (static_cast<int>(i) == defaultIndex) defaultButton = button;
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); label && GTK_IS_LABEL(label)) {
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
      }
      int natural = 0;
      gtk_widget_get_preferred_width(button, nullptr, &natural);
      buttonsWidth += natural + 12;
      buttonArea = gtk_widget_get_parent(button);
    }
    // Buttons that do not fit side by side stand one above the other.
    if (buttonArea != nullptr && GTK_IS_ORIENTABLE(buttonArea) && buttonsWidth > most) {
      gtk_orientable_set_orientation(GTK_ORIENTABLE(buttonArea), GTK_ORIENTATION_VERTICAL);
    }
    if (defaultButton != nullptr) {
      // Return presses the default button, which looks the part.
      gtk_widget_set_can_default(defaultButton, TRUE);
      gtk_style_context_add_class(gtk_widget_get_style_context(defaultButton),
                                  GTK_STYLE_CLASS_SUGGESTED_ACTION);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultIndex);
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(&onAlertResponse),
                          new AlertPress{application, alert, -1}, &deleteSignalTarget<AlertPress>,
                          GConnectFlags(0));
    g_signal_connect(dialog, "delete-event", G_CALLBACK(&keepDialog), nullptr);
    gtk_widget_show_all(dialog);
    // The keyboard starts in the prompt's field, else on the default button.
    if (GtkWidget* focus = entry != nullptr ? entry : defaultButton) gtk_widget_grab_focus(focus);
    return dialog;
  }

  // ---- Windows: each visible window of the application, by level, at its frame.

  // One window's place in the overlay: a full-size fixed layer (input passes through it) holding,
  // at the window's frame, the window's own overlay: for windows other than the one shown, its
  // root controller's bar and web view below; then a canvas painting the window's views with
  // Cairo, and the native widgets (spinners, toolbars) above it.
  struct WindowLayer {
    const Window* key = nullptr;
    std::weak_ptr<Window> model;
    GtkWidget* fixed = nullptr;      // owned by the shell's overlay
    GtkWidget* frame = nullptr;      // a GtkOverlay inside `fixed`
    std::unique_ptr<Layer> screen;   // the root controller's bar and web view (other windows)
    std::unique_ptr<Canvas> canvas;  // the window's views, over the frame
  };
  std::vector<std::unique_ptr<WindowLayer>> windowLayers;
  guint syncSource = 0;
  PixelsOf pixelsOf;
  // Decoded image files by path, so that a redraw decodes nothing.
  std::map<std::string, GdkPixbuf*> pixbufs;

  void scheduleSync() {
    if (window == nullptr || syncSource != 0) return;
    syncSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Impl::onSync, this, nullptr);
  }

  static gboolean onSync(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->syncSource = 0;
    try {
      impl->syncWindows();
    } catch (const std::exception& e) {
      base::log(std::string("GtkShell: drawing the windows failed: ") + e.what());
    }
    return G_SOURCE_REMOVE;
  }

  WindowLayer& addWindowLayer(const std::shared_ptr<Window>& shownWindow, bool main) {
    auto layer = std::make_unique<WindowLayer>();
    layer->key = shownWindow.get();
    layer->model = shownWindow;
    layer->fixed = gtk_fixed_new();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer->fixed);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer->fixed, TRUE);
    layer->frame = gtk_overlay_new();
    gtk_fixed_put(GTK_FIXED(layer->fixed), layer->frame, 0, 0);
    if (!main) {
      // The window's root controller, as a presented screen is shown.
      layer->screen = std::make_unique<Layer>();
      layer->screen->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(layer->screen->box), "background");
      gtk_container_add(GTK_CONTAINER(layer->frame), layer->screen->box);
      gtk_widget_show(layer->screen->box);
    }
    layer->canvas = makeCanvas(layer->frame);
    gtk_widget_show(layer->frame);
    gtk_widget_show(layer->fixed);
    windowLayers.push_back(std::move(layer));
    return *windowLayers.back();
  }

  void removeWindowLayer(WindowLayer& layer) {
    if (layer.screen) {
      detachWebView(*layer.screen);
      if (layer.screen->barStyle != nullptr) g_object_unref(layer.screen->barStyle);
      layer.screen.reset();
    }
    gtk_widget_destroy(layer.fixed);
  }

  // Brings the window layers in line with the model: which windows show, where, what they draw.
  void syncWindows() {
    if (window == nullptr) return;
    std::shared_ptr<Window> mainWindow = model.lock();
    std::vector<std::shared_ptr<Window>> visible;
    for (const auto& w : application->windows()) {
      if (!w->isHidden()) visible.push_back(w);
    }
    if (mainWindow && !mainWindow->isHidden() &&
        std::find(visible.begin(), visible.end(), mainWindow) == visible.end()) {
      visible.insert(visible.begin(), mainWindow);
    }
    for (auto it = windowLayers.begin(); it != windowLayers.end();) {
      bool still = !(*it)->model.expired() &&
                   std::any_of(visible.begin(), visible.end(),
                               [&](const auto& w) { return w.get() == (*it)->key; });
      if (still) {
        ++it;
      } else {
        removeWindowLayer(**it);
        it = windowLayers.erase(it);
      }
    }
    for (const auto& w : visible) {
      auto found = std::find_if(windowLayers.begin(), windowLayers.end(),
                                [&](const auto& l) { return l->key == w.get(); });
      WindowLayer& layer =
          found != windowLayers.end() ? **found : addWindowLayer(w, w == mainWindow);
      w->layoutIfNeeded();
      Rect frame = w->frame();
      bool main = w == mainWindow;
      // The shown window is the GTK window itself; the others lie at their frames in it.
      Point at = main ? Point{} : frame.origin;
      gtk_fixed_move(GTK_FIXED(layer.fixed), layer.frame, static_cast<int>(at.x),
                     static_cast<int>(at.y));
      // The shown window's views fill the GTK window, whatever size the user gave it.
      const int width =
          main ? gtk_widget_get_allocated_width(overlay) : static_cast<int>(frame.size.width);
      const int height =
          main ? gtk_widget_get_allocated_height(overlay) : static_cast<int>(frame.size.height);
      gtk_widget_set_size_request(layer.frame, std::max(1, width), std::max(1, height));
      if (layer.screen && w->rootViewController()) {
        ViewController& root = *w->rootViewController();
        if (layer.screen->bar == nullptr && dynamic_cast<NavigationController*>(&root)) {
          layer.screen->bar = gtk_header_bar_new();
          gtk_box_pack_start(GTK_BOX(layer.screen->box), layer.screen->bar, FALSE, FALSE, 0);
          gtk_box_reorder_child(GTK_BOX(layer.screen->box), layer.screen->bar, 0);
          gtk_widget_show(layer.screen->bar);
        }
        refreshLayer(*layer.screen, root);
      }
      showList(*layer.canvas, DisplayList::build(w));
    }
    // The views of the screens presented over the shown window, below their bar.
    for (Layer& screen : layers) {
      std::shared_ptr<ViewController> controller = screen.controller.lock();
      if (!controller || !screen.canvas) continue;
      ViewController* shown = controller.get();
      if (auto* navigation = dynamic_cast<NavigationController*>(shown)) {
        if (auto top = navigation->topViewController()) shown = top.get();
      }
      syncBarButtons(screen);
      if (!shown->isViewLoaded()) continue;
      // Changes of the screen's views are drawn as changes inside a window are.
      std::shared_ptr<View> treeRoot = shown->view();
      while (auto parent = treeRoot->superview()) treeRoot = parent;
      treeRoot->setShowingApplication(application);
      shown->view()->layoutIfNeeded();
      screen.barHeight = shownBarHeight(screen);
      showList(*screen.canvas, DisplayList::build(shown->view(), {0, double(screen.barHeight)}));
    }
    restack(visible, mainWindow);
    syncNetworkActivity();
    followTopScreen();
  }

  // The status-bar area's spinner turns while the application says the network is in use and
  // its status bar shows.
  void syncNetworkActivity() {
    if (networkActivity == nullptr) return;
    bool on = application->isNetworkActivityIndicatorVisible() && !application->isStatusBarHidden();
    if (on) {
      gtk_spinner_start(GTK_SPINNER(networkActivity));
      gtk_widget_show(networkActivity);
      gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), networkActivity, -1);
    } else {
      gtk_spinner_stop(GTK_SPINNER(networkActivity));
      gtk_widget_hide(networkActivity);
    }
  }

  // The height of a presented screen's bar as GTK laid it out (the model's height before that);
  // 0 while it is hidden or the screen has none.
  static int shownBarHeight(const Layer& screen) {
    if (screen.bar == nullptr || !gtk_widget_get_visible(screen.bar)) return 0;
    const int allocated = gtk_widget_get_allocated_height(screen.bar);
    return allocated > 1 ? allocated : static_cast<int>(NavigationBar::kHeight);
  }

  static void onBarAllocated(GtkWidget* bar, GdkRectangle*, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    for (const Layer& screen : impl->layers) {
      if (screen.bar == bar && shownBarHeight(screen) != screen.barHeight) impl->scheduleSync();
    }
  }

  // The window's size is the application's screen (Screen::mainScreen): screens presented from
  // now on lay out in it, and the views are placed anew.
  static void onOverlayAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    const Size size{double(allocation->width), double(allocation->height)};
    if (Screen::windowSize() == size) return;
    Screen::setWindowSize(size);
    impl->scheduleSync();
  }

  // ---- The keyboard on the screens of ours.

  // What shows on top, over the page: the widget holding it (null when only the page shows),
  // the canvas of its views and its box (bar, web view, fields).
  struct TopScreen {
    const void* key = nullptr;
    GtkWidget* widget = nullptr;
    Canvas* canvas = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* page = nullptr;  // the screen's web view (the in-app browser's page), if any
  };
  const void* focusedTop = nullptr;  // the screen the keyboard was last taken into

  // The application's other windows lie over the shown one (the highest last), the screens
  // presented in the shown window over its page (the last presented on top).
  TopScreen topScreen() const {
    std::shared_ptr<Window> shownModel = model.lock();
    std::vector<std::shared_ptr<Window>> all = application->windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::shared_ptr<Window>& other = *it;
      if (other == shownModel || other->isHidden() || !other->rootViewController()) continue;
      for (const auto& l : windowLayers) {
        if (l->key != other.get()) continue;
        return {l->key,
                l->frame,
                l->canvas.get(),
                l->screen ? l->screen->box : nullptr,
                l->screen ? l->screen->bar : nullptr,
                l->screen ? pageOf(*l->screen) : nullptr};
      }
    }
    if (layers.empty()) return {};
    const Layer& screen = layers.back();
    return {screen.key, screen.stack, screen.canvas.get(), screen.box, screen.bar, pageOf(screen)};
  }

  GtkWidget* pageOf(const Layer& screen) const {
    return screen.webView ? widgetOf(*screen.webView) : nullptr;
  }

  static bool inside(GtkWidget* widget, GtkWidget* container) {
    return widget != nullptr && (widget == container || gtk_widget_is_ancestor(widget, container));
  }

  // Forgets where the focus was inside `container`, so that the next move starts at its first
  // (or last) widget.
  void clearFocusIn(GtkWidget* container) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
      if (GTK_IS_CONTAINER(w)) gtk_container_set_focus_child(GTK_CONTAINER(w), nullptr);
      if (w == container) break;
    }
    gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  }

  // Takes the keyboard into `top`: its first field or control of its views, else of its box,
  // else of its bar, else its page. A screen showing a page (the in-app browser) starts on its
  // first control, as every screen does, and Tab goes on into the page; the page's content is
  // no control of the screen a screen reader could name. Where it has nothing to focus, the focus
  // leaves the page under it all the same.
  void focusInto(const TopScreen& top) {
    clearFocusIn(top.widget);
    std::vector<GtkWidget*> parts;
    if (top.canvas != nullptr) parts.push_back(top.canvas->widgets);
    if (top.box != nullptr) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(top.box));
      for (GList* it = children; it != nullptr; it = it->next) {
        if (it->data != top.bar && it->data != top.page) parts.push_back(GTK_WIDGET(it->data));
      }
      g_list_free(children);
    }
    if (top.bar != nullptr) parts.push_back(top.bar);
    if (top.page != nullptr) parts.push_back(top.page);
    for (GtkWidget* part : parts) {
      if (gtk_widget_child_focus(part, GTK_DIR_TAB_FORWARD)) return;
    }
  }

  // Brings the keyboard to the screen on top when it changed: into a screen that shows, back
  // to the page when the last one left.
  void followTopScreen() {
    TopScreen top = topScreen();
    if (top.key == focusedTop) return;
    focusedTop = top.key;
    if (top.widget != nullptr) {
      // A field the screen focused itself (the composer's body) keeps the keyboard.
      if (!inside(gtk_window_get_focus(GTK_WINDOW(window)), top.widget)) focusInto(top);
    } else if (!shown.empty()) {
      if (GtkWidget* page = widgetOf(*shown.front())) gtk_widget_grab_focus(page);
    }
  }

  // Tab and Shift+Tab go round the screen on top, never into what it covers.
  void moveFocusWithin(const TopScreen& top, GtkDirectionType direction) {
    if (inside(gtk_window_get_focus(GTK_WINDOW(window)), top.widget)) {
      if (gtk_widget_child_focus(top.widget, direction)) return;
      clearFocusIn(top.widget);
      if (gtk_widget_child_focus(top.widget, direction)) return;
    }
    focusInto(top);
  }

  // ---- Accessibility notifications, to the desktop's accessibility bus.

  void announce(const AccessibilityPost& post) {
    if (window == nullptr) return;
    AtkObject* accessible = gtk_widget_get_accessible(window);
    switch (post.notification) {
      case AccessibilityNotification::Announcement:
        if (post.argument.empty()) return;
        // ATK's "announcement" signal, which the accessibility bridge passes on as AT-SPI's
        // Object:Announcement; without it, the text becomes the window's description, which
        // screen readers read when it changes.
        if (g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0) {
          g_signal_emit_by_name(accessible, "announcement", post.argument.c_str());
        } else {
          atk_object_set_description(accessible, post.argument.c_str());
        }
        break;
      case AccessibilityNotification::ScreenChanged:
        // The keyboard (and so the screen reader) goes to the new screen's first control.
        focusedTop = nullptr;
        scheduleSync();
        break;
      case AccessibilityNotification::LayoutChanged:
        g_signal_emit_by_name(accessible, "visible-data-changed");
        break;
    }
  }

  // Overlay order, bottom first: the shown window's views, the screens presented in it, then the
  // other windows by level.
  void restack(const std::vector<std::shared_ptr<Window>>& visible,
               const std::shared_ptr<Window>& mainWindow) {
    auto layerOf = [&](const Window* w) -> WindowLayer* {
      for (auto& l : windowLayers) {
        if (l->key == w) return l.get();
      }
      return nullptr;
    };
    if (mainWindow) {
      if (WindowLayer* l = layerOf(mainWindow.get())) {
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), l->fixed, -1);
      }
    }
    for (Layer& screen : layers) {
      gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), screen.stack, -1);
    }
    for (const auto& w : visible) {
      if (w == mainWindow) continue;
      if (WindowLayer* l = layerOf(w.get())) {
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), l->fixed, -1);
      }
    }
  }

  // Spinners and toolbars as GTK widgets at their places.
  void refreshNatives(Canvas& layer) {
    // Made anew only when what they show changed, so that a button is not replaced under a
    // pointer pressing it.
    std::string key;
    for (const auto& spinner : layer.list.spinners) {
      key += "s" + describe(spinner.rect) + std::to_string(spinner.style) +
             (spinner.animating ? "a" : "") + ";";
    }
    for (const auto& bar : layer.list.toolbars) {
      auto toolbar = bar.toolbar.lock();
      key += "t" + describe(bar.rect) + std::to_string(reinterpret_cast<uintptr_t>(toolbar.get()));
      if (toolbar) {
        for (const auto& item : toolbar->items()) {
          key += "," + std::to_string(reinterpret_cast<uintptr_t>(item.get()));
          if (item) key += item->displayName() + (item->isEnabled() ? "+" : "-");
        }
      }
      key += ";";
    }
    if (key == layer.nativesKey && !layer.natives.empty()) return;
    layer.nativesKey = key;
    for (GtkWidget* widget : layer.natives) gtk_widget_destroy(widget);
    layer.natives.clear();
    for (const auto& spinner : layer.list.spinners) {
      GtkWidget* widget = gtk_spinner_new();
      gtk_widget_set_size_request(widget, static_cast<int>(spinner.rect.size.width),
                                  static_cast<int>(spinner.rect.size.height));
      gtk_widget_set_name(widget, spinner.style == 2 ? "spinner-gray" : "spinner-white");
      if (spinner.animating) gtk_spinner_start(GTK_SPINNER(widget));
      gtk_fixed_put(GTK_FIXED(layer.widgets), widget, static_cast<int>(spinner.rect.origin.x),
                    static_cast<int>(spinner.rect.origin.y));
      gtk_widget_show(widget);
      layer.natives.push_back(widget);
    }
    for (const auto& bar : layer.list.toolbars) {
      auto toolbar = bar.toolbar.lock();
      if (!toolbar) continue;
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
      gtk_style_context_add_class(gtk_widget_get_style_context(box), "toolbar");
      gtk_widget_set_size_request(box, static_cast<int>(bar.rect.size.width),
                                  static_cast<int>(bar.rect.size.height));
      for (const auto& item : toolbar->items()) {
        if (!item) continue;
        if (item->isSpace()) {
          GtkWidget* space = gtk_label_new("");
          gtk_box_pack_start(GTK_BOX(box), space,
                             item->systemItem() == BarButtonSystemItem::FlexibleSpace, TRUE, 0);
          gtk_widget_show(space);
          continue;
        }
        GtkWidget* button =
            item->customView() ? makeViewButton(item->customView()) : makeBarButton(item);
        if (button == nullptr) continue;
        if (item->customView() && item->width() > 0) {
          gtk_widget_set_size_request(button, static_cast<int>(item->width()), -1);
        }
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
      }
      gtk_fixed_put(GTK_FIXED(layer.widgets), box, static_cast<int>(bar.rect.origin.x),
                    static_cast<int>(bar.rect.origin.y));
      gtk_widget_show(box);
      layer.natives.push_back(box);
    }
  }

  // The controls and labels as widgets, kept in place; Tab reaches the controls in view order,
  // then the toolbars.
  void refreshControls(Canvas& layer) {
    layer.controls->show(layer.list);
    GList* chain = nullptr;
    for (GtkWidget* widget : layer.controls->focusOrder()) chain = g_list_append(chain, widget);
    for (GtkWidget* widget : layer.natives) chain = g_list_append(chain, widget);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(layer.widgets), chain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(chain);
  }

  // A button view (the info button of a bar) as a GTK button pressing it through the model.
  static GtkWidget* makeViewButton(const std::shared_ptr<View>& view) {
    auto button = std::dynamic_pointer_cast<Button>(view);
    if (!button) return nullptr;
    GtkWidget* widget = gtk_button_new_with_label(displayedText(button->displayName()).c_str());
    gtk_widget_set_sensitive(widget, button->isEnabled() ? TRUE : FALSE);
    g_signal_connect_data(widget, "clicked", G_CALLBACK(&onViewButtonClicked),
                          new std::weak_ptr<Button>(button),
                          &deleteSignalTarget<std::weak_ptr<Button>>, GConnectFlags(0));
    gtk_widget_show(widget);
    return widget;
  }

  static void onViewButtonClicked(GtkButton*, gpointer data) noexcept {
    pressControlLater(*static_cast<std::weak_ptr<Button>*>(data));
  }

  GdkPixbuf* pixbufOf(const DisplayList::Item& item, GdkPixbuf** owned) {
    *owned = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* rgba = nullptr;
    if (item.image && pixelsOf && pixelsOf(*item.image, width, height, rgba) && rgba != nullptr &&
        width > 0 && height > 0 && width <= 16384 && height <= 16384) {
      GdkPixbuf* copy = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                       static_cast<int>(height));
      if (copy == nullptr) return nullptr;
      int stride = gdk_pixbuf_get_rowstride(copy);
      guchar* pixels = gdk_pixbuf_get_pixels(copy);
      size_t row = static_cast<size_t>(width) * 4;
      for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(pixels + static_cast<size_t>(y) * static_cast<size_t>(stride), rgba + y * row,
                    row);
      }
      *owned = copy;
      return copy;
    }
    if (!item.imagePath) return nullptr;
    return pixbufAt(*item.imagePath);
  }

  // The image file at `path`, read once (the cache keeps the reference); null when it cannot be
  // read.
  GdkPixbuf* pixbufAt(const std::string& path) {
    auto it = pixbufs.find(path);
    if (it != pixbufs.end()) return it->second;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    pixbufs[path] = loaded;  // null too: a file that cannot be read is not retried
    return loaded;
  }

  static std::string describe(const Rect& r) {
    return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," +
           std::to_string(r.size.width) + "," + std::to_string(r.size.height);
  }

  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) noexcept {
    paint(*static_cast<Canvas*>(data), cr);
    return FALSE;
  }

  static void paint(Canvas& layer, cairo_t* cr) noexcept {
    Impl* self = layer.owner;
    for (const DisplayList::Item& item : layer.list.items) {
      cairo_save(cr);
      if (item.clip) {
        cairo_rectangle(cr, item.clip->origin.x, item.clip->origin.y, item.clip->size.width,
                        item.clip->size.height);
        cairo_clip(cr);
      }
      const Rect& r = item.rect;
      double cx = r.origin.x + r.size.width / 2;
      double cy = r.origin.y + r.size.height / 2;
      const AffineTransform& t = item.transform;
      cairo_matrix_t m;
      cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx + cx, t.ty + cy);
      cairo_transform(cr, &m);
      double x = -r.size.width / 2;
      double y = -r.size.height / 2;
      switch (item.kind) {
        case DisplayList::Item::Kind::Fill:
        case DisplayList::Item::Kind::Border: {
          double radius = std::min(item.cornerRadius, std::min(r.size.width, r.size.height) / 2);
          if (radius > 0) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + r.size.width - radius, y + radius, radius, -M_PI / 2, 0);
            cairo_arc(cr, x + r.size.width - radius, y + r.size.height - radius, radius, 0,
                      M_PI / 2);
            cairo_arc(cr, x + radius, y + r.size.height - radius, radius, M_PI / 2, M_PI);
            cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr);
          } else {
            cairo_rectangle(cr, x, y, r.size.width, r.size.height);
          }
          cairo_set_source_rgba(cr, item.color.red, item.color.green, item.color.blue,
                                item.color.alpha * item.alpha);
          if (item.kind == DisplayList::Item::Kind::Fill) {
            cairo_fill(cr);
          } else {
            cairo_set_line_width(cr, item.lineWidth);
            cairo_stroke(cr);
          }
          break;
        }
        case DisplayList::Item::Kind::Image: {
          GdkPixbuf* owned = nullptr;
          GdkPixbuf* pixbuf = self ? self->pixbufOf(item, &owned) : nullptr;
          if (pixbuf != nullptr && r.size.width > 0 && r.size.height > 0) {
            int w = gdk_pixbuf_get_width(pixbuf);
            int h = gdk_pixbuf_get_height(pixbuf);
            cairo_translate(cr, x, y);
            cairo_scale(cr, r.size.width / w, r.size.height / h);
            gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
            cairo_paint_with_alpha(cr, item.alpha);
          }
          if (owned != nullptr) g_object_unref(owned);
          break;
        }
        case DisplayList::Item::Kind::Text: {
          // Labels are shown as widgets (NativeControls); text without a label is painted.
          if (item.view != nullptr) break;
          PangoLayout* text = pango_cairo_create_layout(cr);
          PangoFontDescription* font = pango_font_description_new();
          pango_font_description_set_family(font, "Sans");
          pango_font_description_set_absolute_size(font, item.font.size * PANGO_SCALE);
          pango_font_description_set_weight(
              font, item.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
          pango_layout_set_font_description(text, font);
          pango_font_description_free(font);
          pango_layout_set_text(text, item.text.c_str(), -1);  // plain text, never markup
          pango_layout_set_width(text, static_cast<int>(r.size.width * PANGO_SCALE));
          pango_layout_set_alignment(text,
                                     item.alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : item.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                              : PANGO_ALIGN_LEFT);
          int tw = 0;
          int th = 0;
          pango_layout_get_pixel_size(text, &tw, &th);
          cairo_move_to(cr, x, y + (r.size.height - th) / 2);
          cairo_set_source_rgba(cr, item.color.red, item.color.green, item.color.blue,
                                item.color.alpha * item.alpha);
          pango_cairo_show_layout(cr, text);
          g_object_unref(text);
          break;
        }
      }
      cairo_restore(cr);
    }
  }

  void removeScreens() {
    for (Dialog& dialog : dialogs) gtk_widget_destroy(dialog.widget);
    dialogs.clear();
    for (Layer& layer : layers) removeLayer(layer);
    layers.clear();
    for (auto& layer : windowLayers) removeWindowLayer(*layer);
    windowLayers.clear();
    if (syncSource != 0) {
      g_source_remove(syncSource);
      syncSource = 0;
    }
    for (auto& [path, pixbuf] : pixbufs) {
      if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
    pixbufs.clear();
  }

  void becomeActive() {
    if (application->applicationState() == ApplicationState::Active) return;
    // A window manager may give the window the focus before it reports the window restored:
    // the application comes back to the foreground first either way.
    enterForeground();
    application->setApplicationState(ApplicationState::Active);
    callLifecycle(application->delegate().applicationDidBecomeActive);
  }

  void enterForeground() {
    if (application->applicationState() != ApplicationState::Background) return;
    application->setApplicationState(ApplicationState::Inactive);
    callLifecycle(application->delegate().applicationWillEnterForeground);
  }

  void resignActive() {
    if (application->applicationState() != ApplicationState::Active) return;
    callLifecycle(application->delegate().applicationWillResignActive);
    application->setApplicationState(ApplicationState::Inactive);
  }

  void destroyWindow() {
    if (window == nullptr) return;
    // GTK takes the desktop's events itself again.
    gdk_event_handler_set(&gtkHandlesEvent, nullptr, nullptr);
    LostDisplay::setHandler({});
    application->setScreensChangedHandler({});
    application->setViewsChangedHandler({});
    application->setAccessibilityHandler({});
    Screen::setWindowSize(std::nullopt);
    focusedTop = nullptr;
    removeScreens();
    overlay = nullptr;
    networkActivity = nullptr;
    if (std::shared_ptr<Window> shownModel = model.lock()) shownModel->setEndEditingHandler({});
    model.reset();
    g_signal_handlers_disconnect_by_data(window, this);
    // The web views keep their widgets; take them out before the window goes.
    for (const auto& webView : shown) {
      if (GtkWidget* widget = widgetOf(*webView)) {
        g_signal_handlers_disconnect_by_data(widget, this);
        if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
          gtk_container_remove(GTK_CONTAINER(parent), widget);
        }
      }
    }
    shown.clear();
    gtk_widget_destroy(window);
    g_object_unref(window);
    window = nullptr;
  }

  static void onRootSizeRequest(GObject* object, GParamSpec*, gpointer) noexcept {
    GtkWidget* widget = GTK_WIDGET(object);
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(widget, &width, &height);
    if (width != -1 || height != -1) gtk_widget_set_size_request(widget, -1, -1);
  }

  static void onActiveChanged(GObject* object, GParamSpec*, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (gtk_window_is_active(GTK_WINDOW(object))) {
      impl->becomeActive();
    } else {
      impl->resignActive();
    }
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    Application& app = *impl->application;
    if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
      impl->resignActive();
      app.setApplicationState(ApplicationState::Background);
      callLifecycle(app.delegate().applicationDidEnterBackground);
    } else if (app.applicationState() == ApplicationState::Background) {
      impl->enterForeground();
      if (gtk_window_is_active(GTK_WINDOW(impl->window))) impl->becomeActive();
    }
    return FALSE;
  }

  // Ends the run in order, whatever shows over the window: the alerts shown are answered as
  // their cancel first (a page's confirm false, its prompt null), then the application hears it
  // will terminate.
  void close() {
    callLifecycle([this] { application->cancelAlerts(); });
    resignActive();
    callLifecycle(application->delegate().applicationWillTerminate);
    callLifecycle(onClose);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    static_cast<Impl*>(data)->close();
    return TRUE;  // the window stays until the shell goes
  }

  // Every event of the desktop passes here before GTK handles it. While an alert's dialog is up,
  // its modal grab makes GTK drop the close of the main window; the user who closes the window
  // means to end the application all the same.
  static void onDesktopEvent(GdkEvent* event, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    if (event->type == GDK_DELETE && impl->window != nullptr &&
        event->any.window == gtk_widget_get_window(impl->window)) {
      impl->close();
      return;
    }
    gtk_main_do_event(event);
  }

  // Escape on a screen of ours (the screens presented over the window, the application's other
  // windows) is its way out: the screen's cancel control, pressed as a click would. Taken before
  // the page sees the key; with no such screen up, the page has it.
  //
  // While a screen of ours shows, the page it covers has no key: Tab and Shift+Tab go round the
  // screen on top, and a key pressed while the focus is elsewhere brings the focus into it.
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (event->keyval != GDK_KEY_Escape || modifiers != 0) {
      TopScreen top = impl->topScreen();
      if (top.widget == nullptr) return FALSE;
      const bool tab = event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab ||
                       event->keyval == GDK_KEY_KP_Tab;
      if (tab && (modifiers & ~GDK_SHIFT_MASK) == 0) {
        impl->moveFocusWithin(
            top, (modifiers & GDK_SHIFT_MASK) != 0 ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
        return TRUE;
      }
      if (inside(gtk_window_get_focus(GTK_WINDOW(impl->window)), top.widget)) return FALSE;
      impl->focusInto(top);
      return TRUE;
    }
    std::shared_ptr<Control> control = impl->escapeControl();
    if (!control || !control->isEnabled()) return impl->topScreen().widget != nullptr;
    pressControlLater(control);
    return TRUE;
  }

  // The cancel control of the topmost screen: the application's other windows lie over the shown
  // one (the highest last), and the screens presented in the shown window over its page. Null
  // when only the page shows or the top screen has none.
  std::shared_ptr<Control> escapeControl() const {
    std::shared_ptr<Window> shownModel = model.lock();
    std::vector<std::shared_ptr<Window>> all = application->windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::shared_ptr<Window>& other = *it;
      if (other == shownModel || other->isHidden() || !other->rootViewController()) continue;
      return topCancelControl(*other->rootViewController(), true);
    }
    if (!shownModel || !shownModel->rootViewController()) return nullptr;
    return topCancelControl(*shownModel->rootViewController(), false);
  }

  // The cancel control of what shows on top of `root`: the last controller presented over it,
  // else `root` itself when `rootCounts`; a navigation controller stands for its top controller.
  static std::shared_ptr<Control> topCancelControl(const ViewController& root, bool rootCounts) {
    std::vector<std::shared_ptr<ViewController>> presented = UIDriver::presentedControllers(root);
    const ViewController* top = presented.empty() ? &root : presented.back().get();
    if (presented.empty() && !rootCounts) return nullptr;
    if (const auto* navigation = dynamic_cast<const NavigationController*>(top)) {
      if (auto shown = navigation->topViewController()) return shown->cancelControl();
    }
    return top->cancelControl();
  }

  static gboolean onTerminationSignal(gpointer data) noexcept {
    static_cast<Impl*>(data)->close();
    return G_SOURCE_CONTINUE;
  }
  static gboolean onNotedSignal(gpointer data) noexcept {
    auto* impl = static_cast<Impl*>(data);
    impl->notedSignal = 0;
    impl->close();
    return G_SOURCE_REMOVE;
  }

  void removeSignalSources() {
    for (guint source : signalSources) g_source_remove(source);
    signalSources.clear();
    if (notedSignal != 0) g_source_remove(notedSignal);
    notedSignal = 0;
  }
};

bool GtkShell::initializeToolkit() {
  // GTK sets the process's locale from the user's environment (LANG, LC_ALL, ...) here. Our own
  // code writes and reads numbers through base/Number.h whatever the locale is, but libraries
  // that format or parse numbers with the C library on our behalf would take up the user's
  // decimal comma and turn "2.5" into 2. Numbers therefore stay in the C form for the whole
  // process; the user's language, dates and collation stay as the user set them.
  const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  std::setlocale(LC_NUMERIC, "C");
  if (opened) LostDisplay::watch();
  return opened;
}

namespace {

// The launch's watches of SIGTERM and SIGINT, on a context of their own so that asking for them
// runs nothing else; they are dropped once a shown shell watches the signals on the main loop.
struct LaunchSignals {
  GMainContext* context = nullptr;
  std::vector<GSource*> sources;
  bool arrived = false;

  static gboolean onSignal(gpointer data) noexcept {
    static_cast<LaunchSignals*>(data)->arrived = true;
    return G_SOURCE_CONTINUE;
  }
  // Notes a signal that arrived so far.
  bool poll() {
    if (context != nullptr) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    return arrived;
  }
  void drop() {
    for (GSource* source : sources) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    sources.clear();
    if (context != nullptr) g_main_context_unref(context);
    context = nullptr;
  }
};

// Signals are the process's, and the launch asks for them through class methods before any shell
// exists, so the watches are the process's too.
LaunchSignals& launchSignals() {
  static LaunchSignals signals;
  return signals;
}

}  // namespace

void GtkShell::catchTerminationSignals() {
  LaunchSignals& launch = launchSignals();
  if (launch.context != nullptr) return;
  launch.context = g_main_context_new();
  for (int signal : {SIGTERM, SIGINT}) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, &LaunchSignals::onSignal, &launch, nullptr);
    g_source_attach(source, launch.context);
    launch.sources.push_back(source);
  }
  // A mask inherited from the starting process would hold them back for good.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool GtkShell::terminationRequested() {
  return launchSignals().poll() || LostDisplay::cause().has_value();
}

std::optional<std::string> GtkShell::lostDisplay() { return LostDisplay::cause(); }

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(std::shared_ptr<Application> application,
                                                         WidgetOf widgetOf) {
  if (!initializeToolkit()) {
    return base::Error::withDescription("GtkShell", 1, "No display can be opened.");
  }
  auto impl = std::make_unique<Impl>();
  impl->application = std::move(application);
  impl->widgetOf = std::move(widgetOf);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->removeSignalSources();
  impl_->destroyWindow();
}

void GtkShell::setOnClose(std::function<void()> onClose) { impl_->onClose = std::move(onClose); }

GtkWidget* GtkShell::widget() const { return impl_->window; }

void GtkShell::setPixelsOf(PixelsOf pixelsOf) { impl_->pixelsOf = std::move(pixelsOf); }

void GtkShell::redrawNow() { impl_->syncWindows(); }

base::Status GtkShell::show(const std::shared_ptr<Window>& window, const std::string& title) {
  std::vector<std::shared_ptr<WebView>> webViews;
  if (window) collectWebViews(*window, webViews);
  // Each web view GTK can show, with its widget.
  std::vector<std::pair<WebView*, GtkWidget*>> gtkViews;
  for (const auto& webView : webViews) {
    if (GtkWidget* widget = impl_->widgetOf(*webView)) gtkViews.emplace_back(webView.get(), widget);
  }
  if (gtkViews.empty()) {
    return base::Error::withDescription("GtkShell", 2, "The window holds no web view to show.");
  }
  impl_->destroyWindow();

  Rect frame = window->frame();
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = GTK_WIDGET(g_object_ref_sink(top));
  gtk_window_set_title(GTK_WINDOW(top), title.c_str());
  // The window's frame, brought inside the screen's work area: a phone-sized screen holds it.
  int width = static_cast<int>(frame.size.width);
  int height = static_cast<int>(frame.size.height);
  GdkDisplay* display = gtk_widget_get_display(top);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  gtk_window_set_default_size(GTK_WINDOW(top), std::max(1, width), std::max(1, height));
  Screen::setWindowSize(Size{double(std::max(1, width)), double(std::max(1, height))});
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(top), overlay);
  // The layers drawn over the pages let drags from other programs through to them, as clicks.
  forwardDrops(overlay);
  bool first = true;
  for (auto [gtkView, widget] : gtkViews) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    if (first) {
      // The root web view fills the window, at whatever size the user gives the window: its
      // frame does not hold the window at the size of the phone it was laid out for.
      gtk_container_add(GTK_CONTAINER(overlay), widget);
      gtk_widget_set_size_request(widget, -1, -1);
      g_signal_connect(widget, "notify::width-request", G_CALLBACK(&Impl::onRootSizeRequest),
                       impl_.get());
      g_signal_connect(widget, "notify::height-request", G_CALLBACK(&Impl::onRootSizeRequest),
                       impl_.get());
      first = false;
    } else {
      Rect at = gtkView->frame();
      gtk_widget_set_halign(widget, GTK_ALIGN_START);
      gtk_widget_set_valign(widget, GTK_ALIGN_START);
      gtk_widget_set_margin_start(widget, static_cast<int>(at.origin.x));
      gtk_widget_set_margin_top(widget, static_cast<int>(at.origin.y));
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    }
  }
  // The status-bar area's network activity spinner, at the top left like a phone's.
  GtkWidget* activity = gtk_spinner_new();
  gtk_widget_set_name(activity, "network-activity-indicator");
  gtk_widget_set_size_request(activity, 12, 12);
  gtk_widget_set_halign(activity, GTK_ALIGN_START);
  gtk_widget_set_valign(activity, GTK_ALIGN_START);
  gtk_widget_set_margin_start(activity, 6);
  gtk_widget_set_margin_top(activity, 4);
  gtk_widget_set_no_show_all(activity, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), activity);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), activity, TRUE);
  impl_->networkActivity = activity;
  g_signal_connect(overlay, "size-allocate", G_CALLBACK(&Impl::onOverlayAllocated), impl_.get());
  impl_->shown = webViews;
  impl_->model = window;
  impl_->overlay = overlay;
  Impl* impl = impl_.get();
  impl_->application->setScreensChangedHandler([impl] {
    impl->render();
    impl->scheduleSync();
  });
  // View changes are drawn on a later loop turn, many changes in one redraw.
  impl_->application->setViewsChangedHandler([impl] { impl->scheduleSync(); });
  // What screens post for screen-reader users reaches the accessibility bus.
  impl_->application->setAccessibilityHandler(
      [impl](const AccessibilityPost& post) { impl->announce(post); });
  // Ending editing takes the keyboard focus off the focused widget (and so off the page's field).
  window->setEndEditingHandler([top] { gtk_window_set_focus(GTK_WINDOW(top), nullptr); });
  g_signal_connect(top, "notify::is-active", G_CALLBACK(&Impl::onActiveChanged), impl_.get());
  g_signal_connect(top, "window-state-event", G_CALLBACK(&Impl::onWindowState), impl_.get());
  g_signal_connect(top, "delete-event", G_CALLBACK(&Impl::onDelete), impl_.get());
  g_signal_connect(top, "key-press-event", G_CALLBACK(&Impl::onKeyPress), impl_.get());
  gdk_event_handler_set(&Impl::onDesktopEvent, impl, nullptr);
  // A display that goes away closes the window as SIGTERM does.
  LostDisplay::setHandler([impl] { impl->close(); });
  // The session ending (or a kill) closes the window as the user would, from the main loop.
  if (impl_->signalSources.empty()) {
    for (int signal : {SIGTERM, SIGINT}) {
      impl_->signalSources.push_back(g_unix_signal_add(signal, &Impl::onTerminationSignal, impl));
    }
    // The launch's own watches go now that these are in place; a signal they noted closes the
    // window on the first loop turn.
    if (launchSignals().poll()) impl_->notedSignal = g_idle_add(&Impl::onNotedSignal, impl);
    launchSignals().drop();
  }
  // Each web view's own visibility (its hidden flag) is left as it is.
  gtk_widget_show(overlay);
  gtk_widget_show(top);
  // Screens presented before the window was shown, and the windows' views.
  impl_->render();
  impl_->syncWindows();
  // The launch is over once the window is up: the application is active, as on the phone, even
  // where no window manager gives the window focus.
  impl_->becomeActive();
  return {};
}

}  // namespace portico::platform
