#pragma once

#include <memory>

#include "base/Value.h"
#include "container/PageDocuments.h"
#include "container/PluginContext.h"
#include "platform/Platform.h"
#include "platform/webview/WebView.h"
#include "platform/webview/fake/FakeWebView.h"

namespace portico::testing {

// The documents of `view` as a container keeps them: a table holding the documents the view shows
// now and fed by its reports from now on (the delegate's document calls are taken over, its other
// members kept; a delegate the test sets afterwards ends the feed). Main (test) thread only.
inline std::shared_ptr<container::PageDocuments> trackDocuments(platform::FakeWebView& view) {
  auto documents = std::make_shared<container::PageDocuments>();
  for (const platform::WebDocument& shown : view.documents()) {
    documents->documentDidCommit({shown.id, shown.parent, shown.origin, shown.url});
  }
  platform::WebViewDelegate delegate = view.delegate();
  std::weak_ptr<container::PageDocuments> weak = documents;
  delegate.documentDidCommit =
      [weak, before = delegate.documentDidCommit](const platform::WebDocument& document) {
        if (before) before(document);
        if (auto table = weak.lock()) {
          table->documentDidCommit({document.id, document.parent, document.origin, document.url});
        }
      };
  delegate.documentDidEnd = [weak, before = delegate.documentDidEnd](uint64_t document,
                                                                     platform::DocumentEnd how) {
    if (before) before(document, how);
    if (auto table = weak.lock()) table->documentDidEnd(document);
  };
  view.setDelegate(std::move(delegate));
  return documents;
}

// A plug-in context for a plug-in made by a test rather than by a container: `webView` and
// `settings`, the platform services installed by the test's PlatformFixture, no container and no
// SDK facades (a test sets the slots it needs). With a fake web view, the context's documents
// follow the view's (trackDocuments), so that the work a plug-in ties to a calling document ends
// with it. Main (test) thread only.
inline container::PluginContext testPluginContext(std::shared_ptr<platform::WebView> webView,
                                                  base::DictionaryRef settings = nullptr) {
  container::PluginContext context;
  if (auto* fake = dynamic_cast<platform::FakeWebView*>(webView.get())) {
    context.documents = trackDocuments(*fake);
  }
  context.webView = std::move(webView);
  context.settings = std::move(settings);
  context.platform = platform::current();
  return context;
}

}  // namespace portico::testing
