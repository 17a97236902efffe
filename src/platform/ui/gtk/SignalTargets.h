#pragma once

#include <glib-object.h>

namespace portico::platform {

// Frees the target a signal handler was connected with (g_signal_connect_data's destroy
// notifier), when the handler is disconnected or its widget goes.
template <typename T>
void deleteSignalTarget(gpointer data, GClosure*) noexcept {
  delete static_cast<T*>(data);
}

// Frees the target of an idle or timeout source when the source goes.
template <typename T>
void deleteSourceTarget(gpointer data) noexcept {
  delete static_cast<T*>(data);
}

}  // namespace portico::platform
