#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform {
class Bundle;
}

namespace portico::sdk::koko_openapi {

// The application-id table: Koko-Connect id → Koko application number, for applications whose
// numbers differ. Read once from the bundle resource "KokoAppIdTable.plist": an array of
// [Koko number, connection id] pairs of unsigned 32-bit integers, connection id not 0.
// Malformed rows are skipped with a log line; a repeated connection id keeps its first row.
class KokoAppIdTable {
 public:
  static KokoAppIdTable load(const platform::Bundle& bundle);
  // The Koko number of `connectionId`; the id itself when the table has no row for it.
  uint32_t map(uint32_t connectionId) const;
  size_t size() const { return rows_.size(); }

 private:
  std::map<uint32_t, uint32_t> rows_;
};

// The converted ids: the last InitWithAppId decides what the SDK's converter returns.
class ZZAppidConvertState {
 public:
  // Clears both ids; then for a text of at most 10 ASCII digits (the empty text included) that
  // fits 32 bits, sets the connection id ("%u") and the Koko id ("Koko%08X" of the mapped
  // number). False, with both ids empty, for anything else.
  bool InitWithAppId(const std::optional<std::string>& text, const KokoAppIdTable& table);
  static bool IsConnectionAppId(const std::optional<std::string>& text);

  const std::string& connectionAppId() const { return connectionAppId_; }
  const std::string& kokoAppId() const { return kokoAppId_; }

 private:
  std::string connectionAppId_;
  std::string kokoAppId_;
};

// The SDK's conversion, one per SDK context: the bundle's table, read at the first conversion, and
// the ids the last conversion set. Main thread only.
class ZZAppidConvert {
 public:
  explicit ZZAppidConvert(std::shared_ptr<platform::Bundle> bundle) : bundle_(std::move(bundle)) {}
  ZZAppidConvert(const ZZAppidConvert&) = delete;
  ZZAppidConvert& operator=(const ZZAppidConvert&) = delete;

  bool InitWithAppId(const std::optional<std::string>& appId);
  // The connection id; none when it is empty.
  std::optional<std::string> GetConnectionAppId() const;
  // The Koko form; none when the connection id is empty.
  std::optional<std::string> GetMKokoAppId() const;
  // The application-id table (read from the bundle now when no conversion read it yet).
  const KokoAppIdTable& table();

 private:
  std::shared_ptr<platform::Bundle> bundle_;
  std::optional<KokoAppIdTable> table_;
  ZZAppidConvertState state_;
};

}  // namespace portico::sdk::koko_openapi
