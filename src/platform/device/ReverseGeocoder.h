#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace portico::platform {

// Names the place at a position (reverse geocoding). Main thread only.
class ReverseGeocoder {
 public:
  virtual ~ReverseGeocoder() = default;

  // What a look-up gives: the locality (town or city) of the first place found at the position;
  // nothing when the answer holds no place, the place lies in no town or city, or the look-up
  // failed (logged).
  using Done = std::function<void(std::optional<std::string> locality)>;
  // Looks up the place at `latitude`, `longitude` (degrees). `done` runs once, on the main loop
  // and never inside the call; never after the geocoder is destroyed.
  virtual void reverseGeocode(double latitude, double longitude, Done done) = 0;
};

// The environment variable naming the base URL of the Nominatim service a geocoder asks, in
// place of the one the settings give; kGeocoderOff there (or in the settings) asks none.
inline constexpr const char* kGeocoderURLVariable = "PORTICO_GEOCODER_URL";
inline constexpr const char* kGeocoderOff = "off";

// A geocoder asking the Nominatim service at `baseURL` (its reverse look-up, "<baseURL>/reverse")
// over HTTP, or geocode-glib's default Nominatim service when `baseURL` is empty; none when
// `baseURL` is kGeocoderOff. Positions go out rounded to two decimals, and no answer is kept.
// Main thread only.
std::shared_ptr<ReverseGeocoder> makeNominatimGeocoder(const std::string& baseURL);

}  // namespace portico::platform
