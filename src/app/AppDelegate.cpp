#include "app/AppDelegate.h"

#include "platform/net/URLError.h"

namespace portico::app {

AppDelegate::AppDelegate(container::PluginRegistry registry)
    : PorticoDelegate(std::move(registry)) {}

container::PluginRegistry AppDelegate::pluginRegistry() {
  container::PluginRegistry registry;
  container::registerContainerPlugins(registry);
  return registry;
}

void AppDelegate::webViewDidFinishLoad() {
  PorticoDelegate::webViewDidFinishLoad();
  firstPageLoadEnded(nullptr);
}

void AppDelegate::didFailLoadWithError(const base::Error& error) {
  PorticoDelegate::didFailLoadWithError(error);
  if (error.domain() == platform::net::kURLErrorDomain &&
      error.code() == platform::net::kURLErrorCancelled) {
    return;
  }
  firstPageLoadEnded(&error);
}

void AppDelegate::firstPageLoadEnded(const base::Error* error) {
  if (!firstPageLoadObserver_) return;
  auto observer = std::move(firstPageLoadObserver_);
  firstPageLoadObserver_ = nullptr;
  observer(error);
}

}  // namespace portico::app
