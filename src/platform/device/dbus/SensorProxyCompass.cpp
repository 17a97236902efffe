/*
 * Keeps a claim on the bus service's compass in step with what the caller wants, and passes on
 * availability and headings. Properties arrive by a full read when the service appears or a claim
 * succeeds, and by change signals in between; both go through takeProperties. The wanted,
 * available, claimed and busy flags are the shared state, and reconcile compares them to decide
 * whether to send a claim or a release. Each reply leads back to reconcile, so calls go out one at
 * a time.
 */
#include "platform/device/dbus/SensorProxyCompass.h"

#include <gio/gio.h>

#include <cmath>
#include <string>

#include "base/Log.h"

namespace portico::platform {

SensorProxyCompass::SensorProxyCompass(Callbacks callbacks)
    : callbacks_(std::move(callbacks)),
      service_(BusKind::kSystem, kBusName, false,
               BusService::Callbacks{
                   .appeared = [this] { readProperties(); },
                   .vanished = [this] { serviceVanished(); },
               }) {
  service_.subscribe("org.freedesktop.DBus.Properties", "PropertiesChanged", kInterface,
                     [this](const std::string&, GVariant* parameters) {
                       if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
                       GVariant* changed = g_variant_get_child_value(parameters, 1);
                       takeProperties(changed);
                       g_variant_unref(changed);
                     });
  service_.need();
}

SensorProxyCompass::~SensorProxyCompass() {
  if (claimed_) service_.notify(kPath, kInterface, "ReleaseCompass", nullptr);
}

void SensorProxyCompass::setWanted(bool wanted) {
  wanted_ = wanted;
  reconcile();
}

void SensorProxyCompass::serviceVanished() {
  // A compass claimed (or being claimed) for headings still wanted means the service is
  // restarting: the compass is claimed again when it returns, and the headings go on. Otherwise
  // there is no compass now.
  const bool restarting = wanted_ && available_ && (claimed_ || busy_);
  // The claim ended with the service. Were either flag left set, reconcile would see nothing to do
  // when the service returns.
  claimed_ = false;
  busy_ = false;
  if (restarting) {
    base::log("Heading: iio-sensor-proxy left the bus; waiting for it to return");
    return;
  }
  setAvailable(false);
}

void SensorProxyCompass::readProperties() {
  service_.call(kPath, "org.freedesktop.DBus.Properties", "GetAll",
                g_variant_new("(s)", kInterface), [this](GVariant* reply, const GError* error) {
                  if (reply == nullptr) {
                    base::log(std::string("Heading: iio-sensor-proxy has no compass: ") +
                              (error ? error->message : ""));
                    setAvailable(false);
                    return;
                  }
                  GVariant* properties = g_variant_get_child_value(reply, 0);
                  takeProperties(properties);
                  g_variant_unref(properties);
                });
}

void SensorProxyCompass::takeProperties(GVariant* properties) {
  gboolean has = FALSE;
  // A change signal need not carry HasCompass; without it the known availability stands.
  if (g_variant_lookup(properties, "HasCompass", "b", &has)) setAvailable(has);
  double heading = -1;
  // The service says -1 (or nothing) until it has a reading.
  if (claimed_ && wanted_ && g_variant_lookup(properties, "CompassHeading", "d", &heading) &&
      std::isfinite(heading) && heading >= 0 && callbacks_.heading) {
    // Wraps into 0 up to but not including 360: 360 becomes 0 and 725.5 becomes 5.5.
    callbacks_.heading(std::fmod(heading, 360.0));
  }
}

void SensorProxyCompass::setAvailable(bool available) {
  const bool changed = available != available_;
  available_ = available;
  if (changed && callbacks_.availability) callbacks_.availability(available);
  // Runs even when nothing changed: after a restart available_ is still true, and this call is
  // what claims the compass again.
  reconcile();
}

void SensorProxyCompass::reconcile() {
  if (service_.state() != BusService::State::kPresent) return;
  // A change of mind during a call waits for its reply. If wanted_ turns false while a claim is
  // under way, the reply sets claimed_, and the reconcile after it sends the release.
  if (busy_ || (wanted_ && !available_) || wanted_ == claimed_) return;
  busy_ = true;
  const bool claim = wanted_;
  service_.call(kPath, kInterface, claim ? "ClaimCompass" : "ReleaseCompass", nullptr,
                [this, claim](GVariant* reply, const GError* error) {
                  busy_ = false;
                  if (reply == nullptr) {
                    base::log(std::string("Heading: the compass could not be ") +
                              (claim ? "claimed: " : "released: ") + (error ? error->message : ""));
                    // A claim refused makes the compass unusable to us; a failed release is
                    // treated as done.
                    if (claim) {
                      // With available_ false, reconcile stops here instead of repeating the
                      // refused claim; a later HasCompass of true allows another try.
                      setAvailable(false);
                      return;
                    }
                  }
                  claimed_ = claim;
                  // The current heading, if the service has one already.
                  if (claimed_) readProperties();
                  reconcile();
                });
}

}  // namespace portico::platform
