/*
 * Turns profile settings, replay files and gpsd reports into fixes and headings for the managers
 * of the base class. fromProfile() builds the service, reads and checks both files first, then
 * starts the replay and, if asked, the gpsd connection. Replay runs on one timer that
 * scheduleNext() sets again after each batch. The gpsd side is a loop of connectGpsd(),
 * gpsdReceived() and gpsdLost(), the last of which sets the timer that connects again. Both paths
 * end in deliverLocation() and measure time from start_, which stands for the wall-clock time
 * launch_.
 */
#include "platform/device/ProfileLocationService.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/Log.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/SampleFiles.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/Socket.h"

namespace portico::platform {
namespace {

constexpr const char* kSourceDomain = "PorticoLocationSource";
// The newline belongs to the command: gpsd's protocol is made of lines.
constexpr std::string_view kWatchCommand = "?WATCH={\"enable\":true,\"json\":true}\n";

double secondsSince1970(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Up to `count` numbers of `line` into `out`; the count read.
size_t takeNumbers(std::string_view line, double* out, size_t count) {
  // Reading stops at the first thing that is no number, so later numbers on the line are not
  // looked at and their slots in `out` keep the caller's defaults.
  size_t n = 0;
  while (n < count && takeSampleNumber(line, out[n])) ++n;
  return n;
}

// Why the `n` numbers read from source line `number` cannot be replayed; nothing when they can.
// The time must lie from 0 to kMaxSourceSeconds (later would overflow the clock), and every
// number must be finite.
std::optional<std::string> sourceLineProblem(const double* v, size_t n, size_t number) {
  const std::string where = "line " + std::to_string(number) + ": ";
  // This check has to come before the range check: a NaN time compares false with both bounds and
  // would pass as in range. Reading v[0] below needs n to be at least 1, which both callers ensure
  // by skipping lines with fewer than three numbers.
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return where + "a number is not finite";
  }
  if (v[0] < 0 || v[0] > ProfileLocationService::kMaxSourceSeconds) {
    return where + "the time " + sampleNumberText(v[0]) + " s is out of range (0 to 1000000000 s)";
  }
  return std::nullopt;
}

// `problem` must hold a text, as it is dereferenced without a test; the callers check it first.
base::Error sourceError(const std::optional<std::string>& problem) {
  return base::Error::withDescription(kSourceDomain, 2, *problem);
}

// `error` with the profile key it came from in front of its description.
base::Error underKey(std::string_view key, const base::Error& error) {
  return base::Error::withDescription(error.domain(), error.code(),
                                      std::string(key) + ": " + error.localizedDescription());
}

// An ISO 8601 UTC time "YYYY-MM-DDTHH:MM:SS[.fff]Z" as seconds since 1970.
std::optional<double> isoSeconds(std::string_view text) {
  // Twenty characters is the shortest full form, as in "2024-05-01T12:30:45Z"; the upper bound
  // leaves room for a long fraction.
  if (text.size() < 20 || text.size() > 40 || text.back() != 'Z') return std::nullopt;
  std::string copy(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, used = 0;
  // sscanf does not count %n in its result, so five conversions alone do not prove that the colon
  // after the minutes was there. `used` stays 0 when it was missing, and otherwise gives the
  // offset where the seconds begin.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%n", &year, &month, &day, &hour, &minute,
                  &used) != 5 ||
      used == 0) {
    return std::nullopt;
  }
  // The seconds with their fraction, read in the C form whatever the locale.
  std::optional<double> second =
      base::parseLeadingReal(base::text::trim(std::string_view(copy).substr(used)));
  // Seconds up to but not including 61 pass, which admits a leap second written as 60.
  if (!second || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      *second < 0 || *second >= 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // tm_sec is left at 0 and the seconds are added afterwards, because std::tm has no place for a
  // fraction. "1970-01-01T00:01:02.5Z" gives 60 + 2.5 = 62.5.
  return static_cast<double>(timegm(&tm)) + *second;
}

// The number under `key` of `report`, if it is one.
std::optional<double> numberOf(const base::Dictionary& report, std::string_view key) {
  const base::Value* value = report.find(key);
  // Booleans are refused explicitly, so that a JSON true is not taken for the number 1.
  if (value == nullptr || value->isBool() || !value->isNumber()) return std::nullopt;
  return value->doubleValue();
}

}  // namespace

// The parameter `loop` has been moved into the base class by the time start_ is set and also hides
// the accessor of that name, hence this->loop().
ProfileLocationService::ProfileLocationService(std::shared_ptr<RunLoop> loop, WallTime launch)
    : LocationService(std::move(loop)), launch_(launch), start_(this->loop().now()) {}

ProfileLocationService::~ProfileLocationService() = default;

base::Result<std::shared_ptr<ProfileLocationService>> ProfileLocationService::fromProfile(
    const DeviceProfile& profile, std::shared_ptr<RunLoop> loop, WallTime launch) {
  auto service = std::make_shared<ProfileLocationService>(std::move(loop), launch);
  if (const base::Value* enabled = profile.value("locationServicesEnabled");
      enabled != nullptr && enabled->isBool()) {
    service->setEnabled(enabled->boolValue());
  }
  if (const base::Value* status = profile.value("locationAuthorization")) {
    // A boolean, a value that gives no integer or a number outside 0 to 4 is ignored, and the
    // status stays NotDetermined. The range check must precede the cast to the enum.
    std::optional<int64_t> code = status->isBool() ? std::nullopt : status->asInt64();
    if (code && *code >= 0 && *code <= 4) {
      service->setAuthorization(static_cast<LocationAuthorizationStatus>(*code));
    }
  }
  std::vector<TimedFix> fixes;
  if (std::optional<std::filesystem::path> file = profile.pathValue("locationSource")) {
    base::Result<std::vector<TimedFix>> read = readLocationSource(*file);
    // An unusable source file fails the whole service instead of being skipped. Nothing has been
    // scheduled yet at this point.
    if (!read.ok()) return underKey("locationSource", read.error());
    fixes = std::move(read).value();
    service->namesLocation_ = true;
    service->setSourceName("the profile's location source");
  }
  std::vector<TimedHeading> headings;
  if (std::optional<std::filesystem::path> file = profile.pathValue("headingSource")) {
    base::Result<std::vector<TimedHeading>> read = readHeadingSource(*file);
    if (!read.ok()) return underKey("headingSource", read.error());
    headings = std::move(read).value();
    // Set here as well as in replay(), which does so only for a list with entries: a heading file
    // without usable lines still makes the compass available.
    service->setHeadingAvailable(true);
    service->namesHeading_ = true;
  }
  service->replay(std::move(fixes), std::move(headings));
  if (const base::Value* gpsd = profile.value("gpsd"); gpsd != nullptr && gpsd->asString()) {
    // Set before the address is checked, so a refused address is only logged and the profile still
    // counts as naming a position source. With "locationSource" present too, both sources deliver
    // and the name shown is gpsd's.
    service->namesLocation_ = true;
    service->setSourceName("gpsd");
    if (auto address = parseGpsdAddress(*gpsd->asString())) {
      service->followGpsd(address->first, address->second);
    } else {
      base::log("Location: gpsd is followed on this machine only (a loopback host:port), not at " +
                std::string(*gpsd->asString()));
    }
  }
  return service;
}

base::Result<std::vector<ProfileLocationService::TimedFix>>
ProfileLocationService::readLocationSource(const std::filesystem::path& path) {
  std::vector<TimedFix> fixes;
  std::optional<std::string> problem;
  base::Status read =
      readSampleLines(path, kSourceDomain, [&](std::string_view line, size_t number) {
        // These defaults stand for the columns a line leaves out: altitude 0, course and speed
        // unknown, horizontal accuracy 0, vertical accuracy unknown. The line "5 48.1 11.5" sets
        // only the first three.
        double v[8] = {0, 0, 0, 0, -1, -1, 0, -1};
        size_t n = takeNumbers(line, v, 8);
        if (n < 3) return true;
        // The assignment is intended: a problem is kept for after the read, and returning false
        // ends the reading at the first bad line, while true goes on to the next.
        if ((problem = sourceLineProblem(v, n, number))) return false;
        TimedFix entry;
        entry.seconds = v[0];
        // The timestamp stays 0 here, since the file knows only seconds after launch; the replay
        // fills it in at delivery.
        entry.fix = LocationFix{0, v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        fixes.push_back(entry);
        return true;
      });
  if (!read.ok()) return read.error();
  if (problem) return sourceError(problem);
  // The replay walks the list by index and needs ascending times. The stable sort keeps entries
  // with equal times in file order.
  std::stable_sort(fixes.begin(), fixes.end(),
                   [](const TimedFix& a, const TimedFix& b) { return a.seconds < b.seconds; });
  return fixes;
}

base::Result<std::vector<ProfileLocationService::TimedHeading>>
ProfileLocationService::readHeadingSource(const std::filesystem::path& path) {
  std::vector<TimedHeading> headings;
  std::optional<std::string> problem;
  base::Status read =
      readSampleLines(path, kSourceDomain, [&](std::string_view line, size_t number) {
        double v[4] = {0, 0, 0, 0};
        size_t n = takeNumbers(line, v, 4);
        if (n < 3) return true;
        if ((problem = sourceLineProblem(v, n, number))) return false;
        TimedHeading entry;
        entry.seconds = v[0];
        // As with fixes, the timestamp is filled in at delivery. A missing fourth column leaves
        // the accuracy at 0, not at the negative value for "not known".
        entry.heading = HeadingReading{0, v[1], v[2], v[3]};
        headings.push_back(entry);
        return true;
      });
  if (!read.ok()) return read.error();
  if (problem) return sourceError(problem);
  std::stable_sort(
      headings.begin(), headings.end(),
      [](const TimedHeading& a, const TimedHeading& b) { return a.seconds < b.seconds; });
  return headings;
}

std::optional<LocationFix> ProfileLocationService::decodeGpsdReport(std::string_view line,
                                                                    WallTime now) {
  base::Result<base::Value> parsed = JSONSerialization::JSONObjectWithData(line);
  if (!parsed.ok()) return std::nullopt;
  base::DictionaryRef report = parsed->asDictionary();
  if (!report) return std::nullopt;
  const base::Dictionary& tpv = *report;
  const base::Value* kind = tpv.find("class");
  if (kind == nullptr || !kind->asString() || *kind->asString() != "TPV") {
    return std::nullopt;
  }
  std::optional<double> mode = numberOf(tpv, "mode");
  std::optional<double> lat = numberOf(tpv, "lat");
  std::optional<double> lon = numberOf(tpv, "lon");
  // Mode 2 is a 2D fix and 3 a 3D one. Coordinates outside ±90 and ±180 degrees reject the report
  // as a whole.
  if (!mode || *mode < 2 || !lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180) {
    return std::nullopt;
  }
  LocationFix fix;
  fix.latitude = *lat;
  fix.longitude = *lon;
  // gpsd 3.20 and later name the altitude above the ellipsoid "altHAE"; older ones "alt".
  fix.altitude = numberOf(tpv, "altHAE").value_or(numberOf(tpv, "alt").value_or(0));
  fix.course = numberOf(tpv, "track").value_or(-1);
  fix.speed = numberOf(tpv, "speed").value_or(-1);
  std::optional<double> epx = numberOf(tpv, "epx");
  std::optional<double> epy = numberOf(tpv, "epy");
  // Without "eph" the larger of the two axis errors stands in, but only when both are given: epx 3
  // and epy 5 give 5, epx alone gives -1.
  fix.horizontalAccuracy = numberOf(tpv, "eph").value_or(epx && epy ? std::max(*epx, *epy) : -1);
  // A 2D fix has no measured height, so its "epv" is ignored even if present.
  fix.verticalAccuracy = *mode >= 3 ? numberOf(tpv, "epv").value_or(-1) : -1;
  std::optional<double> time;
  if (const base::Value* text = tpv.find("time"); text != nullptr && text->asString()) {
    time = isoSeconds(*text->asString());
  }
  // A "time" that isoSeconds() cannot read falls back to `now` just as a missing one does.
  fix.timestamp = time.value_or(secondsSince1970(now));
  return fix;
}

std::optional<std::pair<std::string, uint16_t>> ProfileLocationService::parseGpsdAddress(
    std::string_view text) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:2947" gives "[::1]" and "2947", and
  // the brackets are then taken off.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  // The name is replaced by an address because connectGpsd() later parses the returned host again
  // with the same SocketAddress::parse().
  std::string numeric = host == "localhost" ? "127.0.0.1" : std::string(host);
  std::optional<net::SocketAddress> address = net::SocketAddress::parse(numeric);
  if (!address || !address->isLoopback()) return std::nullopt;
  return std::make_pair(numeric, static_cast<uint16_t>(port));
}

void ProfileLocationService::demandChanged() {
  // Called on every change of demand, even if the values are the same as before, so a live source
  // has to accept repeated calls.
  if (live_.location) live_.location(locationWanted(), wantedAccuracy());
  if (live_.heading) live_.heading(headingWanted());
}

WallTime ProfileLocationService::wallNow() const {
  // Counting from the launch on the loop's clock puts undated gpsd reports on the same time base
  // as replayed entries.
  return launch_ + std::chrono::duration_cast<WallTime::duration>(loop().now() - start_);
}

void ProfileLocationService::replay(std::vector<TimedFix> fixes,
                                    std::vector<TimedHeading> headings) {
  fixes_ = std::move(fixes);
  headings_ = std::move(headings);
  // A second replay() starts its lists from the beginning, but start_ does not move: entries whose
  // time has already passed become due at once.
  nextFix_ = 0;
  nextHeading_ = 0;
  if (!headings_.empty()) setHeadingAvailable(true);
  scheduleNext();
}

void ProfileLocationService::scheduleNext() {
  replayTimer_.reset();
  std::optional<double> next;
  if (nextFix_ < fixes_.size()) next = fixes_[nextFix_].seconds;
  if (nextHeading_ < headings_.size()) {
    // With no fix left, value_or() makes both arguments the heading's time; with a fix at 5 s and
    // a heading at 3 s the timer is set for 3 s.
    next =
        std::min(next.value_or(headings_[nextHeading_].seconds), headings_[nextHeading_].seconds);
  }
  // Entries replay() was handed past the longest replay are never due.
  if (!next || !(*next <= kMaxSourceSeconds)) return;
  // An entry at 12 s seen 10 s after the start waits 2 s; one already past gives a negative delay,
  // which is raised to zero below.
  const Duration due = seconds(*next) - (loop().now() - start_);
  replayTimer_ = loop().postDelayed(std::max(Duration::zero(), due), [this] {
    const double now = std::chrono::duration<double>(loop().now() - start_).count();
    const double launch = secondsSince1970(launch_);
    // Every entry due by now, in time order; a manager sees the last of each kind.
    while (nextFix_ < fixes_.size() && fixes_[nextFix_].seconds <= now) {
      // The fix is copied and the index moved on before the delivery, which can run the managers'
      // delegates, so the entry is not handed out twice.
      LocationFix fix = fixes_[nextFix_].fix;
      fix.timestamp = launch + fixes_[nextFix_].seconds;
      ++nextFix_;
      deliverLocation(fix);
    }
    while (nextHeading_ < headings_.size() && headings_[nextHeading_].seconds <= now) {
      HeadingReading heading = headings_[nextHeading_].heading;
      heading.timestamp = launch + headings_[nextHeading_].seconds;
      ++nextHeading_;
      deliverHeading(heading);
    }
    // Sets the timer for the next entry of either list; once both are used up, no timer is set and
    // the replay ends.
    scheduleNext();
  });
}

void ProfileLocationService::followGpsd(std::string host, uint16_t port) {
  gpsdHost_ = std::move(host);
  gpsdPort_ = port;
  connectGpsd();
}

void ProfileLocationService::connectGpsd() {
  gpsdRetry_.reset();
  // A line cut off by the previous connection must not be joined to the first bytes of the new
  // one, so buffer and drop state start afresh.
  gpsdBuffer_.clear();
  gpsdDropping_ = false;
  std::optional<net::SocketAddress> address = net::SocketAddress::parse(gpsdHost_, gpsdPort_);
  // No retry here: the host text does not change between attempts, so parsing it again would fail
  // the same way.
  if (!address) return;
  base::Result<std::unique_ptr<net::Socket>> socket =
      net::Socket::create(loop(), net::Socket::Kind::kTcp, address->family());
  if (!socket.ok()) {
    gpsdLost();
    return;
  }
  gpsd_ = std::move(socket).value();
  net::Socket::Callbacks callbacks;
  callbacks.received = [this](std::span<const uint8_t> bytes, const net::SocketAddress&) {
    gpsdReceived(bytes);
  };
  callbacks.closed = [this](const std::optional<base::Error>& error) {
    base::log("Location: the gpsd connection ended" +
              (error ? ": " + error->localizedDescription() : std::string()));
    gpsdLost();
  };
  // The callbacks are in place before connect(), so an early end of the connection is not missed.
  gpsd_->setCallbacks(std::move(callbacks));
  base::Status connecting = gpsd_->connect(*address, seconds(kGpsdRetrySeconds));
  if (!connecting.ok()) {
    gpsdLost();
    return;
  }
  // Queued until the connection is made.
  base::Result<uint64_t> sent = gpsd_->send(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(kWatchCommand.data()), kWatchCommand.size()));
  if (!sent.ok()) gpsdLost();
}

