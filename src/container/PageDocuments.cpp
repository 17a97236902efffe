#include "container/PageDocuments.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "container/ContainerLog.h"

namespace portico::container {

// ---- DocumentTie.

DocumentTie::DocumentTie(DocumentTie&& other) noexcept
    : document_(std::move(other.document_)), key_(std::exchange(other.key_, 0)) {}

DocumentTie& DocumentTie::operator=(DocumentTie&& other) noexcept {
  if (this != &other) {
    reset();
    document_ = std::move(other.document_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

void DocumentTie::reset() {
  if (key_ == 0) return;
  if (std::shared_ptr<PageDocument> document = document_.lock()) document->drop(key_);
  document_.reset();
  key_ = 0;
}

DocumentTie::operator bool() const {
  if (key_ == 0) return false;
  std::shared_ptr<PageDocument> document = document_.lock();
  return document && document->holds(key_);
}

// ---- PageDocument.

DocumentTie PageDocument::onEnd(std::function<void()> cleanup) {
  if (ended_) {
    if (cleanup) cleanup();
    return {};
  }
  const uint64_t key = ++lastKey_;
  cleanups_.emplace(key, std::move(cleanup));
  return DocumentTie(weak_from_this(), key);
}

void PageDocument::end() {
  if (ended_) return;
  ended_ = true;
  // One at a time: a cleanup may drop the ties of others (work that ends with it), which then
  // never run.
  while (!cleanups_.empty()) {
    auto first = cleanups_.begin();
    std::function<void()> cleanup = std::move(first->second);
    cleanups_.erase(first);
    if (!cleanup) continue;
    try {
      cleanup();
    } catch (const std::exception& e) {
      containerLog("ERROR: work of the document " + base::logURL(url()) +
                   " failed to end: " + base::logField(e.what()));
    }
  }
}

// ---- Caller.

Caller::Caller(const std::shared_ptr<PageDocument>& document)
    : id_(document ? document->id() : 0), document_(document) {}

std::shared_ptr<PageDocument> Caller::live() const {
  if (id_ == 0) return nullptr;
  std::shared_ptr<PageDocument> document = document_.lock();
  return document && !document->ended() ? document : nullptr;
}

// ---- PageDocuments.

PageDocuments::~PageDocuments() { endAll(); }

void PageDocuments::documentDidCommit(const DocumentFacts& facts) {
  if (facts.id == 0 || facts.id <= lastReported_) return;
  lastReported_ = facts.id;
  auto document = std::make_shared<PageDocument>(facts);
  if (facts.parent == 0) {
    // The view reports the end of the page before its successor's commit; should it not have,
    // the page that showed ends now, before anything of the new one.
    if (std::shared_ptr<PageDocument> shown = page()) end(shown);
    pageId_ = facts.id;
  } else if (!find(facts.parent)) {
    // A frame of a document that has gone has gone with it: observers hear of its end only.
    document->end();
    tellEnded(*document);
    return;
  }
  live_.emplace(facts.id, document);
  for (const std::weak_ptr<Observer>& weak : std::vector<std::weak_ptr<Observer>>(observers_)) {
    std::shared_ptr<Observer> observer = weak.lock();
    if (observer && observer->committed && !document->ended()) observer->committed(*document);
  }
}

void PageDocuments::documentDidEnd(uint64_t id) {
  if (std::shared_ptr<PageDocument> document = find(id)) end(document);
}

void PageDocuments::endAll() {
  // The frames' documents first (each with those inside it), then the page's.
  while (!live_.empty()) {
    std::shared_ptr<PageDocument> last = std::prev(live_.end())->second;
    end(last);
  }
}

void PageDocuments::end(const std::shared_ptr<PageDocument>& document) {
  // The documents in its frames end first, the newest (innermost) first.
  std::vector<std::shared_ptr<PageDocument>> children;
  for (const auto& [id, child] : live_) {
    if (child->parent() == document->id()) children.push_back(child);
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (!(*it)->ended()) end(*it);
  }
  if (live_.erase(document->id()) == 0) return;  // ended meanwhile, by a cleanup
  if (document->id() == pageId_) pageId_ = 0;
  document->end();
  tellEnded(*document);
}

void PageDocuments::tellEnded(PageDocument& document) {
  std::erase_if(observers_, [](const std::weak_ptr<Observer>& weak) { return weak.expired(); });
  for (const std::weak_ptr<Observer>& weak : std::vector<std::weak_ptr<Observer>>(observers_)) {
    std::shared_ptr<Observer> observer = weak.lock();
    if (observer && observer->ended) observer->ended(document);
  }
}

std::shared_ptr<PageDocument> PageDocuments::find(uint64_t id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

PageDocuments::State PageDocuments::state(uint64_t id) const {
  if (id > lastReported_) return State::NotYetReported;
  return live_.count(id) != 0 ? State::Live : State::Ended;
}

std::shared_ptr<PageDocument> PageDocuments::page() const {
  return pageId_ != 0 ? find(pageId_) : nullptr;
}

std::shared_ptr<void> PageDocuments::observe(Observer observer) {
  auto shared = std::make_shared<Observer>(std::move(observer));
  observers_.push_back(shared);
  return shared;
}

}  // namespace portico::container
