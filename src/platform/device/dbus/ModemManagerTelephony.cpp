#include "platform/device/dbus/ModemManagerTelephony.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include <gio/gio.h>

#include "base/Log.h"
#include "platform/device/dbus/Bus.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kModem = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kMessaging = "org.freedesktop.ModemManager1.Modem.Messaging";
constexpr const char* kSim = "org.freedesktop.ModemManager1.Sim";
constexpr const char* kSms = "org.freedesktop.ModemManager1.Sms";
// A look-up answers within the bus's usual limit; sending a message can take as long as the
// network needs to acknowledge it.
constexpr int kCallTimeoutMs = 25'000;
constexpr int kSendTimeoutMs = 120'000;

// The state a reply needs: the liveness of the service it belongs to, checked before `self` is
// touched (a reply can be dispatched after the service was destroyed).
struct Reply {
  ModemManagerTelephony* self;
  std::weak_ptr<ModemManagerTelephony> alive;
  std::function<void(ModemManagerTelephony& self, GVariant* reply, GError* error)> handle;
};

void replied(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply->alive.expired() && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    try {
      reply->handle(*reply->self, value, error);
    } catch (...) {
      base::log("ERROR: a ModemManager reply could not be handled");
    }
  }
  if (value != nullptr) g_variant_unref(value);
  if (error != nullptr) g_error_free(error);
}

std::optional<std::string> textProperty(GVariant* dictionary, const char* name) {
  const gchar* text = nullptr;
  if (!g_variant_lookup(dictionary, name, "&s", &text) || text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  return std::string(text);
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

struct ModemManagerTelephony::SendJob {
  std::vector<std::string> recipients;
  size_t next = 0;
  std::string body;
  std::function<void(bool sent)> done;
};

ModemManagerTelephony::ModemManagerTelephony(std::shared_ptr<RunLoop> loop)
    : loop_(std::move(loop)) {}

ModemManagerTelephony::~ModemManagerTelephony() {
  alive_.invalidate();
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (connection_ != nullptr) {
    for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    g_object_unref(connection_);
  }
}

std::optional<CarrierInfo> ModemManagerTelephony::carrier() {
  start();
  return carrier_;
}

bool ModemManagerTelephony::canSendText() {
  start();
  return !modemPath_.empty() && messaging_;
}

void ModemManagerTelephony::whenReady(std::function<void()> done) {
  start();
  if (ready_) {
    done();
    return;
  }
  waiting_.push_back(std::move(done));
}

void ModemManagerTelephony::start() {
  if (started_) return;
  started_ = true;
  cancellable_ = g_cancellable_new();
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  openBus(BusKind::kSystem, cancellable_,
          [this, alive](GDBusConnection* connection, const GError* error) {
            if (connection == nullptr && error != nullptr) {
              base::log(std::string("The system bus is unavailable: ") + error->message);
            }
            if (alive.expired()) return;
            connected(connection != nullptr
                          ? static_cast<GDBusConnection*>(g_object_ref(connection))
                          : nullptr);
          });
}

void ModemManagerTelephony::connected(GDBusConnection* connection) {
  if (connection == nullptr) {
    markReady();  // no bus: no modem
    return;
  }
  connection_ = connection;
  // Any change the service announces (a modem added or removed, a SIM or its provider changed)
  // is followed by a fresh look-up.
  auto changed = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer data) noexcept {
    static_cast<ModemManagerTelephony*>(data)->refresh();
  };
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kServiceName, kObjectManager, nullptr, kManagerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kServiceName, kProperties, "PropertiesChanged", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr));
  watch_ = g_bus_watch_name_on_connection(
      connection_, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
        static_cast<ModemManagerTelephony*>(data)->serviceAppeared();
      },
      [](GDBusConnection*, const gchar*, gpointer data) noexcept {
        static_cast<ModemManagerTelephony*>(data)->serviceVanished();
      },
      this, nullptr);
}

void ModemManagerTelephony::serviceAppeared() {
  serviceRunning_ = true;
  refresh();
}

void ModemManagerTelephony::serviceVanished() {
  serviceRunning_ = false;
  ++generation_;
  modemPath_.clear();
  messaging_ = false;
  carrier_.reset();
  markReady();
}

void ModemManagerTelephony::refresh() {
  if (!serviceRunning_ || connection_ == nullptr) return;
  const unsigned generation = ++generation_;
  auto* reply = new Reply{
      this, alive_.weak(), [generation](ModemManagerTelephony& self, GVariant* value, GError* error) {
        if (error != nullptr) {
          base::log(std::string("ModemManager lists no modems: ") + error->message);
        }
        self.modemsListed(value, generation);
      }};
  g_dbus_connection_call(connection_, kServiceName, kManagerPath, kObjectManager,
                         "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_, replied,
                         reply);
}

