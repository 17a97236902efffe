/*
 * Makes random UUIDs and converts between their 16 bytes and the 36-character text; writing and
 * parsing share one table of dash offsets.
 */
#include "platform/crypto/UUID.h"

#include <algorithm>

#include "base/Hex.h"
#include "platform/crypto/Random.h"

namespace portico::platform::crypto {
namespace {
// Offsets of the dashes in the 36-character text form.
constexpr size_t kDashes[] = {8, 13, 18, 23};
}  // namespace

std::string randomUUIDString() {
  base::Bytes random = randomBytes(16);
  UUIDBytes bytes;
  std::copy(random.begin(), random.end(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return formatUUID(bytes);
}

std::string formatUUID(const UUIDBytes& bytes) {
  std::string hex = base::toHex(bytes, base::HexCase::Upper);
  // The offsets count the dashes before them (13 is 12 digits and one dash), so they must be
  // inserted in ascending order.
  for (size_t dash : kDashes) hex.insert(dash, 1, '-');
  return hex;
}

std::optional<UUIDBytes> parseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dashPosition = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    // Refuses a missing dash as well as a misplaced one. What passes leaves 36 - 4 = 32
    // characters, which decode to exactly the 16 bytes `out` holds.
    if (dashPosition != (text[i] == '-')) return std::nullopt;
    if (!dashPosition) hex.push_back(text[i]);
  }
  std::optional<base::Bytes> bytes = base::fromHex(hex);
  if (!bytes) return std::nullopt;
  UUIDBytes out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace portico::platform::crypto
