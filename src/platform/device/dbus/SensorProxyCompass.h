#pragma once

#include <functional>

#include "platform/device/dbus/BusService.h"

namespace portico::platform {

// The compass of iio-sensor-proxy (net.hadess.SensorProxy on the system bus, systemBusAddress();
// interface net.hadess.SensorProxy.Compass). The service is looked up when this object is made,
// so whether the machine has a compass is known before anyone asks; the compass is claimed while
// headings are wanted and released after. A service that leaves the bus while the compass is
// claimed is restarting: the compass stays available, and is claimed again when the service
// returns (a service that returns without a compass makes it unavailable then). Every call is
// asynchronous. Main thread only.
class SensorProxyCompass {
 public:
  static constexpr const char* kBusName = "net.hadess.SensorProxy";
  static constexpr const char* kPath = "/net/hadess/SensorProxy/Compass";
  static constexpr const char* kInterface = "net.hadess.SensorProxy.Compass";

  struct Callbacks {
    // Whether there is a compass now (false while the service is not on the bus).
    std::function<void(bool available)> availability;
    // A heading in degrees from magnetic north, while claimed.
    std::function<void(double degrees)> heading;
  };

  explicit SensorProxyCompass(Callbacks callbacks);
  ~SensorProxyCompass();
  SensorProxyCompass(const SensorProxyCompass&) = delete;
  SensorProxyCompass& operator=(const SensorProxyCompass&) = delete;

  // Claims the compass while `wanted` (once it is available), releases it otherwise.
  void setWanted(bool wanted);

 private:
  void serviceVanished();
  void readProperties();
  void takeProperties(GVariant* properties);
  void setAvailable(bool available);
  void reconcile();

  Callbacks callbacks_;
  BusService service_;
  bool wanted_ = false;
  bool available_ = false;
  bool claimed_ = false;
  bool busy_ = false;
};

}  // namespace portico::platform
