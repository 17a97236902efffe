#include "platform/webview/webkitgtk/WebKitCookieStore.h"

#include <webkit2/webkit2.h>

#include <cmath>
#include <exception>
#include <string>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/Log.h"
#include "platform/storage/SqliteDatabase.h"
#include "platform/storage/DurableFolder.h"

namespace portico::platform {
namespace {

SoupCookie* toSoup(const net::HTTPCookie& cookie) {
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(),
                                     cookie.domain.c_str(), cookie.path.c_str(), -1);
  if (cookie.expiresDate) {
    GDateTime* expires = g_date_time_new_from_unix_utc(
        static_cast<gint64>(std::floor(cookie.expiresDate->secondsSince1970)));
    if (expires != nullptr) {
      soup_cookie_set_expires(soup, expires);
      g_date_time_unref(expires);
    }
  }
  soup_cookie_set_secure(soup, cookie.isSecure ? TRUE : FALSE);
  soup_cookie_set_http_only(soup, cookie.isHTTPOnly ? TRUE : FALSE);
  return soup;
}

net::HTTPCookie fromSoup(SoupCookie* soup) {
  net::HTTPCookie cookie;
  auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  cookie.name = text(soup_cookie_get_name(soup));
  cookie.value = text(soup_cookie_get_value(soup));
  cookie.domain = text(soup_cookie_get_domain(soup));
  const char* path = soup_cookie_get_path(soup);
  cookie.path = path != nullptr && *path != '\0' ? path : "/";
  if (GDateTime* expires = soup_cookie_get_expires(soup)) {
    cookie.expiresDate = base::Date{static_cast<double>(g_date_time_to_unix(expires))};
  }
  cookie.isSecure = soup_cookie_get_secure(soup) != FALSE;
  cookie.isHTTPOnly = soup_cookie_get_http_only(soup) != FALSE;
  return cookie;
}

// Keeps WebKit's data manager alive while calls to its cookie manager run: a running call holds
// the cookie manager, which must not outlive the data manager it belongs to. The reference is
// dropped by a low-priority idle call, once the calls' own tasks have gone.
class Keeper {
 public:
  explicit Keeper(WebKitWebsiteDataManager* manager)
      : manager_(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager))) {}
  ~Keeper() {
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer manager) noexcept -> gboolean {
          g_object_unref(manager);
          return G_SOURCE_REMOVE;
        },
        manager_, nullptr);
  }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  WebKitWebsiteDataManager* manager_;
};

// Logs a failed add or delete; the next fetch shows the store as it is. `data` is a keeper.
template <gboolean (*Finish)(WebKitCookieManager*, GAsyncResult*, GError**)>
void logFailure(GObject* object, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::shared_ptr<Keeper>> keeper(static_cast<std::shared_ptr<Keeper>*>(data));
  GError* error = nullptr;
  Finish(WEBKIT_COOKIE_MANAGER(object), result, &error);
  if (error == nullptr) return;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    base::log(std::string("Cookies: WebKit refused a change: ") + error->message);
  }
  g_error_free(error);
}

}  // namespace

// What WebKit's callbacks reach: held weakly by them, so nothing is called once the store is gone.
struct WebKitCookieStore::State {
  std::shared_ptr<Keeper> keeper;
  WebKitCookieManager* manager = nullptr;
  GCancellable* cancellable = nullptr;
  std::function<void()> changed;
  gulong changedHandler = 0;

  // The "changed" signal. Reported at once, also inside a wait for WebKit: the mirror only asks
  // WebKit for the cookies, and the sooner the process's store has them the sooner native loads
  // send them.
  static void onChanged(WebKitCookieManager*, gpointer data) noexcept {
    auto* state = static_cast<State*>(data);
    try {
      if (state->changed) state->changed();
    } catch (const std::exception& e) {
      base::log(std::string("Cookies: a change of the pages' cookies was lost: ") + e.what());
    }
  }
};

namespace {

struct Fetch {
  std::shared_ptr<Keeper> keeper;
  std::weak_ptr<void> state;  // the store's state: expired once the store is gone
  net::MirroredCookieStore::FetchDone done;
};

}  // namespace

WebKitCookieStore::WebKitCookieStore(WebKitWebsiteDataManager* dataManager,
                                     const std::filesystem::path& file)
    : state_(std::make_shared<State>()) {
  state_->keeper = std::make_shared<Keeper>(dataManager);
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(dataManager);
  state_->manager = WEBKIT_COOKIE_MANAGER(g_object_ref(manager));
  state_->cancellable = g_cancellable_new();
  keepPersistentCookies(manager, file);
  // Disconnected in the destructor, before the state goes.
  state_->changedHandler =
      g_signal_connect(manager, "changed", G_CALLBACK(&State::onChanged), state_.get());
}

