/*
 * Keeps the download queue and its running flag behind one mutex, which each method holds for its
 * whole access. Recorded items are immutable copies, and a change swaps in a new copy instead of
 * editing the old one. Callers get a copy of the queue, so they read it without the lock.
 */
#include "services/startad/StartAdDownloads.h"

#include <optional>
#include <utility>

namespace portico::services::startad {

void StartAdDownloads::addLoadStartAdDownloadItems(const base::DictionaryRef& item) {
  if (!item) return;
  std::lock_guard lock(mutex_);
  // Runs before the id check, so even a first item without a text id creates the queue and resets
  // the flag.
  if (!items_) {
    items_ = base::Dictionary::make();
    downloading_ = false;
  }
  const base::Value* idValue = item->find("id");
  std::optional<std::string_view> id = idValue ? idValue->asString() : std::nullopt;
  if (!id) return;
  // The first record wins, which keeps values set on it since.
  if (items_->find(*id) == nullptr) {
    items_->set(*id, base::Value(item->copy(base::Mutability::Immutable)));
  }
}

void StartAdDownloads::updateLoadStartAdDownloadStatu(bool downloading) {
  std::lock_guard lock(mutex_);
  downloading_ = downloading;
}

base::DictionaryRef StartAdDownloads::zLoadStartAdDownloadItems() const {
  std::lock_guard lock(mutex_);
  return items_ ? items_->copy(base::Mutability::Immutable) : nullptr;
}

bool StartAdDownloads::isOnFileDownload() const {
  std::lock_guard lock(mutex_);
  return downloading_;
}

void StartAdDownloads::setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
                                                       base::Value value) {
  std::lock_guard lock(mutex_);
  if (!items_) return;
  const base::Value* recorded = items_->find(id);
  base::DictionaryRef item = recorded ? recorded->asDictionary() : nullptr;
  if (!item) return;
  base::DictionaryRef changed = item->copy(base::Mutability::Mutable);
  changed->set(key, std::move(value));
  items_->set(id, base::Value(changed->copy(base::Mutability::Immutable)));
}

}  // namespace portico::services::startad
