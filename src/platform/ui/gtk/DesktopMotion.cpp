/*
 * Copies GTK's animation setting into the application, at construction and at each change signal.
 * Both go through follow(), which passes on only a difference; without default settings the object
 * does nothing.
 */
#include "platform/ui/gtk/DesktopMotion.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/ui/Application.h"

namespace portico::platform {
namespace {

constexpr const char* kSetting = "gtk-enable-animations";

void onSettingChanged(GObject*, GParamSpec*, gpointer data) noexcept {
  static_cast<DesktopMotion*>(data)->follow();
}

}  // namespace

DesktopMotion::DesktopMotion(std::shared_ptr<Application> application)
    : application_(std::move(application)) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  settings_ = g_object_ref(settings);
  handler_ = g_signal_connect(settings, (std::string("notify::") + kSetting).c_str(),
                              G_CALLBACK(&onSettingChanged), this);
  follow();
}

DesktopMotion::~DesktopMotion() {
  if (settings_ == nullptr) return;
  // The handler holds a bare `this`, so it must go before the object does; the reference taken in
  // the constructor keeps the settings alive until here.
  g_signal_handler_disconnect(settings_, handler_);
  g_object_unref(settings_);
}

void DesktopMotion::follow() {
  if (settings_ == nullptr) return;
  gboolean enabled = TRUE;
  g_object_get(settings_, kSetting, &enabled, nullptr);
  // A notification that leaves the value as the application has it ends here, unlogged.
  if ((enabled != FALSE) == application_->animationsEnabled()) return;
  base::log(enabled != FALSE
                ? "GtkShell: the desktop's animations are on"
                : "GtkShell: the desktop's animations are off; what moves stands still");
  application_->setAnimationsEnabled(enabled != FALSE);
}

}  // namespace portico::platform
