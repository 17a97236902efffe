#pragma once

// Small helpers for WebKit's and GLib's objects and asynchronous calls, shared by the web view's
// implementation files. Main thread only, as WebKit is.

#include <gio/gio.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/webview/WebView.h"  // kWebKitErrorDomain

namespace portico::platform {

// Owns one GObject reference.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The outcome of one asynchronous WebKit call, filled in by its completion.
template <typename T>
struct Pending {
  bool done = false;
  T value{};
  std::string message;  // the error's message when it failed
};

// The completion of an asynchronous call whose result `Finish` takes out; `data` comes from
// pendingData(). The outcome is shared, so a caller that gave up waiting leaves nothing dangling.
template <typename T, auto Finish>
void completePending(GObject* object, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::shared_ptr<Pending<T>>> holder(
      static_cast<std::shared_ptr<Pending<T>>*>(data));
  Pending<T>& pending = **holder;
  GError* error = nullptr;
  try {
    pending.value = Finish(object, result, &error);
    if (error != nullptr && error->message != nullptr) pending.message = error->message;
  } catch (const std::exception&) {
    pending.message = "out of memory";
  }
  if (error != nullptr) g_error_free(error);
  pending.done = true;
}

template <typename T>
gpointer pendingData(const std::shared_ptr<Pending<T>>& pending) {
  return new std::shared_ptr<Pending<T>>(pending);
}

}  // namespace portico::platform
