/*
 * Checks from eight threads at once that the queue of advertisement items takes concurrent adds,
 * status updates and value changes without losing an item or replacing the first one recorded
 * under an id.
 */
#include "services/startad/api/StartAdDownloads.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace portico::services::startad {
namespace {

using base::Value;

TEST(StartAdDownloadsTest, RecordsKeepTheFirstItemPerIdFromAnyThread) {
  StartAdDownloads downloads;
  EXPECT_FALSE(downloads.zLoadStartAdDownloadItems());
  downloads.addLoadStartAdDownloadItems(base::Dictionary::make({{"id", "1"}, {"v", "first"}}));
  downloads.addLoadStartAdDownloadItems(base::Dictionary::make({{"id", "1"}, {"v", "second"}}));
  downloads.addLoadStartAdDownloadItems(base::Dictionary::make({{"v", "no id"}}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&downloads, t] {
      for (int i = 0; i < 50; ++i) {
        // The ids of the threads do not overlap: thread 0 adds 1000 to 1049, thread 7 adds 1700 to
        // 1749. With "1" that makes 401 items, as the item without an id is dropped.
        downloads.addLoadStartAdDownloadItems(
            base::Dictionary::make({{"id", std::to_string(t * 100 + i + 1000)}}));
        downloads.updateLoadStartAdDownloadStatu(i % 2 == 0);
        downloads.setLoadStartAdDownloadItemValue("1", "seen", Value(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  base::DictionaryRef items = downloads.zLoadStartAdDownloadItems();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->count(), 1u + 8 * 50);
  EXPECT_FALSE(items->isMutable());
  EXPECT_EQ(items->get("1").asDictionary()->get("v"), Value("first"));
  // Whichever thread writes last, its own last write is i = 49, so the result does not depend on
  // scheduling.
  EXPECT_EQ(items->get("1").asDictionary()->get("seen"), Value(49));
  downloads.updateLoadStartAdDownloadStatu(true);
  EXPECT_TRUE(downloads.isOnFileDownload());
  // An id never recorded stays unrecorded.
  downloads.setLoadStartAdDownloadItemValue("none", "isDownloaded", Value("YES"));
  EXPECT_FALSE(downloads.zLoadStartAdDownloadItems()->contains("none"));
}

}  // namespace
}  // namespace portico::services::startad
