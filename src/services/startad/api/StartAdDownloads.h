#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Value.h"

namespace portico::services::startad {

// The start-up advertisement's download queue: the advertisement items whose files are being
// downloaded, by "id" in the order they were recorded, and whether an image download runs. The
// process has one (its StartAdHost keeps it), shared by the launch manager and the page plug-in,
// so that an id is queued once and one image downloads at a time. Header only. Thread-safe (one
// mutex guards both).
class StartAdDownloads {
 public:
  // Records an advertisement item (at least "id" and "imageName"); an item without a text "id",
  // or with an "id" already recorded, is ignored. The first item also clears the download flag.
  void addLoadStartAdDownloadItems(const base::DictionaryRef& item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    if (!items_) {
      items_ = base::Dictionary::make();
      downloading_ = false;
    }
    const base::Value* idValue = item->find("id");
    std::optional<std::string_view> id = idValue ? idValue->asString() : std::nullopt;
    if (!id) return;
    if (items_->find(*id) == nullptr) {
      items_->set(*id, base::Value(item->copy(base::Mutability::Immutable)));
    }
  }

  // Says whether an image is being downloaded.
  void updateLoadStartAdDownloadStatu(bool downloading) {
    std::lock_guard lock(mutex_);
    downloading_ = downloading;
  }

  // The recorded items by "id" (an immutable copy); null before the first.
  base::DictionaryRef zLoadStartAdDownloadItems() const {
    std::lock_guard lock(mutex_);
    return items_ ? items_->copy(base::Mutability::Immutable) : nullptr;
  }

  bool isOnFileDownload() const {
    std::lock_guard lock(mutex_);
    return downloading_;
  }

  // Sets `key` to `value` in the recorded item of `id`; nothing when `id` is not recorded.
  void setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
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

 private:
  // Guards items_ and downloading_.
  mutable std::mutex mutex_;
  base::DictionaryRef items_;
  bool downloading_ = false;
};

}  // namespace portico::services::startad
