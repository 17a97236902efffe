/*
 * Picks a taker for each URL by its scheme alone: an installed application first, then this
 * application's own schemes, then the external opener for http and https. Deliveries to
 * applications are posted to the run loop and dropped there if the router has gone, while the
 * opener is called at once and its failure returned. Incoming URLs wait in a queue until a handler
 * is set. Scheme lists are lower-cased and filtered when stored, so lookups can compare text
 * exactly.
 */
#include "platform/ipc/AppRouter.h"

#include <deque>
#include <map>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
namespace {

bool hasControlCharacters(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, bytes from 0x80 up are negative and would pass the test below
    // 0x20, so UTF-8 text would count as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter: "web+app:x" gives "web+app", while "1a:x" stops at
    // index 0 and "a/b:c" at the slash, both giving an empty result.
    if (!letter && (i == 0 || !other)) return {};
  }
  return base::text::toLower(url.substr(0, colon));
}

struct AppRouter::Impl {
  std::shared_ptr<RunLoop> runLoop;
  std::string bundleIdentifier;
  std::vector<InstalledApp> apps;  // in installation order; the first that declares a scheme wins
  std::vector<std::string> ownSchemes;
  std::unique_ptr<ExternalURLOpener> opener;
  std::shared_ptr<URLHandler> incoming;
  std::deque<std::pair<std::string, std::string>> waiting;  // URLs that arrived before a handler
  // Deliveries hold a weak reference, so none runs after the router is gone.
  WeakFactory<Impl> alive{this};

  // The pointer refers into `apps`, so it holds only until an application is installed or removed.
  // `scheme` must already be lower-cased.
  const InstalledApp* appFor(std::string_view scheme) const {
    for (const InstalledApp& app : apps) {
      for (const std::string& s : app.urlSchemes) {
        if (s == scheme) return &app;
      }
    }
    return nullptr;
  }

  bool isOwn(std::string_view scheme) const {
    for (const std::string& s : ownSchemes) {
      if (s == scheme) return true;
    }
    return false;
  }

  void post(std::function<void()> fn) {
    std::weak_ptr<Impl> weak = alive.weak();
    runLoop->post([weak, fn = std::move(fn)] {
      // `fn` must carry all it needs by value, as it gets no access to the router's state.
      if (!weak.expired()) fn();
    });
  }

  void postIncoming(std::string url, std::string source) {
    std::weak_ptr<Impl> weak = alive.weak();
    runLoop->post([weak, url = std::move(url), source = std::move(source)] {
      std::shared_ptr<Impl> impl = weak.lock();
      if (!impl) return;
      // The handler is looked up at delivery, not when the URL was posted, so a replacement made
      // in between receives it. The pointer can be set while the function in it is empty, hence
      // both tests.
      if (impl->incoming && *impl->incoming) {
        // Hold the handler while it runs: it may replace itself.
        std::shared_ptr<URLHandler> handler = impl->incoming;
        (*handler)(url, source);
      } else {
        impl->waiting.emplace_back(url, source);
      }
    });
  }
};

AppRouter::AppRouter(std::shared_ptr<RunLoop> runLoop, std::string bundleIdentifier)
    : impl_(std::make_unique<Impl>()) {
  impl_->runLoop = std::move(runLoop);
  impl_->bundleIdentifier = std::move(bundleIdentifier);
}

AppRouter::~AppRouter() = default;

void AppRouter::installApp(InstalledApp app) {
  std::vector<std::string> schemes;
  for (const std::string& s : app.urlSchemes) {
    // The added colon lets urlScheme() check a bare name. Comparing sizes then rejects names that
    // hold a colon themselves: "a:b" yields "a", size 1 against 3.
    std::string scheme = urlScheme(s + ":");
    if (!scheme.empty() && scheme.size() == s.size()) schemes.push_back(scheme);
  }
  app.urlSchemes = std::move(schemes);
  // A reinstalled application moves to the end of the list, so it loses its precedence for schemes
  // that others also declare.
  removeApp(app.bundleIdentifier);
  impl_->apps.push_back(std::move(app));
}

void AppRouter::removeApp(std::string_view bundleIdentifier) {
  std::erase_if(impl_->apps,
                [&](const InstalledApp& app) { return app.bundleIdentifier == bundleIdentifier; });
}

std::optional<InstalledApp> AppRouter::installedApp(std::string_view bundleIdentifier) const {
  for (const InstalledApp& app : impl_->apps) {
    if (app.bundleIdentifier == bundleIdentifier) return app;
  }
  return std::nullopt;
}

void AppRouter::setExternalOpener(std::unique_ptr<ExternalURLOpener> opener) {
  impl_->opener = std::move(opener);
}

void AppRouter::setOwnURLSchemes(std::vector<std::string> schemes) {
  impl_->ownSchemes.clear();
  for (const std::string& s : schemes) {
    std::string scheme = urlScheme(s + ":");
    if (!scheme.empty() && scheme.size() == s.size()) impl_->ownSchemes.push_back(scheme);
  }
}

void AppRouter::setIncomingURLHandler(URLHandler handler) {
  impl_->incoming = std::make_shared<URLHandler>(std::move(handler));
  // With an empty handler the queue stays as it is.
  if (!*impl_->incoming) return;
  while (!impl_->waiting.empty()) {
    auto [url, source] = std::move(impl_->waiting.front());
    impl_->waiting.pop_front();
    // Nothing is delivered inside this loop, so it ends once the queue is drained. If the handler
    // is cleared before the loop turn, the URL goes back to `waiting`.
    impl_->postIncoming(std::move(url), std::move(source));
  }
}

bool AppRouter::canOpenURL(std::string_view url) const {
  PORTICO_ASSERT_ON_LOOP(impl_->runLoop);
  std::string scheme = urlScheme(url);
  if (scheme.empty()) return false;
  if (impl_->appFor(scheme) || impl_->isOwn(scheme)) return true;
  return isWebScheme(scheme) && impl_->opener != nullptr;
}

bool AppRouter::openURL(std::string_view url) {
  PORTICO_ASSERT_ON_LOOP(impl_->runLoop);
  std::string scheme = urlScheme(url);
  if (scheme.empty()) return false;
  if (const InstalledApp* app = impl_->appFor(scheme)) {
    if (!app->openURL) return true;  // installed, but ignores what it is sent
    // The handler and the URL text are copied: the application may be removed and the caller's
    // view may end before the delivery runs.
    impl_->post([handler = app->openURL, url = std::string(url), source = impl_->bundleIdentifier] {
      handler(url, source);
    });
    return true;
  }
  if (impl_->isOwn(scheme)) {
    impl_->postIncoming(std::string(url), impl_->bundleIdentifier);
    return true;
  }
  if (isWebScheme(scheme) && impl_->opener) {
    // Checked on this path only, so openURL() can refuse a web address that canOpenURL() accepts.
    if (hasControlCharacters(url)) return false;
    base::Status opened = impl_->opener->openExternal(std::string(url));
    if (!opened.ok()) {
      // The URL itself is not logged: its query may carry tokens.
      base::logf("Cannot open a %s address: %s", scheme.c_str(),
                 opened.error().localizedDescription().c_str());
    }
    return opened.ok();
  }
  return false;
}

void AppRouter::deliverIncomingURL(std::string url, std::string sourceApplication) {
  PORTICO_ASSERT_ON_LOOP(impl_->runLoop);
  impl_->postIncoming(std::move(url), std::move(sourceApplication));
}

}  // namespace portico::platform