void ModemManagerTelephony::modemsListed(GVariant* objects, unsigned generation) {
  if (generation != generation_) return;
  // The first modem is the one with the lowest object path, so the choice stays the same however
  // the service orders its answer.
  std::map<std::string, std::pair<std::string, bool>> modems;  // path → SIM path, messaging
  if (objects != nullptr) {
    GVariant* list = g_variant_get_child_value(objects, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* modem = g_variant_lookup_value(interfaces, kModem, G_VARIANT_TYPE("a{sv}"));
      if (modem != nullptr) {
        const gchar* sim = nullptr;
        std::string simPath;
        if (g_variant_lookup(modem, "Sim", "&o", &sim) && sim != nullptr) simPath = sim;
        GVariant* messaging =
            g_variant_lookup_value(interfaces, kMessaging, G_VARIANT_TYPE("a{sv}"));
        modems[path] = {simPath, messaging != nullptr};
        if (messaging != nullptr) g_variant_unref(messaging);
        g_variant_unref(modem);
      }
      g_variant_unref(interfaces);
    }
    g_variant_unref(list);
  }
  if (modems.empty()) {
    finishLookup({}, false, std::nullopt, generation);
    return;
  }
  const auto& [path, modem] = *modems.begin();
  // A modem without a SIM names the root path.
  if (modem.first.empty() || modem.first == "/") {
    finishLookup(path, modem.second, std::nullopt, generation);
    return;
  }
  auto* reply =
      new Reply{this, alive_.weak(),
                [generation, path = path, messaging = modem.second](
                    ModemManagerTelephony& self, GVariant* value, GError* error) {
                  if (error != nullptr) {
                    base::log(std::string("The modem's SIM cannot be read: ") + error->message);
                  }
                  self.finishLookup(path, messaging, simCarrier(value), generation);
                }};
  g_dbus_connection_call(connection_, kServiceName, modem.first.c_str(), kProperties, "GetAll",
                         g_variant_new("(s)", kSim), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_, replied,
                         reply);
}

std::optional<CarrierInfo> ModemManagerTelephony::simCarrier(GVariant* properties) {
  if (properties == nullptr) return std::nullopt;
  GVariant* sim = g_variant_get_child_value(properties, 0);
  CarrierInfo carrier;
  carrier.carrierName = textProperty(sim, "OperatorName");
  std::string codes = textProperty(sim, "OperatorIdentifier").value_or("");
  if (!allDigits(codes) || codes.size() < 5) {
    // The IMSI starts with the country code and a network code of (at least) two digits.
    std::string imsi = textProperty(sim, "Imsi").value_or("");
    codes = allDigits(imsi) && imsi.size() >= 5 ? imsi.substr(0, 5) : std::string();
  }
  if (!codes.empty()) {
    carrier.mobileCountryCode = codes.substr(0, 3);
    carrier.mobileNetworkCode = codes.substr(3);
  }
  g_variant_unref(sim);
  return carrier;
}

void ModemManagerTelephony::finishLookup(std::string modemPath, bool messaging,
                                         std::optional<CarrierInfo> carrier, unsigned generation) {
  if (generation != generation_) return;
  modemPath_ = std::move(modemPath);
  messaging_ = messaging;
  carrier_ = std::move(carrier);
  markReady();
}

void ModemManagerTelephony::markReady() {
  if (ready_) return;
  ready_ = true;
  std::vector<std::function<void()>> waiting = std::move(waiting_);
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  for (std::function<void()>& done : waiting) {
    if (alive.expired()) return;  // a waiter destroyed the service
    done();
  }
}

void ModemManagerTelephony::sendText(std::vector<std::string> recipients, std::string body,
                                     std::function<void(bool sent)> done) {
  start();
  auto job = std::make_unique<SendJob>();
  job->recipients = std::move(recipients);
  job->body = std::move(body);
  job->done = std::move(done);
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  // The answer never comes before sendText returns, even when it is known at once.
  loop_->post([this, alive, job = std::shared_ptr<SendJob>(job.release())]() mutable {
    if (alive.expired()) return;
    sendNext(std::make_unique<SendJob>(std::move(*job)));
  });
}

void ModemManagerTelephony::sendNext(std::unique_ptr<SendJob> job) {
  if (job->next == job->recipients.size()) {
    finishSend(std::move(job), true);
    return;
  }
  if (connection_ == nullptr || modemPath_.empty() || !messaging_) {
    finishSend(std::move(job), false);
    return;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "number",
                        g_variant_new_string(job->recipients[job->next].c_str()));
  g_variant_builder_add(&properties, "{sv}", "text", g_variant_new_string(job->body.c_str()));
  auto shared = std::make_shared<std::unique_ptr<SendJob>>(std::move(job));
  auto* created = new Reply{
      this, alive_.weak(), [shared](ModemManagerTelephony& self, GVariant* value, GError* error) {
        std::unique_ptr<SendJob> job = std::move(*shared);
        if (value == nullptr) {
          base::log(std::string("The modem refused a text message: ") + error->message);
          self.finishSend(std::move(job), false);
          return;
        }
        const gchar* sms = nullptr;
        g_variant_get(value, "(&o)", &sms);
        auto again = std::make_shared<std::unique_ptr<SendJob>>(std::move(job));
        auto* sent =
            new Reply{&self, self.alive_.weak(),
                      [again](ModemManagerTelephony& self, GVariant* value, GError* error) {
                        std::unique_ptr<SendJob> job = std::move(*again);
                        if (value == nullptr) {
                          base::log(std::string("A text message was not sent: ") + error->message);
                          self.finishSend(std::move(job), false);
                          return;
                        }
                        ++job->next;
                        self.sendNext(std::move(job));
                      }};
        g_dbus_connection_call(self.connection_, kServiceName, sms, kSms, "Send", nullptr,
                               G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kSendTimeoutMs, self.cancellable_, replied, sent);
      }};
  g_dbus_connection_call(connection_, kServiceName, modemPath_.c_str(), kMessaging, "Create",
                         g_variant_new("(a{sv})", &properties), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_, replied,
                         created);
}

void ModemManagerTelephony::finishSend(std::unique_ptr<SendJob> job, bool sent) {
  std::function<void(bool)> done = std::move(job->done);
  job.reset();
  if (done) done(sent);
}

}  // namespace portico::platform
