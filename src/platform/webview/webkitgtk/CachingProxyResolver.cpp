/*
 * Implements two GProxyResolver types on top of GObject. The first answers loopback hosts itself,
 * then looks in a time-limited map guarded by a mutex, and last asks the wrapped resolver and
 * stores what comes back. The second stores no answers: it asks the settings object on each lookup
 * and passes the question on when the first entry is a PAC script. The factory functions fill in
 * the state after g_object_new, so lookups need objects made by them. Both types complete
 * asynchronous lookups through a GTask and share one finish function.
 */
#include "platform/webview/webkitgtk/CachingProxyResolver.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Result.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URL.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxAnswers = 256;

// The state behind the GObject; made and destroyed with it.
struct Answers {
  GProxyResolver* desktop = nullptr;  // owned reference
  gint64 lifetime = 0;                // microseconds
  std::mutex mutex;                   // guards kept
  struct Kept {
    GStrv proxies = nullptr;  // owned
    gint64 expires = 0;       // g_get_monotonic_time()
  };
  std::unordered_map<std::string, Kept> kept;

  ~Answers() {
    for (auto& [uri, answer] : kept) g_strfreev(answer.proxies);
    g_object_unref(desktop);
  }

  // A copy of the answer kept for `uri`, or null.
  GStrv find(const std::string& uri) {
    std::lock_guard lock(mutex);
    auto found = kept.find(uri);
    if (found == kept.end()) return nullptr;
    // With a lifetime of 0 an answer stored at time 1000 also expires at 1000, so this test drops
    // it at the next lookup and nothing is reused.
    if (found->second.expires <= g_get_monotonic_time()) {
      g_strfreev(found->second.proxies);
      kept.erase(found);
      return nullptr;
    }
    // The copy is made under the lock, because another thread may free the kept array as soon as
    // the lock is released. The caller frees the copy with g_strfreev.
    return g_strdupv(found->second.proxies);
  }

  // Stores a copy, so `proxies` stays the caller's. A URI already in the map skips the eviction,
  // since replacing its answer does not make the map grow.
  void keep(const std::string& uri, const GStrv proxies) {
    std::lock_guard lock(mutex);
    gint64 now = g_get_monotonic_time();
    if (kept.size() >= kMaxAnswers && kept.find(uri) == kept.end()) {
      std::erase_if(kept, [now](auto& entry) {
        if (entry.second.expires > now) return false;
        g_strfreev(entry.second.proxies);
        return true;
      });
      // All still fresh: the oldest questions are asked again, like the new ones.
      if (kept.size() >= kMaxAnswers) {
        // The map holds raw pointers, so clearing it without this loop would leak the arrays.
        for (auto& [key, answer] : kept) g_strfreev(answer.proxies);
        kept.clear();
      }
    }
    // A new URI gets an entry with null proxies here, which g_strfreev accepts; for a known one
    // the former array is freed before it is replaced.
    Kept& answer = kept[uri];
    g_strfreev(answer.proxies);
    answer.proxies = g_strdupv(proxies);
    answer.expires = now + lifetime;
  }
};

// Whether `uri` ("<scheme>://<host>:<port>", as GIO asks) names the machine's loopback.
bool namesLoopback(const char* uri) {
  char* host = nullptr;
  if (!g_uri_split_network(uri, G_URI_FLAGS_NONE, nullptr, &host, nullptr, nullptr)) return false;
  bool loopback = net::isLoopbackHost(host);
  g_free(host);
  return loopback;
}

// Returns a heap copy because callers free the answer with g_strfreev. The cast only fits
// g_strdupv's signature; it does not write to its argument.
GStrv direct() {
  const char* const only[] = {"direct://", nullptr};
  return g_strdupv(const_cast<char**>(only));
}

}  // namespace

}  // namespace portico::platform

extern "C" {

// GObject allocates instances as zeroed memory and runs no C++ constructors, so the mutex and map
// live behind a pointer. `parent` must stay first for the casts to hold.
struct PorticoCachingProxyResolver {
  GObject parent;
  portico::platform::Answers* answers;
};

struct PorticoCachingProxyResolverClass {
  GObjectClass parent;
};

static void portico_caching_proxy_resolver_interface_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PorticoCachingProxyResolver, portico_caching_proxy_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER,
                                              portico_caching_proxy_resolver_interface_init))

static void portico_caching_proxy_resolver_init(PorticoCachingProxyResolver*) {}

// Runs after the last reference is gone. A pending GTask holds a reference to its resolver, so the
// answers outlive asynchronous lookups.
static void portico_caching_proxy_resolver_finalize(GObject* object) {
  delete reinterpret_cast<PorticoCachingProxyResolver*>(object)->answers;
  G_OBJECT_CLASS(portico_caching_proxy_resolver_parent_class)->finalize(object);
}