void WebKitCookieStore::keepPersistentCookies(WebKitCookieManager* manager,
                                              const std::filesystem::path& file) {
  if (file.empty()) return;
  // WebKit then keeps the cookies in memory only, and says so itself.
  if (!makeFoldersDurably(file.parent_path(), 0777)) {
    base::log("Cookies: cannot make " + file.parent_path().string() + ": " +
              std::generic_category().message(errno));
  }
  // WebKit would keep the cookies in memory only, silently, beside a jar it cannot open: a
  // damaged one is set aside (logged) first, so that WebKit starts a new one.
  (void)setAsideDamagedSqliteStore(file);
  webkit_cookie_manager_set_persistent_storage(manager, file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

namespace {

using WeakMirror = std::weak_ptr<net::CookieMirror>;

void freeMirror(gpointer data, GClosure*) noexcept { delete static_cast<WeakMirror*>(data); }

void noticeResponse(gpointer data) noexcept {
  if (std::shared_ptr<net::CookieMirror> mirror = static_cast<WeakMirror*>(data)->lock()) {
    mirror->storeMayHaveChanged();
  }
}

void onResponse(WebKitWebResource*, GParamSpec*, gpointer data) noexcept { noticeResponse(data); }

// A redirect's response may set cookies too; the request that follows it is reported first.
void onSentRequest(WebKitWebResource*, WebKitURIRequest*, WebKitURIResponse* redirected,
                   gpointer data) noexcept {
  if (redirected != nullptr) noticeResponse(data);
}

void onResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                           gpointer data) noexcept {
  const WeakMirror& mirror = *static_cast<WeakMirror*>(data);
  // Each handler holds its own reference, dropped with the resource.
  g_signal_connect_data(resource, "notify::response", G_CALLBACK(&onResponse),
                        new WeakMirror(mirror), &freeMirror, GConnectFlags{});
  g_signal_connect_data(resource, "sent-request", G_CALLBACK(&onSentRequest),
                        new WeakMirror(mirror), &freeMirror, GConnectFlags{});
}

}  // namespace

void WebKitCookieStore::watchPageResponses(WebKitWebView* view,
                                           std::weak_ptr<net::CookieMirror> mirror) {
  g_signal_connect_data(view, "resource-load-started", G_CALLBACK(&onResourceLoadStarted),
                        new WeakMirror(std::move(mirror)), &freeMirror, GConnectFlags{});
}

WebKitCookieStore::~WebKitCookieStore() {
  g_signal_handler_disconnect(state_->manager, state_->changedHandler);
  // Callbacks of calls still running find the state gone and do nothing.
  g_cancellable_cancel(state_->cancellable);
  g_object_unref(state_->cancellable);
  // Before the keeper (in the state) lets the data manager go.
  g_object_unref(state_->manager);
}

void WebKitCookieStore::addCookie(const net::HTTPCookie& cookie) {
  SoupCookie* soup = toSoup(cookie);
  webkit_cookie_manager_add_cookie(state_->manager, soup, state_->cancellable,
                                   &logFailure<webkit_cookie_manager_add_cookie_finish>,
                                   new std::shared_ptr<Keeper>(state_->keeper));
  soup_cookie_free(soup);
}

void WebKitCookieStore::deleteCookie(const net::HTTPCookie& cookie) {
  SoupCookie* soup = toSoup(cookie);
  webkit_cookie_manager_delete_cookie(state_->manager, soup, state_->cancellable,
                                      &logFailure<webkit_cookie_manager_delete_cookie_finish>,
                                      new std::shared_ptr<Keeper>(state_->keeper));
  soup_cookie_free(soup);
}

void WebKitCookieStore::setAcceptPolicy(net::HTTPCookieAcceptPolicy policy) {
  WebKitCookieAcceptPolicy webKitPolicy = WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS;
  switch (policy) {
    case net::HTTPCookieAcceptPolicy::kAlways:
      webKitPolicy = WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS;
      break;
    case net::HTTPCookieAcceptPolicy::kNever:
      webKitPolicy = WEBKIT_COOKIE_POLICY_ACCEPT_NEVER;
      break;
    case net::HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain:
      webKitPolicy = WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY;
      break;
  }
  webkit_cookie_manager_set_accept_policy(state_->manager, webKitPolicy);
}

void WebKitCookieStore::fetchAllCookies(FetchDone done) {
  auto* fetch = new Fetch{state_->keeper, state_, std::move(done)};
  webkit_cookie_manager_get_all_cookies(
      state_->manager, state_->cancellable,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(object),
                                                                   result, &error);
        if (error != nullptr) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!cancelled) {
            base::log(std::string("Cookies: cannot read the pages' cookies: ") + error->message);
          }
          g_error_free(error);
          // A cancelled fetch belongs to a store that is gone.
          if (cancelled || fetch->state.expired()) return;
          try {
            fetch->done(std::nullopt);
          } catch (const std::exception& e) {
            base::log(std::string("Cookies: a failed fetch was lost: ") + e.what());
          }
          return;
        }
        try {
          std::vector<net::HTTPCookie> cookies;
          for (GList* item = list; item != nullptr; item = item->next) {
            cookies.push_back(fromSoup(static_cast<SoupCookie*>(item->data)));
          }
          // Handed over at once, like the change reports.
          if (!fetch->state.expired()) fetch->done(std::move(cookies));
        } catch (const std::exception& e) {
          base::log(std::string("Cookies: the pages' cookies were lost: ") + e.what());
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      },
      fetch);
}

void WebKitCookieStore::setChangeHandler(std::function<void()> changed) {
  state_->changed = std::move(changed);
}

}  // namespace portico::platform