void ProfileLocationService::gpsdLost() {
  // gpsd_ is null when creating the socket failed; only the retry is set then.
  if (gpsd_) {
    gpsd_->close();
    // This can run inside the socket's own `closed` callback, where destroying the socket at once
    // would pull it from under its caller; the loop deletes it later. The move also leaves gpsd_
    // null.
    loop().deleteSoon(std::move(gpsd_));
  }
  // Attempts repeat at this fixed interval without a limit. A repeated call replaces the pending
  // timer instead of adding a second one.
  gpsdRetry_ = loop().postDelayed(seconds(kGpsdRetrySeconds), [this] { connectGpsd(); });
}

void ProfileLocationService::gpsdReceived(std::span<const uint8_t> bytes) {
  // Received chunks need not match lines: one may hold several reports or part of one, so an
  // unfinished line stays in gpsdBuffer_ until its newline arrives.
  for (uint8_t byte : bytes) {
    if (byte == '\n') {
      // The newline that ends an over-long line only ends the dropping; nothing of that line is
      // decoded.
      if (!gpsdDropping_) {
        std::string_view line = base::text::trim(gpsdBuffer_);
        if (std::optional<LocationFix> fix = decodeGpsdReport(line, wallNow())) {
          deliverLocation(*fix);
        }
      }
      gpsdBuffer_.clear();
      gpsdDropping_ = false;
    } else if (!gpsdDropping_) {
      // A line of exactly kMaxGpsdLine bytes is still kept; the next byte before a newline
      // discards what was gathered and the rest of the line, which bounds the memory used.
      if (gpsdBuffer_.size() >= kMaxGpsdLine) {
        gpsdBuffer_.clear();
        gpsdDropping_ = true;
      } else {
        gpsdBuffer_.push_back(static_cast<char>(byte));
      }
    }
  }
}

}  // namespace portico::platform
