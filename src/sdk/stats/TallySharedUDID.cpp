/*
 * Supplies the settings and the generator for this SDK's variant of the shared identifier, and
 * keeps small values on a named pasteboard. Both set and get derive the pasteboard's name from the
 * bundle identifier, so a value is found again under the same key as long as that prefix stays the
 * same.
 */
#include "sdk/stats/TallySharedUDID.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/UUID.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/Bundle.h"

namespace portico::sdk::stats {

common::SharedUDIDVariant TallySharedUDID::variant() {
  common::SharedUDIDVariant v;
  v.appIdDefaultsKey = "SharedUDID_appUID";
  v.appIdRecordKey = "SharedUDID_appUID";
  v.optedOutDescription = "Application with unique id %1 is opted-out from SharedUDID as of %2";
  v.optOutFromOwnSlotAlways = false;
  v.newRecordCarriesOptOut = false;
  v.generate = &TallySharedUDID::_generateFreshSharedUDID;
  return v;
}

// Hashes a new random UUID and passes the digest on with a random 32-bit number, so each call
// gives a new identifier; a caller that needs a stable one has to keep it.
std::string TallySharedUDID::_generateFreshSharedUDID() {
  std::string uuid = platform::crypto::randomUUIDString();
  return common::SharedUDID::format(platform::crypto::md5(uuid), platform::crypto::randomUInt32());
}

std::string TallyPasteboard::getCompanyDomain(const platform::Bundle& bundle) {
  std::string identifier = bundle.bundleIdentifier();
  // Cuts at the last dot: "com.example.one" and "com.example.two" both give "com.example" and so
  // share a pasteboard name. An identifier without a dot is used whole.
  size_t dot = identifier.rfind('.');
  if (dot == std::string::npos) return identifier;
  return identifier.substr(0, dot);
}

void TallyPasteboard::set(std::string_view key, std::string_view value) {
  auto pasteboard = pasteboards_.pasteboardWithName(getCompanyDomain(bundle_), true);
  // The value is dropped without a report when there is no pasteboard.
  if (!pasteboard) return;
  pasteboard->setPersistent(true);
  pasteboard->setData(base::Bytes(value.begin(), value.end()), key);
}

std::optional<std::string> TallyPasteboard::get(std::string_view key) {
  auto pasteboard = pasteboards_.pasteboardWithName(getCompanyDomain(bundle_), true);
  if (!pasteboard) return std::nullopt;
  auto data = pasteboard->dataForPasteboardType(key);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

}  // namespace portico::sdk::stats
