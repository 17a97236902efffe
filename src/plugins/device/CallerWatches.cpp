#include "plugins/device/CallerWatches.h"

#include "container/PTPlugin.h"
#include "container/PageCallbackId.h"
#include "platform/webview/WebView.h"

namespace portico::plugins {

CallerWatches::CallerWatches(container::PTPlugin& plugin, std::function<void()> lastEnded)
    : plugin_(plugin), lastEnded_(std::move(lastEnded)) {}

bool CallerWatches::add(std::string_view callbackId) {
  const Caller caller = container::readCallbackId(callbackId).document;
  container::DocumentTie tie;
  if (caller && plugin_.context().documents) {
    tie = plugin_.tieToCaller(callbackId, [this, document = *caller] { endedWith(document); });
    // A document that has ended ran the end at once, with nothing in place yet.
    if (!tie) return false;
  }
  // A watch the caller had already is renewed: its tie goes with the old entry.
  watches_[caller] = Watch{std::string(callbackId), std::move(tie)};
  return true;
}

std::optional<std::string> CallerWatches::remove(std::string_view callbackId) {
  auto found = watches_.find(container::readCallbackId(callbackId).document);
  if (found == watches_.end()) return std::nullopt;
  std::string kept = std::move(found->second.callbackId);
  watches_.erase(found);
  return kept;
}

std::vector<std::string> CallerWatches::callbackIds() const {
  std::vector<std::string> ids;
  ids.reserve(watches_.size());
  for (const auto& [caller, watch] : watches_) ids.push_back(watch.callbackId);
  return ids;
}

void CallerWatches::write(std::string_view script) {
  const bool containerWatches = watches_.count(std::nullopt) != 0;
  const uint64_t shown =
      containerWatches && plugin_.webView() ? plugin_.webView()->pageDocument() : 0;
  // The ids first: a script may lead the page back into the plug-in.
  std::vector<std::string> targets;
  for (const auto& [caller, watch] : watches_) {
    if (caller && *caller == shown) continue;
    targets.push_back(watch.callbackId);
  }
  for (const std::string& target : targets) plugin_.writeJavascriptFor(target, script);
}

void CallerWatches::endedWith(uint64_t document) {
  if (watches_.erase(document) == 0) return;
  if (watches_.empty() && lastEnded_) lastEnded_();
}

}  // namespace portico::plugins
