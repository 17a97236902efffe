#pragma once

#include <functional>

#include "base/Error.h"
#include "container/PluginRegistry.h"
#include "container/PorticoDelegate.h"

namespace portico::app {

// The application's delegate: the container with what is particular to this application. Its
// launch is the container's. Made with std::make_shared; lives for the whole process. Main
// thread only.
class AppDelegate : public container::PorticoDelegate {
 public:
  // An application whose pages can call the plug-in classes of `registry`.
  explicit AppDelegate(container::PluginRegistry registry);

  // The plug-in classes the application offers its pages.
  static container::PluginRegistry pluginRegistry();

  // Called once, when the first page load has ended: with null when it finished, with the error
  // when it failed (a cancelled load does not end it: the page that replaced it does).
  void setFirstPageLoadObserver(std::function<void(const base::Error* error)> observer) {
    firstPageLoadObserver_ = std::move(observer);
  }

  void webViewDidFinishLoad() override;
  void didFailLoadWithError(const base::Error& error) override;

 private:
  void firstPageLoadEnded(const base::Error* error);

  std::function<void(const base::Error*)> firstPageLoadObserver_;
};

}  // namespace portico::app
