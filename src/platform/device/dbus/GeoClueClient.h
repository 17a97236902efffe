#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/device/LocationManager.h"
#include "platform/device/dbus/BusService.h"

namespace portico::platform {

// A client of the desktop's location service, GeoClue (org.freedesktop.GeoClue2 on the system
// bus, systemBusAddress()). While wanted it holds a GeoClue client object started at the
// accuracy level the finest desired accuracy asks for, and hands on every location GeoClue
// reports. GeoClue is looked up on the first want (D-Bus activation starts it when it is not
// running) and watched: when it restarts, a fresh client is started on the new instance. Every
// call is asynchronous. Main thread only.
class GeoClueClient {
 public:
  static constexpr const char* kBusName = "org.freedesktop.GeoClue2";
  // GeoClue's accuracy levels.
  static constexpr uint32_t kAccuracyCity = 4;
  static constexpr uint32_t kAccuracyNeighborhood = 5;
  static constexpr uint32_t kAccuracyStreet = 6;
  static constexpr uint32_t kAccuracyExact = 8;

  enum class Failure {
    kNoService,      // GeoClue is not on the bus (nor can it be started)
    kNotAuthorized,  // GeoClue (or its agent) refused this application
    kNoAgent,        // GeoClue did not answer the start in time: no agent decided
    kFailed,         // any other refusal
  };
  // How long GeoClue may take by default from a want to a started client (its GetClient and its
  // Start together). GeoClue asks its agent (the desktop's location permission prompt) before it
  // answers either; without an agent it never does, and may even quit meanwhile.
  static constexpr int kDefaultAgentWaitMs = 10'000;
  struct Callbacks {
    std::function<void(const LocationFix& fix)> location;
    // GeoClue accepted the client: updates run.
    std::function<void()> started;
    // Starting failed; nothing more is tried until the client is wanted anew (after an unwant).
    std::function<void(Failure failure, const std::string& message)> failed;
  };

  // `desktopId` is the application's desktop-entry id, which GeoClue asks its agent about.
  // `agentWaitMs` bounds the wait from a want to the started client (kNoAgent after it, the
  // message saying how long it waited). GeoClue leaving the bus while it has not started the
  // client fails the want at once the same way. The first such failure is logged. GeoClue may
  // accept the client and still find no position; it goes on trying, and how long the managers
  // wait for a first position is theirs to bound (kLocationFixWaitSeconds).
  GeoClueClient(std::string desktopId, Callbacks callbacks, int agentWaitMs = kDefaultAgentWaitMs);
  ~GeoClueClient();
  GeoClueClient(const GeoClueClient&) = delete;
  GeoClueClient& operator=(const GeoClueClient&) = delete;

  // Runs updates while `wanted`, at the level for `accuracy` metres (accuracyLevelFor()).
  void setWanted(bool wanted, double accuracy);

  // GeoClue's level for a desired accuracy in metres: up to 10 m (and "best") exact, up to 100 m
  // street, up to 1 km neighbourhood, coarser city.
  static uint32_t accuracyLevelFor(double metres);
  // The fix of a GeoClue Location object's properties (an a{sv}); nothing without a latitude and
  // longitude in range. GeoClue's "unknown" accuracy (0 or less), altitude, speed and heading
  // become this platform's (-1, or 0 for the altitude).
  static std::optional<LocationFix> fixFromProperties(GVariant* properties);

 private:
  // Starting a client: its desktop id, then its accuracy level, then Start.
  enum class StartStep { kDesktopId, kLevel, kStart, kStarted };

  void serviceVanished();
  void reconcile();
  void startClient();
  void startStep(StartStep step, uint32_t level);
  void stopClient();
  // The wait for a started client: begun by the first call of a start, ended when the client
  // starts, the start fails or the want ends.
  void beginWait();
  void endWait();
  void fail(const GError* error);
  void failUnanswered(const std::string& why);
  void report(Failure failure, const std::string& message);
  void locationUpdated(const std::string& clientPath, GVariant* parameters);

  std::string desktopId_;
  Callbacks callbacks_;
  int agentWaitMs_;
  bool agentMissingLogged_ = false;
  BusService service_;
  bool wanted_ = false;
  uint32_t level_ = kAccuracyExact;
  bool failed_ = false;
  bool busy_ = false;
  std::string clientPath_;
  uint32_t activeLevel_ = 0;  // 0 while GeoClue's client is not started
  int64_t waitStarted_ = 0;   // monotonic microseconds; 0 while no start is awaited
  unsigned waitTimer_ = 0;    // the GLib source that ends the wait
  unsigned attempt_ = 0;      // counts the starts given up: their replies answer nobody
};

}  // namespace portico::platform
