#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PageCallbackId.h"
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

// The caller a container runs a call of the document `document` as, for `plugin` (the document as
// the plug-in's table has it: one that has ended, or a plug-in without a table, gives a caller that
// has ended). Actions a test calls run as it inside a PTPlugin::CallerScope. Main (test) thread
// only.
inline container::Caller callerOf(const container::PTPlugin& plugin, uint64_t document) {
  const std::shared_ptr<container::PageDocuments>& table = plugin.context().documents;
  return container::Caller(document, table ? table->find(document) : nullptr);
}

// The same for a call whose callback id is `callbackId`: the document the id is bound to
// (container::bindCallbackId, as the bridge binds a document's calls), or the container's own for
// an id bound to none.
inline container::Caller callerOfId(const container::PTPlugin& plugin,
                                    std::string_view callbackId) {
  const std::optional<uint64_t> document = container::readCallbackId(callbackId).document;
  return document ? callerOf(plugin, *document) : container::Caller();
}

}  // namespace portico::testing
