#include "base/BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace portico::base {
namespace {

TEST(BlockPool, BlocksAreAlignedWritableAndFreedOnAnyThread) {
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t bytes : {size_t{1}, size_t{16}, size_t{17}, size_t{100}, kBlockPoolLargest,
                       kBlockPoolLargest + 1, size_t{100000}}) {
    void* block = allocatePoolBlock(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << bytes;
    std::memset(block, 0xAB, bytes);
    blocks.emplace_back(block, bytes);
  }
  // Freed on another thread: that thread's lists take them and free them when it ends.
  std::thread([&] {
    for (auto [block, bytes] : blocks) freePoolBlock(block, bytes);
  }).join();
  freePoolBlock(nullptr, 16);
}

TEST(BlockPool, KeepsNoMoreThanItsLimit) {
  // Far more than the limit in blocks of one size: all of them are freed without error, and a
  // block of that size can still be had afterwards.
  size_t count = kBlockPoolRetainedBytes / 512 + 100;
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(allocatePoolBlock(512));
  for (void* block : blocks) freePoolBlock(block, 512);
  void* again = allocatePoolBlock(512);
  std::memset(again, 0, 512);
  freePoolBlock(again, 512);
}

}  // namespace
}  // namespace portico::base
