#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class Bundle;
}

namespace portico::sdk::common {

// The key of the bundle's information dictionary under which the application keeps the built-in
// addresses, application ids and keys of its SDKs, one flat key each, named with the SDK's
// prefix ("ParleyAppId", "KokoConnectURL", "StatisticsReportKey", ...).
inline constexpr const char* kRegistrationsKey = "PorticoRegistrations";

// The registrations of `bundle`; null when it has none (every SDK then keeps its defaults).
base::DictionaryRef registrationsOf(const platform::Bundle& bundle);

// Sets `into` to the text under `key` of `registrations` when that is a non-empty text; leaves it
// as it is otherwise (no registrations, no such key, another type, an empty text).
void readRegisteredText(const base::DictionaryRef& registrations, std::string_view key,
                        std::string& into);

}  // namespace portico::sdk::common
