#pragma once

#include <sys/types.h>

namespace portico::testing {

class PrivateBus;
class BusPeer;

// The desktop's services as python-dbusmock fakes on a test's private bus, as they sit on a real
// machine (names, object paths, interfaces). Each returns the fake's process id once its name is
// on the bus, or -1 (the test has failed then). Test thread only.

inline constexpr const char* kFakeGeoClueName = "org.freedesktop.GeoClue2";
inline constexpr const char* kFakeGeoClueManager = "/org/freedesktop/GeoClue2/Manager";
// The interface on the manager that steers the fake (tests/support/dbusmock/geoclue2.py).
inline constexpr const char* kFakeGeoClueControl = "org.portico.GeoClue2Control";
inline constexpr const char* kFakeSensorProxyName = "net.hadess.SensorProxy";
inline constexpr const char* kFakeCompassPath = "/net/hadess/SensorProxy/Compass";
inline constexpr const char* kFakeCompassInterface = "net.hadess.SensorProxy.Compass";
inline constexpr const char* kDBusMockInterface = "org.freedesktop.DBus.Mock";

// GeoClue: a manager handing out clients (the template's control interface steers it).
pid_t startFakeGeoClue(PrivateBus& bus);
// iio-sensor-proxy with a compass (HasCompass true, no heading yet, ClaimCompass and
// ReleaseCompass) on its compass object, whole before its name appears
// (tests/support/dbusmock/sensorproxy_compass.py). python-dbusmock's own template keeps every
// sensor on the main object, unlike the service, so the compass has a template of its own.
pid_t startFakeCompass(PrivateBus& bus);
// feedbackd answering TriggerFeedback with an event id.
pid_t startFakeFeedbackd(PrivateBus& bus, BusPeer& peer);

}  // namespace portico::testing
