#pragma once

#include <memory>

#include "base/Value.h"
#include "container/PluginContext.h"
#include "platform/Platform.h"

namespace portico::testing {

// A plug-in context for a plug-in made by a test rather than by a container: `webView` and
// `settings`, the platform services installed by the test's PlatformFixture, no container and no
// SDK facades (a test sets the slots it needs). Main (test) thread only.
inline container::PluginContext testPluginContext(std::shared_ptr<platform::WebView> webView,
                                                  base::DictionaryRef settings = nullptr) {
  container::PluginContext context;
  context.webView = std::move(webView);
  context.settings = std::move(settings);
  context.platform = platform::current();
  return context;
}

}  // namespace portico::testing
