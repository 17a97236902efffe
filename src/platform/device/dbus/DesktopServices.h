#pragma once

#include <string>

#include "platform/device/dbus/GeoClueClient.h"

namespace portico::platform {

class ProfileLocationService;
class SystemSound;

// Gives `location` the desktop's live sources for what the device profile names no source of:
// fixes from GeoClue (GeoClueClient; `desktopId` names the application to it) and headings from
// iio-sensor-proxy's compass (SensorProxyCompass). GeoClue refusing the application makes the
// authorization denied and fails the updating managers with kLocationErrorDenied; no GeoClue, or
// no answer from GeoClue within `agentWaitMs` (it waits for its agent, and a desktop may run
// none), fails them with kLocationErrorLocationUnknown (GeoClue finding no position is bounded by
// the managers, as for every source: the service names its source "GeoClue" in that failure); a
// compass that goes away (not a restart of its service) fails the heading updates with
// kLocationErrorHeadingFailure. The compass knows neither the true heading nor its accuracy: both
// are -1. Main thread only.
void useDesktopLocation(ProfileLocationService& location, const std::string& desktopId,
                        int agentWaitMs = GeoClueClient::kDefaultAgentWaitMs);

// Makes the vibration system sound vibrate through feedbackd where it runs (FeedbackdVibrator;
// `appId` names the application to it). Main thread only.
void useDesktopVibration(SystemSound& sound, const std::string& appId);

}  // namespace portico::platform
