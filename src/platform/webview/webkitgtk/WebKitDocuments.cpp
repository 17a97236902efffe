#include "platform/webview/webkitgtk/WebKitDocuments.h"

#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

namespace portico::platform {
namespace {

// The origin WebKit gives a document at `uri` by its address alone: for a document the page
// extension did not tell of.
std::string originOfAddress(const std::string& uri) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
  if (origin == nullptr) return kOpaqueOrigin;
  char* text = webkit_security_origin_to_string(origin);
  std::string result = text != nullptr && *text != '\0' ? text : kOpaqueOrigin;
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

}  // namespace

bool WebKitDocuments::holds(const Source& source) const {
  if (source.document != 0) return live(source.document);
  return source.process == process_;
}

bool WebKitDocuments::live(uint64_t id) const {
  auto found = documents_.find(id);
  return found != documents_.end() && found->second.live;
}

std::optional<uint64_t> WebKitDocuments::extensionId(uint64_t id) const {
  auto found = documents_.find(id);
  if (found == documents_.end() || !found->second.live) return std::nullopt;
  return found->second.extensionId;
}

uint64_t WebKitDocuments::byExtensionId(uint64_t extensionId) const {
  const uint64_t id = answeredBy(extensionId);
  return live(id) ? id : 0;
}

uint64_t WebKitDocuments::answeredBy(uint64_t extensionId) const {
  auto found = byExtension_.find(extensionId);
  return found == byExtension_.end() ? 0 : found->second;
}

uint64_t WebKitDocuments::byVoucher(std::string_view voucher) const {
  if (voucher.empty()) return 0;
  auto found = byVoucher_.find(voucher);
  return found != byVoucher_.end() && live(found->second) ? found->second : 0;
}

std::string WebKitDocuments::originOf(uint64_t id) const {
  auto found = documents_.find(id);
  return found != documents_.end() ? found->second.facts.origin : std::string();
}

void WebKitDocuments::commit(uint64_t parent, std::string origin, std::string url,
                             std::optional<uint64_t> extensionId, std::string voucher) {
  const uint64_t id = ++lastId_;
  Document& document = documents_[id];
  document.facts.id = id;
  document.facts.parent = parent;
  document.facts.origin = std::move(origin);
  document.facts.url = std::move(url);
  document.extensionId = extensionId;
  if (extensionId) byExtension_[*extensionId] = id;
  if (!voucher.empty()) byVoucher_[voucher] = id;
  document.voucher = std::move(voucher);
  if (parent == 0) page_ = id;
  calls_.deliver([this, facts = document.facts] {
    auto reported = documents_.find(facts.id);
    if (reported != documents_.end()) reported->second.committedReported = true;
    DelegateCallQueue::call(delegate_.documentDidCommit, facts);
  });
}

void WebKitDocuments::end(uint64_t id, DocumentEnd how) {
  auto found = documents_.find(id);
  if (found == documents_.end() || !found->second.live) return;
  // The documents inside its frames first, the newest (innermost) first.
  std::vector<uint64_t> children;
  for (const auto& [childId, child] : documents_) {
    if (child.live && child.facts.parent == id) children.push_back(childId);
  }
  const DocumentEnd inside = how == DocumentEnd::Replaced ? DocumentEnd::Removed : how;
  for (auto child = children.rbegin(); child != children.rend(); ++child) end(*child, inside);
  Document& ending = documents_[id];
  ending.live = false;
  // Nothing posted from now on is its: it has ended. (The next document of a window the engine
  // reuses carries the same voucher, once it has started.)
  auto vouched = byVoucher_.find(ending.voucher);
  if (vouched != byVoucher_.end() && vouched->second == id) byVoucher_.erase(vouched);
  if (page_ == id) page_ = 0;
  calls_.deliver([this, id, how] {
    auto reported = documents_.find(id);
    if (reported == documents_.end()) return;
    const bool told = reported->second.committedReported;
    if (reported->second.extensionId) byExtension_.erase(*reported->second.extensionId);
    documents_.erase(reported);
    if (told) DelegateCallQueue::call(delegate_.documentDidEnd, id, how);
  });
  if (endObserver_) endObserver_(id, how);
}

void WebKitDocuments::pageCommitted(const char* uri) {
  if (gone_) return;
  if (page_ != 0) end(page_, DocumentEnd::Replaced);
  awaited_ = uri != nullptr ? uri : "";
}

void WebKitDocuments::started(uint64_t extensionId, bool mainFrame, uint64_t parentExtensionId,
                              std::string origin, std::string url, std::string voucher) {
  if (gone_ || extensionId == 0 || byExtension_.count(extensionId) != 0) return;
  if (mainFrame) {
    // Without a commit of WebKit's before it (a document the page replaced its own with, in the
    // same frame), the page's document ends here.
    if (page_ != 0) end(page_, DocumentEnd::Replaced);
    awaited_.reset();
    commit(0, std::move(origin), std::move(url), extensionId, std::move(voucher));
    return;
  }
  settle();
  // A frame whose holder the extension could not tell is taken as the page's own.
  const uint64_t parent = parentExtensionId != 0 ? byExtensionId(parentExtensionId) : page_;
  if (parent == 0) return;
  commit(parent, std::move(origin), std::move(url), extensionId);
}

void WebKitDocuments::frameEnded(uint64_t extensionId, bool removed) {
  const uint64_t id = byExtensionId(extensionId);
  if (id == 0 || id == page_) return;
  end(id, removed ? DocumentEnd::Removed : DocumentEnd::Replaced);
}

void WebKitDocuments::loaded(uint64_t extensionId) {
  const uint64_t id = byExtensionId(extensionId);
  if (id == 0 || id != page_) return;
  // Heard in order with the rest: after the document's commit, and only while it lives.
  calls_.deliver([this, id] {
    if (live(id)) DelegateCallQueue::call(delegate_.documentDidLoad, id);
  });
}

void WebKitDocuments::settle() {
  if (!awaited_ || gone_) return;
  std::string url = std::move(*awaited_);
  awaited_.reset();
  std::string origin = originOfAddress(url);
  commit(0, std::move(origin), std::move(url), std::nullopt);
}

void WebKitDocuments::processEnded() {
  settle();
  ++process_;
  if (page_ != 0) end(page_, DocumentEnd::ProcessEnded);
  // Frames of no page (none is left once the page's document has ended).
  std::vector<uint64_t> rest;
  for (const auto& [id, document] : documents_) {
    if (document.live) rest.push_back(id);
  }
  for (auto id = rest.rbegin(); id != rest.rend(); ++id) end(*id, DocumentEnd::ProcessEnded);
}

void WebKitDocuments::viewGone() {
  gone_ = true;
  awaited_.reset();
  // The innermost first: a document's id is larger than the id of the document holding its frame.
  std::map<uint64_t, Document> documents = std::move(documents_);
  documents_.clear();
  byExtension_.clear();
  byVoucher_.clear();
  page_ = 0;
  for (auto it = documents.rbegin(); it != documents.rend(); ++it) {
    const Document& document = it->second;
    if (document.committedReported) {
      DelegateCallQueue::call(delegate_.documentDidEnd, it->first, DocumentEnd::ViewGone);
    }
    if (document.live && endObserver_) endObserver_(it->first, DocumentEnd::ViewGone);
  }
}

}  // namespace portico::platform
