#include "plugins/device/CallerWatches.h"

#include "container/PTPlugin.h"

namespace portico::plugins {

CallerWatches::CallerWatches(container::PTPlugin& plugin, std::function<void()> lastEnded)
    : plugin_(plugin), lastEnded_(std::move(lastEnded)) {}

bool CallerWatches::add(const container::Caller& caller, std::string_view callbackId) {
  container::DocumentTie tie;
  if (!caller.isContainer()) {
    tie =
        plugin_.tieToCaller(caller, [this, document = caller.document()] { endedWith(document); });
    // A document that has ended ran the end at once, with nothing in place yet.
    if (!tie) return false;
  }
  // A watch the caller had already is renewed: its tie goes with the old entry.
  watches_[caller.document()] = Watch{caller, std::string(callbackId), std::move(tie)};
  return true;
}

std::optional<std::string> CallerWatches::remove(const container::Caller& caller) {
  auto found = watches_.find(caller.document());
  if (found == watches_.end()) return std::nullopt;
  std::string kept = std::move(found->second.callbackId);
  watches_.erase(found);
  return kept;
}

std::vector<std::string> CallerWatches::callbackIds() const {
  std::vector<std::string> ids;
  ids.reserve(watches_.size());
  for (const auto& [document, watch] : watches_) ids.push_back(watch.callbackId);
  return ids;
}

void CallerWatches::write(std::string_view script) {
  // The container's own watch writes to the page's document in the table.
  uint64_t shown = 0;
  if (watches_.count(0) != 0 && plugin_.context().documents) {
    if (std::shared_ptr<container::PageDocument> page = plugin_.context().documents->page()) {
      shown = page->id();
    }
  }
  // The callers first: a script may lead the page back into the plug-in.
  std::vector<container::Caller> targets;
  for (const auto& [document, watch] : watches_) {
    if (document != 0 && document == shown) continue;
    targets.push_back(watch.caller);
  }
  for (const container::Caller& target : targets) plugin_.writeJavascriptFor(target, script);
}

void CallerWatches::endedWith(uint64_t document) {
  if (watches_.erase(document) == 0) return;
  if (watches_.empty() && lastEnded_) lastEnded_();
}

}  // namespace portico::plugins
