#include <geocode-glib/geocode-glib.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/device/ReverseGeocoder.h"

namespace portico::platform {
namespace {

// One look-up in flight. It holds the geocoder's cancellable, cancelled when the geocoder goes,
// so the answer is dropped without touching it.
struct Lookup {
  GCancellable* cancellable = nullptr;
  ReverseGeocoder::Done done;
  ~Lookup() { g_object_unref(cancellable); }
};

// The reverse look-up of geocode-glib: a GeocodeReverse on a GeocodeNominatim backend, whose
// answer is the first place Nominatim names.
class NominatimGeocoder final : public ReverseGeocoder {
 public:
  explicit NominatimGeocoder(const std::string& baseURL)
      : backend_(baseURL.empty()
                     ? static_cast<GeocodeNominatim*>(g_object_ref(geocode_nominatim_get_gnome()))
                     : geocode_nominatim_new(baseURL.c_str(), "")),
        cancellable_(g_cancellable_new()) {}
  ~NominatimGeocoder() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(backend_);
  }
  NominatimGeocoder(const NominatimGeocoder&) = delete;
  NominatimGeocoder& operator=(const NominatimGeocoder&) = delete;

  void reverseGeocode(double latitude, double longitude, Done done) override {
    auto* lookup =
        new Lookup{static_cast<GCancellable*>(g_object_ref(cancellable_)), std::move(done)};
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180) {
      // Answered on the loop like every other look-up.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* lookup = static_cast<Lookup*>(data);
            if (!g_cancellable_is_cancelled(lookup->cancellable) && lookup->done) {
              lookup->done(std::nullopt);
            }
            return G_SOURCE_REMOVE;
          },
          lookup, [](gpointer data) { delete static_cast<Lookup*>(data); });
      return;
    }
    GeocodeLocation* location =
        geocode_location_new(latitude, longitude, GEOCODE_LOCATION_ACCURACY_UNKNOWN);
    GeocodeReverse* reverse = geocode_reverse_new_for_location(location);
    g_object_unref(location);
    geocode_reverse_set_backend(reverse, GEOCODE_BACKEND(backend_));
    geocode_reverse_resolve_async(
        reverse, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
          GError* error = nullptr;
          GeocodePlace* place =
              geocode_reverse_resolve_finish(GEOCODE_REVERSE(source), result, &error);
          std::optional<std::string> locality;
          if (place != nullptr) {
            // geocode-glib files a Nominatim city, town or village under the place's town.
            const char* town = geocode_place_get_town(place);
            if (town != nullptr && *town != '\0') locality = town;
            g_object_unref(place);
          } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            base::log(std::string("Geocoder: no place found: ") +
                      (error != nullptr ? error->message : "no answer"));
          }
          if (error != nullptr) g_error_free(error);
          if (!g_cancellable_is_cancelled(lookup->cancellable) && lookup->done) {
            lookup->done(std::move(locality));
          }
        },
        lookup);
    // The look-up holds its own reference until it has answered.
    g_object_unref(reverse);
  }

 private:
  GeocodeNominatim* backend_;
  GCancellable* cancellable_;
};

}  // namespace

std::shared_ptr<ReverseGeocoder> makeNominatimGeocoder(const std::string& baseURL) {
  return std::make_shared<NominatimGeocoder>(baseURL);
}

}  // namespace portico::platform
