/*
 * Converts the decimal text of a connection id into two stored forms: the plain decimal number and
 * "Koko" followed by eight hex digits. ZZAppidConvert loads the plist table on first use and hands
 * it to the state object, which checks the text, parses it and maps the number before formatting
 * it. A failed conversion leaves both strings empty, and the getters turn that into no value.
 */
#include "sdk/koko_openapi/config/ZZAppidConvert.h"

#include <cstdio>

#include "base/Log.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"

namespace portico::sdk::koko_openapi {

namespace {

// Yields a number only for an integer from 0 to 4294967295, so the cast cannot drop bits.
std::optional<uint32_t> uint32Of(const base::Value& v) {
  const base::Integer* i = v.asInteger();
  if (!i || i->isNegative() || i->bits > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(i->bits);
}

}  // namespace

KokoAppIdTable KokoAppIdTable::load(const platform::Bundle& bundle) {
  KokoAppIdTable table;
  auto path = bundle.pathForResource("KokoAppIdTable", "plist");
  if (!path) {
    base::log("ZZAppidConvert: no KokoAppIdTable.plist; every id maps to itself");
    return table;
  }
  auto value = platform::PropertyList::readFile(*path);
  base::ArrayRef rows = value.ok() ? value->asArray() : nullptr;
  if (!rows) {
    base::log("ZZAppidConvert: KokoAppIdTable.plist is not an array; every id maps to itself");
    return table;
  }
  size_t index = 0;
  for (const base::Value& row : *rows) {
    const base::Array* pair = row.peekArray();
    std::optional<uint32_t> koko, connection;
    if (pair && pair->count() == 2) {
      koko = uint32Of(pair->at(0));
      connection = uint32Of(pair->at(1));
    }
    if (!koko || !connection || *connection == 0) {
      base::logf("ZZAppidConvert: row %zu of KokoAppIdTable.plist is malformed; skipped", index);
    } else if (!table.rows_.emplace(*connection, *koko).second) {
      base::logf("ZZAppidConvert: row %zu of KokoAppIdTable.plist repeats id %u; skipped", index,
                 *connection);
    }
    // Counts skipped rows too, so a logged row number is the zero-based position in the plist.
    ++index;
  }
  return table;
}

uint32_t KokoAppIdTable::map(uint32_t connectionId) const {
  auto it = rows_.find(connectionId);
  return it == rows_.end() ? connectionId : it->second;
}

bool ZZAppidConvertState::IsConnectionAppId(const std::optional<std::string>& text) {
  if (!text || text->size() > 10) return false;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ZZAppidConvertState::InitWithAppId(const std::optional<std::string>& text,
                                        const KokoAppIdTable& table) {
  connectionAppId_.clear();
  kokoAppId_.clear();
  if (!IsConnectionAppId(text)) return false;
  uint64_t number = 0;
  // At most ten digits get here, so the 64-bit sum cannot overflow. Empty text runs no turn and
  // gives 0.
  for (char c : *text) number = number * 10 + static_cast<uint64_t>(c - '0');
  // Ten digits can exceed 32 bits; such an id names no application.
  if (number > UINT32_MAX) return false;
  const uint32_t id = static_cast<uint32_t>(number);
  char koko[16];
  std::snprintf(koko, sizeof koko, "Koko%08X", table.map(id));
  // Rebuilt from the number, so leading zeros vanish: with no table row for 10, "0010" gives "10"
  // and "Koko0000000A".
  connectionAppId_ = std::to_string(id);
  kokoAppId_ = koko;
  return true;
}

const KokoAppIdTable& ZZAppidConvert::table() {
  // A failed load is kept as an empty table, so the plist is not tried again on later calls.
  if (!table_) table_ = KokoAppIdTable::load(*bundle_);
  return *table_;
}

bool ZZAppidConvert::InitWithAppId(const std::optional<std::string>& appId) {
  return state_.InitWithAppId(appId, table());
}

std::optional<std::string> ZZAppidConvert::GetConnectionAppId() const {
  const std::string& id = state_.connectionAppId();
  return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

std::optional<std::string> ZZAppidConvert::GetMKokoAppId() const {
  if (state_.connectionAppId().empty()) return std::nullopt;
  return state_.kokoAppId();
}

}  // namespace portico::sdk::koko_openapi
