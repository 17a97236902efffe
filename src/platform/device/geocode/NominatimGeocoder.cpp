#include <geocode-glib/geocode-glib.h>
#include <libsoup/soup.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/device/ReverseGeocoder.h"

// geocode-glib's Nominatim client whose requests bypass the library's cache: the library keeps
// every answer, with the position asked about, in the user's cache folder (outside the
// application's home, where nothing clears it). The requests go out here instead, with a bound on
// their time and on the answer's size. Main thread only (the session belongs to the thread that
// made it).
struct PorticoNominatim {
  GeocodeNominatim parent;
  SoupSession* session;
};
struct PorticoNominatimClass {
  GeocodeNominatimClass parent_class;
};
G_DEFINE_TYPE(PorticoNominatim, portico_nominatim, GEOCODE_TYPE_NOMINATIM)

namespace {

// The most an answer may hold (a reverse answer is well under a kilobyte), and how long a request
// may take in all.
constexpr gsize kMaxNominatimAnswerBytes = 64 * 1024;
constexpr guint kNominatimRequestSeconds = 30;

// One request in flight, owned by its task.
struct NominatimRequest {
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;  // cancelled by the caller's or by the time limit
  GCancellable* callers = nullptr;
  gulong callersHandler = 0;
  guint timer = 0;
  char* answer = nullptr;  // kMaxNominatimAnswerBytes + 1, to see an answer that is too long
  ~NominatimRequest() {
    if (timer != 0) g_source_remove(timer);
    if (callers != nullptr) {
      g_cancellable_disconnect(callers, callersHandler);
      g_object_unref(callers);
    }
    g_object_unref(cancellable);
    if (message != nullptr) g_object_unref(message);
    g_free(answer);
  }
};

// Ends `task` with `error`; a request cancelled by its time limit rather than by its caller says
// so.
void nominatimFailed(GTask* task, GError* error) {
  auto* request = static_cast<NominatimRequest*>(g_task_get_task_data(task));
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && request->timer == 0 &&
      (request->callers == nullptr || !g_cancellable_is_cancelled(request->callers))) {
    g_error_free(error);
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the geocoder did not answer in %u s",
                        kNominatimRequestSeconds);
  }
  g_task_return_error(task, error);
}

void nominatimAnswerRead(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  auto* request = static_cast<NominatimRequest*>(g_task_get_task_data(task));
  gsize read = 0;
  GError* error = nullptr;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &read, &error)) {
    nominatimFailed(task, error);
  } else if (read > kMaxNominatimAnswerBytes) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                            "the geocoder's answer is larger than %zu bytes",
                            kMaxNominatimAnswerBytes);
  } else {
    g_task_return_pointer(task, g_strndup(request->answer, read), g_free);
  }
  g_input_stream_close_async(G_INPUT_STREAM(source), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(task);
}

void nominatimRequestSent(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  auto* request = static_cast<NominatimRequest*>(g_task_get_task_data(task));
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (body == nullptr) {
    nominatimFailed(task, error);
    g_object_unref(task);
    return;
  }
  const guint status = soup_message_get_status(request->message);
  if (status != SOUP_STATUS_OK) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the geocoder answered HTTP %u",
                            status);
    g_object_unref(body);
    g_object_unref(task);
    return;
  }
  request->answer = static_cast<char*>(g_malloc(kMaxNominatimAnswerBytes + 1));
  g_input_stream_read_all_async(body, request->answer, kMaxNominatimAnswerBytes + 1,
                                G_PRIORITY_DEFAULT, request->cancellable, nominatimAnswerRead,
                                task);
  g_object_unref(body);
}

}  // namespace