static void portico_caching_proxy_resolver_class_init(PorticoCachingProxyResolverClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = portico_caching_proxy_resolver_finalize;
}

}  // extern "C"

namespace portico::platform {
namespace {

Answers& answersOf(GProxyResolver* resolver) {
  return *reinterpret_cast<PorticoCachingProxyResolver*>(resolver)->answers;
}

gboolean isSupported(GProxyResolver*) { return TRUE; }

// A failed lookup (null) is not kept, so the next question for that URI goes to `desktop` again.
// The lock is not held while `desktop` works, so a slow answer does not block other threads' cache
// hits.
gchar** lookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
               GError** error) {
  if (namesLoopback(uri)) return direct();
  Answers& answers = answersOf(resolver);
  if (GStrv kept = answers.find(uri)) return kept;
  gchar** proxies = g_proxy_resolver_lookup(answers.desktop, uri, cancellable, error);
  if (proxies != nullptr) answers.keep(uri, proxies);
  return proxies;
}

void lookupAsync(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  GStrv answer = namesLoopback(uri) ? direct() : answersOf(resolver).find(uri);
  if (answer != nullptr) {
    // The task takes over the array and frees it if nobody collects it. GTask defers the callback
    // to the main context here, so it does not run inside this call.
    g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_strfreev));
    g_object_unref(task);
    return;
  }
  // The caller's string may be gone when the answer arrives, so the task carries its own copy to
  // serve as the map key.
  g_task_set_task_data(task, g_strdup(uri), g_free);
  // The task reference made above travels as the callback's data and is released at the end of the
  // lambda.
  g_proxy_resolver_lookup_async(
      answersOf(resolver).desktop, uri, cancellable,
      [](GObject* desktop, GAsyncResult* result, gpointer data) {
        GTask* task = static_cast<GTask*>(data);
        GError* error = nullptr;
        gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(desktop), result, &error);
        if (proxies == nullptr) {
          g_task_return_error(task, error);
        } else {
          // Must come before the return below, which gives the array away; keep() takes its own
          // copy.
          answersOf(G_PROXY_RESOLVER(g_task_get_source_object(task)))
              .keep(static_cast<const char*>(g_task_get_task_data(task)), proxies);
          g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
        }
        g_object_unref(task);
      },
      task);
}

// Hands the array over to the caller, or returns null and sets `error`. It works for both
// resolvers because both complete with a GTask.
gchar** lookupFinish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

GProxyResolver* newCachingProxyResolver(GProxyResolver* desktop, unsigned seconds) {
  auto* resolver = static_cast<PorticoCachingProxyResolver*>(
      g_object_new(portico_caching_proxy_resolver_get_type(), nullptr));
  resolver->answers = new Answers;
  resolver->answers->desktop = G_PROXY_RESOLVER(g_object_ref(desktop));
  // The cast comes first so the product is computed in 64 bits: 5000 seconds is 5,000,000,000
  // microseconds, which would wrap in a 32-bit unsigned.
  resolver->answers->lifetime = static_cast<gint64>(seconds) * G_USEC_PER_SEC;
  return G_PROXY_RESOLVER(resolver);
}

}  // namespace portico::platform

static void portico_caching_proxy_resolver_interface_init(GProxyResolverInterface* iface) {
  iface->is_supported = portico::platform::isSupported;
  iface->lookup = portico::platform::lookup;
  iface->lookup_async = portico::platform::lookupAsync;
  iface->lookup_finish = portico::platform::lookupFinish;
}

extern "C" {

// `settings` points to a heap-allocated shared_ptr for the same reason: zeroed memory is no
// constructed C++ object, while a null pointer can be deleted.
struct PorticoSettingsProxyResolver {
  GObject parent;
  std::shared_ptr<portico::platform::net::ProxySettings>* settings;
  GProxyResolver* pacRunner;  // null: GLib's default resolver
};

struct PorticoSettingsProxyResolverClass {
  GObjectClass parent;
};

static void portico_settings_proxy_resolver_interface_init(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PorticoSettingsProxyResolver, portico_settings_proxy_resolver,
                        G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER,
                                              portico_settings_proxy_resolver_interface_init))

static void portico_settings_proxy_resolver_init(PorticoSettingsProxyResolver*) {}

static void portico_settings_proxy_resolver_finalize(GObject* object) {
  auto* resolver = reinterpret_cast<PorticoSettingsProxyResolver*>(object);
  delete resolver->settings;
  g_clear_object(&resolver->pacRunner);
  G_OBJECT_CLASS(portico_settings_proxy_resolver_parent_class)->finalize(object);
}

