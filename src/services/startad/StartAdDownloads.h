#pragma once

#include <mutex>
#include <string_view>

#include "base/Value.h"

namespace portico::services::startad {

// The advertisement manager's download queue: the advertisement items whose files are being
// downloaded, by "id" in the order they were recorded, and whether a download runs. Thread-safe
// (one mutex guards both).
class StartAdDownloads {
 public:
  // Records an advertisement item (at least "id" and "imageName"); an item without a text "id",
  // or with an "id" already recorded, is ignored. The first item also clears the download flag.
  void addLoadStartAdDownloadItems(const base::DictionaryRef& item);
  // Says whether the files are being downloaded.
  void updateLoadStartAdDownloadStatu(bool downloading);
  // The recorded items by "id" (an immutable copy); null before the first.
  base::DictionaryRef zLoadStartAdDownloadItems() const;
  bool isOnFileDownload() const;
  // Sets `key` to `value` in the recorded item of `id`; nothing when `id` is not recorded.
  void setLoadStartAdDownloadItemValue(std::string_view id, std::string_view key,
                                       base::Value value);

 private:
  // Guards items_ and downloading_.
  mutable std::mutex mutex_;
  base::DictionaryRef items_;
  bool downloading_ = false;
};

}  // namespace portico::services::startad
