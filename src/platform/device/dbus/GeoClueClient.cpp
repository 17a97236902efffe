#include "platform/device/dbus/GeoClueClient.h"

#include <gio/gio.h>

#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "base/Number.h"

namespace portico::platform {
namespace {

constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";

std::optional<double> doubleOf(GVariantDict* dict, const char* key) {
  double value = 0;
  if (!g_variant_dict_lookup(dict, key, "d", &value) || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

GeoClueClient::GeoClueClient(std::string desktopId, Callbacks callbacks, int agentWaitMs)
    : desktopId_(std::move(desktopId)),
      callbacks_(std::move(callbacks)),
      agentWaitMs_(agentWaitMs),
      service_(BusKind::kSystem, kBusName, true,
               BusService::Callbacks{
                   .appeared = [this] { reconcile(); },
                   .vanished = [this] { serviceVanished(); },
               }) {
  service_.subscribe(
      kClientInterface, "LocationUpdated", nullptr,
      [this](const std::string& path, GVariant* parameters) { locationUpdated(path, parameters); });
}

GeoClueClient::~GeoClueClient() {
  if (waitTimer_ != 0) g_source_remove(waitTimer_);
  // GeoClue drops a client whose peer leaves the bus; a client still running is told to stop
  // so the device's location sources can rest at once (the reply is not awaited).
  if (activeLevel_ != 0 && !clientPath_.empty()) {
    service_.notify(clientPath_, kClientInterface, "Stop", nullptr);
  }
}

void GeoClueClient::serviceVanished() {
  // A client that ran means GeoClue is restarting: the next instance is asked when it appears.
  // A start still awaited fails at once: GeoClue quits when it has waited long enough for an
  // agent, and whatever it was asked is lost with it. Otherwise there is no GeoClue, and a want
  // fails.
  const bool restarting = !clientPath_.empty() || busy_;
  const bool awaited = restarting && waitStarted_ != 0;
  clientPath_.clear();
  activeLevel_ = 0;
  busy_ = false;
  ++attempt_;
  if (awaited) {
    failUnanswered("GeoClue left the bus meanwhile");
  } else if (restarting) {
    base::log("Location: GeoClue left the bus; waiting for it to return");
  } else {
    reconcile();
  }
}

uint32_t GeoClueClient::accuracyLevelFor(double metres) {
  if (metres <= kLocationAccuracyNearestTenMeters) return kAccuracyExact;
  if (metres <= kLocationAccuracyHundredMeters) return kAccuracyStreet;
  if (metres <= kLocationAccuracyKilometer) return kAccuracyNeighborhood;
  return kAccuracyCity;
}

void GeoClueClient::setWanted(bool wanted, double accuracy) {
  if (!wanted) {
    failed_ = false;
    endWait();
  }
  wanted_ = wanted;
  level_ = accuracyLevelFor(accuracy);
  // The wait runs from the want, so that finding GeoClue on the bus counts too.
  if (wanted_ && activeLevel_ == 0 && !failed_) beginWait();
  reconcile();
}

void GeoClueClient::reconcile() {
  if (!wanted_ && activeLevel_ == 0) return;
  service_.need();
  if (busy_ || service_.state() == BusService::State::kUnknown) return;
  if (!wanted_) {
    stopClient();
    return;
  }
  if (failed_) return;
  if (clientPath_.empty()) {
    busy_ = true;
    beginWait();
    // GeoClue asks its agent before it hands out a client too: the wait bounds this call.
    service_.call(
        kManagerPath, kManagerInterface, "GetClient", nullptr,
        [this, attempt = attempt_](GVariant* reply, const GError* error) {
          if (attempt != attempt_) return;
          busy_ = false;
          if (reply == nullptr) return fail(error);
          const char* path = nullptr;
          g_variant_get(reply, "(&o)", &path);
          clientPath_ = path;
          reconcile();
        },
        agentWaitMs_);
    return;
  }
  if (activeLevel_ == level_) return;
  // Another level takes a restart: GeoClue reads the level when a client starts.
  if (activeLevel_ != 0) {
    stopClient();
  } else {
    startClient();
  }
}

void GeoClueClient::startClient() {
  busy_ = true;
  beginWait();
  startStep(StartStep::kDesktopId, level_);
}

void GeoClueClient::startStep(StartStep step, uint32_t level) {
  auto next = [this, step, level, attempt = attempt_](GVariant* reply, const GError* error) {
    if (attempt != attempt_) return;
    if (reply == nullptr) {
      busy_ = false;
      return fail(error);
    }
    startStep(static_cast<StartStep>(static_cast<int>(step) + 1), level);
  };
  switch (step) {
    case StartStep::kDesktopId:
      // First: GeoClue refuses to start a client that has no desktop id.
      service_.setProperty(clientPath_, kClientInterface, "DesktopId",
                           g_variant_new_string(desktopId_.c_str()), next);
      return;
    case StartStep::kLevel:
      service_.setProperty(clientPath_, kClientInterface, "RequestedAccuracyLevel",
                           g_variant_new_uint32(level), next);
      return;
    case StartStep::kStart:
      // GeoClue answers once its agent let the application in; a desktop without an agent
      // leaves the call unanswered, so the wait is bounded here rather than by the bus.
      service_.call(clientPath_, kClientInterface, "Start", nullptr, next, agentWaitMs_);
      return;
    case StartStep::kStarted:
      busy_ = false;
      endWait();
      activeLevel_ = level;
      if (callbacks_.started) callbacks_.started();
      reconcile();
      return;
  }
}

void GeoClueClient::stopClient() {
  busy_ = true;
  service_.call(clientPath_, kClientInterface, "Stop", nullptr,
                [this](GVariant*, const GError* error) {
                  // A failed stop leaves nothing to undo: the client is treated as stopped.
                  if (error != nullptr)
                    base::log(std::string("Location: GeoClue: ") + error->message);
                  busy_ = false;
                  activeLevel_ = 0;
                  reconcile();
                });
}

void GeoClueClient::beginWait() {
  if (waitStarted_ != 0) return;
  waitStarted_ = g_get_monotonic_time();
  waitTimer_ = g_timeout_add(
      static_cast<guint>(agentWaitMs_),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GeoClueClient*>(data);
        self->waitTimer_ = 0;
        // The start is given up: a reply still on its way answers nobody, and the next want
        // starts afresh.
        ++self->attempt_;
        self->busy_ = false;
        self->failUnanswered("");
        return G_SOURCE_REMOVE;
      },
      this);
}

void GeoClueClient::endWait() {
  if (waitTimer_ != 0) g_source_remove(waitTimer_);
  waitTimer_ = 0;
  waitStarted_ = 0;
}

void GeoClueClient::fail(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return failUnanswered("");
  Failure failure = Failure::kFailed;
  if (BusService::isNoService(error)) {
    failure = Failure::kNoService;
  } else if (BusService::isAccessDenied(error)) {
    failure = Failure::kNotAuthorized;
  }
  const std::string message = error != nullptr ? error->message : "GeoClue failed";
  base::log("Location: GeoClue: " + message);
  report(failure, message);
}

void GeoClueClient::failUnanswered(const std::string& why) {
  const int64_t since = waitStarted_ != 0 ? waitStarted_ : g_get_monotonic_time();
  const double waited = static_cast<double>(g_get_monotonic_time() - since) / 1e6;
  std::string message = "no GeoClue agent answered in " + base::formatFixed(waited, 1) + " s";
  if (!why.empty()) message += " (" + why + ")";
  // The client is left asking; should an agent still let it in, it stops at once.
  if (!clientPath_.empty()) service_.notify(clientPath_, kClientInterface, "Stop", nullptr);
  if (!agentMissingLogged_) {
    agentMissingLogged_ = true;
    base::log("Location: " + message +
              "; the desktop runs no location agent that could let this application in");
  }
  report(Failure::kNoAgent, message);
}

void GeoClueClient::report(Failure failure, const std::string& message) {
  endWait();
  // A failure after the want ended concerns nobody, and must not block the next want.
  if (!wanted_) return;
  failed_ = true;
  if (callbacks_.failed) callbacks_.failed(failure, message);
}

void GeoClueClient::locationUpdated(const std::string& clientPath, GVariant* parameters) {
  if (clientPath != clientPath_ || activeLevel_ == 0 || !wanted_) return;
  const char* oldPath = nullptr;
  const char* newPath = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
  g_variant_get(parameters, "(&o&o)", &oldPath, &newPath);
  service_.call(newPath, "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", kLocationInterface),
                [this](GVariant* reply, const GError* error) {
                  if (reply == nullptr) {
                    base::log(std::string("Location: GeoClue's location is unreadable: ") +
                              (error ? error->message : ""));
                    return;
                  }
                  GVariant* properties = g_variant_get_child_value(reply, 0);
                  std::optional<LocationFix> fix = fixFromProperties(properties);
                  g_variant_unref(properties);
                  if (!fix || !wanted_) return;
                  if (callbacks_.location) callbacks_.location(*fix);
                });
}

std::optional<LocationFix> GeoClueClient::fixFromProperties(GVariant* properties) {
  if (properties == nullptr || !g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT)) {
    return std::nullopt;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, properties);
  std::optional<double> latitude = doubleOf(&dict, "Latitude");
  std::optional<double> longitude = doubleOf(&dict, "Longitude");
  std::optional<LocationFix> fix;
  if (latitude && longitude && std::fabs(*latitude) <= 90 && std::fabs(*longitude) <= 180) {
    fix = LocationFix{};
    fix->latitude = *latitude;
    fix->longitude = *longitude;
    // GeoClue gives -DBL_MAX for an unknown altitude and a negative speed or heading when
    // unknown.
    std::optional<double> altitude = doubleOf(&dict, "Altitude");
    if (altitude && *altitude > -1e9) fix->altitude = *altitude;
    // GeoClue says 0 when it does not know the accuracy (a source without one).
    std::optional<double> accuracy = doubleOf(&dict, "Accuracy");
    fix->horizontalAccuracy = accuracy && *accuracy > 0 ? *accuracy : -1;
    fix->verticalAccuracy = -1;
    std::optional<double> speed = doubleOf(&dict, "Speed");
    fix->speed = speed && *speed >= 0 ? *speed : -1;
    std::optional<double> heading = doubleOf(&dict, "Heading");
    fix->course = heading && *heading >= 0 ? *heading : -1;
    guint64 seconds = 0;
    guint64 micros = 0;
    if (g_variant_dict_lookup(&dict, "Timestamp", "(tt)", &seconds, &micros)) {
      fix->timestamp = static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
    } else {
      fix->timestamp = static_cast<double>(g_get_real_time()) / 1e6;
    }
  }
  g_variant_dict_clear(&dict);
  return fix;
}

}  // namespace portico::platform