static void portico_settings_proxy_resolver_class_init(PorticoSettingsProxyResolverClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = portico_settings_proxy_resolver_finalize;
}

}  // extern "C"

namespace portico::platform {
namespace {

PorticoSettingsProxyResolver* settingsResolverOf(GProxyResolver* resolver) {
  return reinterpret_cast<PorticoSettingsProxyResolver*>(resolver);
}

// Called from C code, which exceptions must not cross: standard ones become a GError, and noexcept
// ends the program on others. Its own null returns set `error`, which the asynchronous version
// relies on.
gchar** settingsLookup(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                       GError** error) noexcept {
  PorticoSettingsProxyResolver* self = settingsResolverOf(resolver);
  std::optional<net::URL> url;
  try {
    url = net::URL::parse(uri);
    if (url) {
      // No lock is taken here, so several worker threads may enter proxiesForURL at once.
      base::Result<std::vector<net::ProxyEntry>> proxies = (*self->settings)->proxiesForURL(*url);
      if (!proxies.ok()) {
        // The literal variant takes the text as it is, so a percent sign in it is not read as a
        // format.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PROXY_FAILED,
                            proxies.error().localizedDescription().c_str());
        return nullptr;
      }
      // Only the first entry decides. A list of script then proxy goes wholly to the runner, while
      // proxy then script skips the script and answers with the proxy alone.
      if (!proxies->empty() &&
          proxies->front().type == net::ProxyEntry::Type::kAutoConfigurationURL) {
        // Both candidates are borrowed, so neither is released here.
        GProxyResolver* runner =
            self->pacRunner != nullptr ? self->pacRunner : g_proxy_resolver_get_default();
        return g_proxy_resolver_lookup(runner, uri, cancellable, error);
      }
      std::vector<std::string> uris;
      for (const net::ProxyEntry& entry : *proxies) {
        if (entry.type != net::ProxyEntry::Type::kAutoConfigurationURL) {
          uris.push_back(net::proxyURI(entry));
        }
      }
      // Reached only when the settings gave an empty list, since a non-empty one has a proxy at
      // its front by now.
      if (uris.empty()) uris.push_back("direct://");
      // The extra zeroed slot is the terminator g_strfreev needs: two URIs take three slots. The
      // order of the entries is preserved.
      gchar** answer = g_new0(gchar*, uris.size() + 1);
      for (size_t i = 0; i < uris.size(); ++i) answer[i] = g_strdup(uris[i].c_str());
      return answer;
    }
  } catch (const std::exception& e) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PROXY_FAILED, e.what());
    return nullptr;
  }
  // GIO asks with "<scheme>://<host>:<port>"; anything else goes as nothing says otherwise.
  return direct();
}

void settingsLookupAsync(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_task_set_task_data(task, g_strdup(uri), g_free);
  // The lookup may block, so it runs off the caller's thread. The lambda captures nothing, as it
  // must convert to a C function pointer; its inputs come through the task.
  g_task_run_in_thread(task, [](GTask* task, gpointer source, gpointer taskData,
                                GCancellable* cancellable) noexcept {
    GError* error = nullptr;
    gchar** proxies = settingsLookup(G_PROXY_RESOLVER(source), static_cast<const gchar*>(taskData),
                                     cancellable, &error);
    if (proxies == nullptr) {
      g_task_return_error(task, error);
    } else {
      g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
    }
  });
  // g_task_run_in_thread holds its own reference, so this one can go at once, before the worker
  // has finished.
  g_object_unref(task);
}

}  // namespace

// `settings` must not be null, because lookups dereference it unchecked.
GProxyResolver* newSettingsProxyResolver(std::shared_ptr<net::ProxySettings> settings,
                                         GProxyResolver* pacRunner) {
  auto* resolver = static_cast<PorticoSettingsProxyResolver*>(
      g_object_new(portico_settings_proxy_resolver_get_type(), nullptr));
  resolver->settings = new std::shared_ptr<net::ProxySettings>(std::move(settings));
  resolver->pacRunner = pacRunner != nullptr ? G_PROXY_RESOLVER(g_object_ref(pacRunner)) : nullptr;
  return G_PROXY_RESOLVER(resolver);
}

}  // namespace portico::platform

static void portico_settings_proxy_resolver_interface_init(GProxyResolverInterface* iface) {
  iface->is_supported = portico::platform::isSupported;
  iface->lookup = portico::platform::settingsLookup;
  iface->lookup_async = portico::platform::settingsLookupAsync;
  iface->lookup_finish = portico::platform::lookupFinish;
}
