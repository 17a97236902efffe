#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/device/LocationManager.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

class DeviceProfile;
namespace net {
class Socket;
}

// The location service of the device profile. Keys (all optional):
// - "locationServicesEnabled" (boolean, default true) and "locationAuthorization" (integer 0–4,
//   LocationAuthorizationStatus, default 0);
// - "locationSource": a file of fixes, one a line: seconds after launch, latitude, longitude and
//   optionally altitude, course, speed, horizontal and vertical accuracy (numbers separated by
//   blanks or commas; "#" comments and blank lines skipped);
// - "headingSource": a file of headings, one a line: seconds after launch, magnetic heading, true
//   heading and optionally accuracy; a heading source makes the compass available;
// - "gpsd": "host:port" of a gpsd on this machine (a loopback address or "localhost"); the service
//   asks it to watch (?WATCH={"enable":true,"json":true}) and takes its TPV reports with a 2D or
//   3D fix as fixes (a report without one, mode 0 or 1, is no fix: the managers' wait for a first
//   fix bounds it); a lost connection is tried again every kGpsdRetrySeconds.
// Entries are replayed on the loop's clock from the service's creation (the launch); a fix is
// dated the launch's wall-clock time plus its seconds. What the profile names no source of may
// come from live sources of the machine (setLiveSources(); the desktop's location service and
// compass, see platform/device/dbus). Main thread only.
class ProfileLocationService final : public LocationService {
 public:
  static constexpr double kGpsdRetrySeconds = 5;
  // Bytes a gpsd report line may hold; a longer one is dropped.
  static constexpr size_t kMaxGpsdLine = 16384;
  // The latest time, in seconds after launch, a source file may give (about 31 years).
  static constexpr double kMaxSourceSeconds = 1e9;

  struct TimedFix {
    double seconds = 0;
    LocationFix fix;
  };
  struct TimedHeading {
    double seconds = 0;
    HeadingReading heading;
  };

  // The service the profile describes, started now on `loop`; `launch` is the wall-clock time
  // of the launch. Fails when a source file cannot be used (as readLocationSource() and
  // readHeadingSource() fail), the description starting with the profile key ("locationSource:
  // line 3: ...").
  static base::Result<std::shared_ptr<ProfileLocationService>> fromProfile(
      const DeviceProfile& profile, std::shared_ptr<RunLoop> loop, WallTime launch);
  ProfileLocationService(std::shared_ptr<RunLoop> loop, WallTime launch);
  ~ProfileLocationService() override;

  // The entries of a fix / heading file, in time order. Fails when the file cannot be read or is
  // not a regular file of at most kMaxSampleFileBytes, and at a line whose time is negative or
  // later than kMaxSourceSeconds or that holds a number that is not finite; lines that are not
  // numbers enough are skipped.
  static base::Result<std::vector<TimedFix>> readLocationSource(const std::filesystem::path& path);
  static base::Result<std::vector<TimedHeading>> readHeadingSource(
      const std::filesystem::path& path);
  // The fix of one gpsd report line: a TPV report with mode 2 or 3 and a latitude and longitude;
  // nothing for anything else. A report without "time" is dated `now`.
  static std::optional<LocationFix> decodeGpsdReport(std::string_view line, WallTime now);
  // The loopback address of a "host:port" text; nothing for another host or a bad text.
  static std::optional<std::pair<std::string, uint16_t>> parseGpsdAddress(std::string_view text);

  // Sources of the machine that run while managers ask for them.
  struct LiveSources {
    // Runs the position source while `wanted`, as accurate as `accuracy` metres (the finest
    // desired accuracy of the updating managers, see wantedAccuracy()).
    std::function<void(bool wanted, double accuracy)> location;
    // Runs the compass while `wanted`.
    std::function<void(bool wanted)> heading;
  };
  // Whether the profile names a position source ("locationSource" or "gpsd") / a heading source
  // ("headingSource"): those win over live sources.
  bool namesLocationSource() const { return namesLocation_; }
  bool namesHeadingSource() const { return namesHeading_; }
  // Installs the live sources (an empty member: none of that kind); each is told what the
  // managers ask for whenever it changes.
  void setLiveSources(LiveSources sources) { live_ = std::move(sources); }
  // What the live sources report goes to the managers through these.
  using LocationService::deliverError;
  using LocationService::deliverHeading;
  using LocationService::deliverLocation;
  using LocationService::setHeadingAvailable;

  void setEnabled(bool enabled) { setLocationServicesEnabled(enabled); }
  void setAuthorization(LocationAuthorizationStatus status) { setAuthorizationStatus(status); }
  // Replays `fixes` and `headings` (seconds after the service's creation); entries later than
  // kMaxSourceSeconds are never delivered.
  void replay(std::vector<TimedFix> fixes, std::vector<TimedHeading> headings);
  // Follows the gpsd at the loopback `host` and `port`.
  void followGpsd(std::string host, uint16_t port);

 private:
  void demandChanged() override;
  void scheduleNext();
  void connectGpsd();
  void gpsdReceived(std::span<const uint8_t> bytes);
  void gpsdLost();
  WallTime wallNow() const;

  WallTime launch_;
  TimePoint start_;
  bool namesLocation_ = false;
  bool namesHeading_ = false;
  LiveSources live_;
  std::vector<TimedFix> fixes_;
  std::vector<TimedHeading> headings_;
  size_t nextFix_ = 0;
  size_t nextHeading_ = 0;
  std::unique_ptr<Timer> replayTimer_;
  std::string gpsdHost_;
  uint16_t gpsdPort_ = 0;
  std::unique_ptr<net::Socket> gpsd_;
  std::string gpsdBuffer_;
  bool gpsdDropping_ = false;  // inside an over-long line, dropped up to its end
  std::unique_ptr<Timer> gpsdRetry_;
};

}  // namespace portico::platform