static void portico_nominatim_query_async(GeocodeNominatim* backend, const gchar* uri,
                                          GCancellable* cancellable, GAsyncReadyCallback callback,
                                          gpointer data) {
  auto* self = reinterpret_cast<PorticoNominatim*>(backend);
  GTask* task = g_task_new(backend, cancellable, callback, data);
  auto* request = new NominatimRequest();
  request->cancellable = g_cancellable_new();
  g_task_set_task_data(task, request,
                       [](gpointer held) { delete static_cast<NominatimRequest*>(held); });
  request->message = soup_message_new(SOUP_METHOD_GET, uri);
  if (request->message == nullptr) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "the geocoder's address is not a URL");
    g_object_unref(task);
    return;
  }
  if (cancellable != nullptr) {
    request->callers = static_cast<GCancellable*>(g_object_ref(cancellable));
    request->callersHandler = g_cancellable_connect(
        cancellable,
        G_CALLBACK(+[](GCancellable*, gpointer own) { g_cancellable_cancel(G_CANCELLABLE(own)); }),
        request->cancellable, nullptr);
  }
  request->timer = g_timeout_add_seconds(
      kNominatimRequestSeconds,
      [](gpointer held) -> gboolean {
        auto* timed = static_cast<NominatimRequest*>(held);
        timed->timer = 0;
        g_cancellable_cancel(timed->cancellable);
        return G_SOURCE_REMOVE;
      },
      request);
  if (self->session == nullptr) {
    self->session = soup_session_new_with_options("timeout", kNominatimRequestSeconds, "user-agent",
                                                  "Portico (geocode-glib)", nullptr);
  }
  soup_session_send_async(self->session, request->message, G_PRIORITY_DEFAULT, request->cancellable,
                          nominatimRequestSent, task);
}

static gchar* portico_nominatim_query_finish(GeocodeNominatim*, GAsyncResult* result,
                                             GError** error) {
  return static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Nothing here asks synchronously; a synchronous request must not reach the cache either.
static gchar* portico_nominatim_query(GeocodeNominatim*, const gchar*, GCancellable*,
                                      GError** error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "the geocoder answers asynchronously");
  return nullptr;
}

static void portico_nominatim_dispose(GObject* object) {
  g_clear_object(&reinterpret_cast<PorticoNominatim*>(object)->session);
  G_OBJECT_CLASS(portico_nominatim_parent_class)->dispose(object);
}

static void portico_nominatim_class_init(PorticoNominatimClass* klass) {
  GEOCODE_NOMINATIM_CLASS(klass)->query_async = portico_nominatim_query_async;
  GEOCODE_NOMINATIM_CLASS(klass)->query_finish = portico_nominatim_query_finish;
  GEOCODE_NOMINATIM_CLASS(klass)->query = portico_nominatim_query;
  G_OBJECT_CLASS(klass)->dispose = portico_nominatim_dispose;
}

static void portico_nominatim_init(PorticoNominatim* self) { self->session = nullptr; }

namespace portico::platform {
namespace {

// A Nominatim client at `baseURL`, or at geocode-glib's default service (its address and
// maintainer's address) when it is empty.
GeocodeNominatim* nominatimAt(const std::string& baseURL) {
  gchar* url = nullptr;
  gchar* maintainer = nullptr;
  if (baseURL.empty()) {
    g_object_get(geocode_nominatim_get_gnome(), "base-url", &url, "maintainer-email-address",
                 &maintainer, nullptr);
  }
  auto* backend = static_cast<GeocodeNominatim*>(
      g_object_new(portico_nominatim_get_type(), "base-url", url != nullptr ? url : baseURL.c_str(),
                   "maintainer-email-address", maintainer != nullptr ? maintainer : "", nullptr));
  g_free(url);
  g_free(maintainer);
  return backend;
}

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
      : backend_(nominatimAt(baseURL)), cancellable_(g_cancellable_new()) {}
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
    // Only the town is wanted: the position goes out rounded to about a kilometre (two decimals
    // of a degree), not as precise as the device knows it.
    GeocodeLocation* location =
        geocode_location_new(std::round(latitude * 100) / 100, std::round(longitude * 100) / 100,
                             GEOCODE_LOCATION_ACCURACY_UNKNOWN);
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
  if (baseURL == kGeocoderOff) return nullptr;
  return std::make_shared<NominatimGeocoder>(baseURL);
}

}  // namespace portico::platform
