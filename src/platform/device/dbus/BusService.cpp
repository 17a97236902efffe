/*
 * Keeps one D-Bus service's presence, calls and signal subscriptions together on one connection.
 * The first need() opens the bus, which activates the stored subscriptions and then the name
 * watch; the watch moves the state between present and absent. Calls go out only while the service
 * is present, and otherwise get an error from a later main-loop turn. A shared cancellable marks
 * the object's end and a generation number marks each change of presence, so that late replies can
 * be told apart and dropped.
 */
#include "platform/device/dbus/BusService.h"

#include <gio/gio.h>

#include <utility>

#include "base/Log.h"

namespace portico::platform {

// GLib gets a raw pointer to this as callback data, so its address must stay fixed while
// subscribed; hence the vector of unique_ptr. An `id` of 0 means not yet subscribed on a
// connection.
struct BusService::Subscription {
  std::string interface;
  std::string signal;
  std::string arg0;
  std::function<void(const std::string&, GVariant*)> fn;
  unsigned id = 0;
};

// One call in flight. It holds the service's cancellable, cancelled when the service object
// goes, so the reply is dropped without touching the object.
struct BusService::Pending {
  // Not owned, and to be followed only after `cancellable` is found not cancelled.
  BusService* service = nullptr;
  GCancellable* cancellable = nullptr;
  unsigned generation = 0;
  Reply done;
  std::string message;  // the error answered by answerLater()
  // Drops the reference taken when the call was made; that reference keeps the cancellable
  // readable after the service object is gone.
  ~Pending() { g_object_unref(cancellable); }
};

BusService::BusService(BusKind bus, std::string name, bool autoStart, Callbacks callbacks)
    : bus_(bus),
      name_(std::move(name)),
      autoStart_(autoStart),
      callbacks_(std::move(callbacks)),
      cancellable_(g_cancellable_new()) {}

BusService::~BusService() {
  // Cancelled first, so that pending replies see the end of this object. The signal and name
  // callbacks hold raw pointers into it and are removed before the members go.
  g_cancellable_cancel(cancellable_);
  if (connection_ != nullptr) {
    for (const std::unique_ptr<Subscription>& subscription : subscriptions_) {
      if (subscription->id != 0) {
        g_dbus_connection_signal_unsubscribe(connection_, subscription->id);
      }
    }
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (connection_ != nullptr) g_object_unref(connection_);
  g_object_unref(cancellable_);
}

void BusService::need() {
  // The flag is set before the bus is opened and is not cleared, so a failed opening is not tried
  // again.
  if (needed_) return;
  needed_ = true;
  openBus(bus_, cancellable_, [this](GDBusConnection* connection, const GError* error) {
    if (connection == nullptr) {
      base::log("D-Bus: no bus for " + name_ + ": " + (error ? error->message : "unknown error"));
      state_ = State::kAbsent;
      if (callbacks_.vanished) callbacks_.vanished();
      return;
    }
    connected(connection);
  });
}

void BusService::connected(GDBusConnection* connection) {
  connection_ = static_cast<GDBusConnection*>(g_object_ref(connection));
  // Subscriptions made before the bus was open start here, ahead of the name watch, so they are in
  // place when `appeared` runs.
  for (const std::unique_ptr<Subscription>& subscription : subscriptions_) {
    subscribeOn(*subscription);
  }
  watch_ = g_bus_watch_name_on_connection(
      connection_, name_.c_str(),
      autoStart_ ? G_BUS_NAME_WATCHER_FLAGS_AUTO_START : G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        static_cast<BusService*>(data)->nameAppeared(owner);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<BusService*>(data)->nameVanished();
      },
      this, nullptr);
}

void BusService::nameAppeared(const char*) {
  // Changes on vanishing too: a call made at generation 1 finds 2 after the service vanishes and 3
  // after it returns, so its reply is dropped either way.
  ++generation_;
  state_ = State::kPresent;
  if (callbacks_.appeared) callbacks_.appeared();
}

void BusService::nameVanished() {
  ++generation_;
  state_ = State::kAbsent;
  if (callbacks_.vanished) callbacks_.vanished();
}

// Answers from the main loop rather than inside call(), so a caller never sees `done` run before
// call() returns. The error code is one that isNoService() recognizes.
void BusService::answerLater(Reply done, std::string message) {
  auto* pending = new Pending{this, static_cast<GCancellable*>(g_object_ref(cancellable_)),
                              generation_, std::move(done), std::move(message)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        Pending* pending = static_cast<Pending*>(data);
        if (!g_cancellable_is_cancelled(pending->cancellable) && pending->done) {
          GError* error = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                                              pending->message.c_str());
          pending->done(nullptr, error);
          g_error_free(error);
        }
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void BusService::call(const std::string& path, const char* interface, const char* method,
                      GVariant* parameters, Reply done, int timeoutMs) {
  // Sinking a floating reference gives this function one of its own, which it drops on both the
  // refused and the sent path.
  if (parameters != nullptr) g_variant_ref_sink(parameters);
  // The state is still kUnknown before need() and until the first look-up ends, so such calls are
  // refused as well.
  if (connection_ == nullptr || state_ != State::kPresent) {
    if (parameters != nullptr) g_variant_unref(parameters);
    answerLater(std::move(done), name_ + " is not on the bus");
    return;
  }
  auto* pending = new Pending{this,
                              static_cast<GCancellable*>(g_object_ref(cancellable_)),
                              generation_,
                              std::move(done),
                              {}};
  // The call itself must not start the service; activation is left to the name watch and its
  // `autoStart_` choice.
  g_dbus_connection_call(
      connection_, name_.c_str(), path.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Dropped when the service object is gone, or when the service that was asked vanished
        // meanwhile (its owner decides again what to ask the new one).
        if (!g_cancellable_is_cancelled(pending->cancellable) &&
            pending->service->generation_ == pending->generation && pending->done) {
          // Both arguments are only lent to `done` and released right after; a callback that keeps
          // the reply must take its own reference.
          pending->done(reply, error);
        }
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
      },
      pending);
  if (parameters != nullptr) g_variant_unref(parameters);
}

void BusService::notify(const std::string& path, const char* interface, const char* method,
                        GVariant* parameters) {
  if (parameters != nullptr) g_variant_ref_sink(parameters);
  if (connection_ != nullptr && state_ == State::kPresent) {
    // No cancellable is passed, so destroying this object does not cancel the message; without a
    // callback GLib asks for no reply.
    g_dbus_connection_call(connection_, name_.c_str(), path.c_str(), interface, method, parameters,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }
  if (parameters != nullptr) g_variant_unref(parameters);
}

void BusService::setProperty(const std::string& path, const char* interface, const char* property,
                             GVariant* value, Reply done) {
  // The tuple takes over a floating `value`, and call() in turn sinks the floating tuple, so the
  // caller has nothing to release for a newly made value.
  call(path, "org.freedesktop.DBus.Properties", "Set",
       g_variant_new("(ssv)", interface, property, value), std::move(done));
}

void BusService::subscribe(const char* interface, const char* signal, const char* arg0,
                           std::function<void(const std::string&, GVariant*)> fn) {
  auto subscription = std::make_unique<Subscription>();
  subscription->interface = interface;
  subscription->signal = signal;
  // Null is stored as an empty string and turned back into null in subscribeOn(), where it means
  // no filter on the first argument.
  subscription->arg0 = arg0 != nullptr ? arg0 : "";
  subscription->fn = std::move(fn);
  if (connection_ != nullptr) subscribeOn(*subscription);
  subscriptions_.push_back(std::move(subscription));
}

void BusService::subscribeOn(Subscription& subscription) {
  // Filtering by the service's name leaves out the same signal from other senders; the null object
  // path accepts it from any object, and the path is passed on to `fn`.
  subscription.id = g_dbus_connection_signal_subscribe(
      connection_, name_.c_str(), subscription.interface.c_str(), subscription.signal.c_str(),
      nullptr, subscription.arg0.empty() ? nullptr : subscription.arg0.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
         GVariant* parameters,
         gpointer data) { static_cast<Subscription*>(data)->fn(path, parameters); },
      &subscription, nullptr);
}

bool BusService::isAccessDenied(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
}

bool BusService::isNoService(const GError* error) {
  // Covers errors from the bus, the one made by answerLater() and a closed connection, so callers
  // can treat them alike.
  return error != nullptr &&
         (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED));
}

}  // namespace portico::platform
