#include "platform/ui/gtk/GtkShell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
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

template <typename T>
void deleteTarget(gpointer data, GClosure*) noexcept {
  delete static_cast<T*>(data);
}

template <typename T>
void deleteIdleTarget(gpointer data) noexcept {
  delete static_cast<T*>(data);
}

// A click is carried out on the next loop turn, through the same model action the UI driver
// uses, so the widget clicked may be destroyed by what the action does.
gboolean pressBarButtonLater(gpointer data) noexcept {
  try {
    if (auto item = static_cast<std::weak_ptr<BarButtonItem>*>(data)->lock()) item->press();
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: a bar button action failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void onBarButtonClicked(GtkButton*, gpointer data) noexcept {
  auto* target =
      new std::weak_ptr<BarButtonItem>(*static_cast<std::weak_ptr<BarButtonItem>*>(data));
  g_idle_add_full(G_PRIORITY_DEFAULT, &pressBarButtonLater, target,
                  &deleteIdleTarget<std::weak_ptr<BarButtonItem>>);
}

// What a dialog's button presses: button `index` of the alert.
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
    if (application && alert)
      application->pressAlertButton(*alert, static_cast<size_t>(press->index));
  } catch (const std::exception& e) {
    base::log(std::string("GtkShell: an alert's delegate failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void onAlertResponse(GtkDialog*, gint response, gpointer data) noexcept {
  if (response < 0) return;  // closing the dialog is not an answer
  auto* press = new AlertPress(*static_cast<AlertPress*>(data));
  press->index = response;
  g_idle_add_full(G_PRIORITY_DEFAULT, &pressAlertButtonLater, press, &deleteIdleTarget<AlertPress>);
}

// An alert is answered only through its buttons.
gboolean keepDialog(GtkWidget*, GdkEvent*, gpointer) noexcept { return TRUE; }

}  // namespace

struct GtkShell::Impl {
  std::shared_ptr<Application> application;
  WidgetOf widgetOf;
  std::function<void()> onClose;
  std::vector<guint> signalSources;  // SIGTERM and SIGINT while a window shows
  GtkWidget* window = nullptr;       // owned
  std::weak_ptr<Window> model;       // the window shown, whose editing the shell ends
  std::vector<std::shared_ptr<WebView>> shown;
  GtkWidget* overlay = nullptr;  // the window's child

  // A presented controller, shown as a full-window layer of the overlay: a bar for a navigation
  // controller, then the web view of the controller on top.
  struct Layer {
    const ViewController* key = nullptr;
    std::weak_ptr<ViewController> controller;
    GtkWidget* box = nullptr;     // owned by the overlay
    GtkWidget* prompt = nullptr;  // the bar's prompt line, for a screen with text fields
    bool formBuilt = false;       // the text fields have their entries
    bool rowsBuilt = false;       // the selectable table rows have their buttons
    GtkWidget* bar = nullptr;     // null without a navigation controller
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
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer.box);
    gtk_widget_show(layer.box);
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
    gtk_widget_destroy(layer.box);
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
      gtk_header_bar_set_title(GTK_HEADER_BAR(layer.bar), shown->title().c_str());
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

  // A screen that asks for text (the login sheet): its prompt and one entry per text field; what
  // the user types goes to the model, which the bar's buttons then read.
  void refreshForm(Layer& layer, ViewController& shown) {
    if (!layer.formBuilt) {
      std::vector<std::shared_ptr<TextField>> fields = UIDriver::textFields(shown.view());
      if (fields.empty()) return;
      layer.formBuilt = true;
      layer.prompt = gtk_label_new("");
      gtk_box_pack_start(GTK_BOX(layer.box), layer.prompt, FALSE, FALSE, 6);
      gtk_widget_show(layer.prompt);
      for (const auto& field : fields) {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), field->placeholder().c_str());
        gtk_entry_set_visibility(GTK_ENTRY(entry), field->isSecureTextEntry() ? FALSE : TRUE);
        gtk_entry_set_text(GTK_ENTRY(entry), field->text().c_str());
        g_signal_connect_data(entry, "changed", G_CALLBACK(&onEntryChanged),
                              new std::weak_ptr<TextField>(field),
                              &deleteTarget<std::weak_ptr<TextField>>, GConnectFlags(0));
        gtk_box_pack_start(GTK_BOX(layer.box), entry, FALSE, FALSE, 4);
        gtk_widget_show(entry);
        if (field->isFirstResponder()) gtk_widget_grab_focus(entry);
      }
    }
    if (layer.prompt) {
      gtk_label_set_text(GTK_LABEL(layer.prompt), shown.navigationItem().prompt.c_str());
    }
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
                                &deleteTarget<RowTarget>, GConnectFlags(0));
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

  static void onEntryChanged(GtkEditable* editable, gpointer data) noexcept {
    if (auto field = static_cast<std::weak_ptr<TextField>*>(data)->lock()) {
      field->setText(gtk_entry_get_text(GTK_ENTRY(editable)));
    }
  }

  static GtkWidget* makeBarButton(const std::shared_ptr<BarButtonItem>& item) {
    GtkWidget* button = gtk_button_new_with_label(item->displayName().c_str());
    gtk_widget_set_sensitive(button, item->isEnabled() ? TRUE : FALSE);
    g_signal_connect_data(button, "clicked", G_CALLBACK(&onBarButtonClicked),
                          new std::weak_ptr<BarButtonItem>(item),
                          &deleteTarget<std::weak_ptr<BarButtonItem>>, GConnectFlags(0));
    gtk_widget_show(button);
    return button;
  }

  GtkWidget* makeDialog(const std::shared_ptr<AlertView>& alert) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_title(GTK_WINDOW(dialog), alert->title().c_str());
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    // Plain-text labels: a page's texts are shown as they are, never as markup.
    GtkWidget* title = gtk_label_new(alert->title().c_str());
    GtkWidget* message = gtk_label_new(alert->message().c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 6);
    gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 6);
    const auto& titles = alert->buttonTitles();
    for (size_t i = 0; i < titles.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(titles[i].c_str());
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(&onAlertResponse),
                          new AlertPress{application, alert, -1}, &deleteTarget<AlertPress>,
                          GConnectFlags(0));
    g_signal_connect(dialog, "delete-event", G_CALLBACK(&keepDialog), nullptr);
    gtk_widget_show_all(dialog);
    return dialog;
  }

  void removeScreens() {
    for (Dialog& dialog : dialogs) gtk_widget_destroy(dialog.widget);
    dialogs.clear();
    for (Layer& layer : layers) removeLayer(layer);
    layers.clear();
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
    application->setScreensChangedHandler({});
    removeScreens();
    overlay = nullptr;
    if (std::shared_ptr<Window> shownModel = model.lock()) shownModel->setEndEditingHandler({});
    model.reset();
    g_signal_handlers_disconnect_by_data(window, this);
    // The web views keep their widgets; take them out before the window goes.
    for (const auto& webView : shown) {
      if (GtkWidget* widget = widgetOf(*webView)) {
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

  void close() {
    resignActive();
    callLifecycle(application->delegate().applicationWillTerminate);
    callLifecycle(onClose);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    static_cast<Impl*>(data)->close();
    return TRUE;  // the window stays until the shell goes
  }

  static gboolean onTerminationSignal(gpointer data) noexcept {
    static_cast<Impl*>(data)->close();
    return G_SOURCE_CONTINUE;
  }

  void removeSignalSources() {
    for (guint source : signalSources) g_source_remove(source);
    signalSources.clear();
  }
};

bool GtkShell::initializeToolkit() { return gtk_init_check(nullptr, nullptr) != FALSE; }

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
  gtk_window_set_default_size(GTK_WINDOW(top), static_cast<int>(frame.size.width),
                              static_cast<int>(frame.size.height));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(top), overlay);
  bool first = true;
  for (auto [gtkView, widget] : gtkViews) {
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    if (first) {
      // The root web view fills the window.
      gtk_container_add(GTK_CONTAINER(overlay), widget);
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
  impl_->shown = webViews;
  impl_->model = window;
  impl_->overlay = overlay;
  Impl* impl = impl_.get();
  impl_->application->setScreensChangedHandler([impl] { impl->render(); });
  // Ending editing takes the keyboard focus off the focused widget (and so off the page's field).
  window->setEndEditingHandler([top] { gtk_window_set_focus(GTK_WINDOW(top), nullptr); });
  g_signal_connect(top, "notify::is-active", G_CALLBACK(&Impl::onActiveChanged), impl_.get());
  g_signal_connect(top, "window-state-event", G_CALLBACK(&Impl::onWindowState), impl_.get());
  g_signal_connect(top, "delete-event", G_CALLBACK(&Impl::onDelete), impl_.get());
  // The session ending (or a kill) closes the window as the user would, from the main loop.
  if (impl_->signalSources.empty()) {
    for (int signal : {SIGTERM, SIGINT}) {
      impl_->signalSources.push_back(g_unix_signal_add(signal, &Impl::onTerminationSignal, impl));
    }
  }
  // Each web view's own visibility (its hidden flag) is left as it is.
  gtk_widget_show(overlay);
  gtk_widget_show(top);
  // Screens presented before the window was shown.
  impl_->render();
  // The launch is over once the window is up: the application is active, as on the phone, even
  // where no window manager gives the window focus.
  impl_->becomeActive();
  return {};
}

}  // namespace portico::platform
