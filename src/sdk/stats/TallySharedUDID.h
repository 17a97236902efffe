#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "sdk/common/SharedUDID.h"

namespace portico::platform {
class Bundle;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::stats {

class TallyContext;

// The statistics SDK's device identifier: its variant of the SharedUDID agreement (the
// application's id under "SharedUDID_appUID", fresh identifiers from the MD5 of a random UUID and
// a random number, and an opt-out kept in the local record). The process cache lives in the
// TallyContext. Thread-safe.
class TallySharedUDID {
 public:
  static std::string value(TallyContext& context);
  static std::string valueWithError(TallyContext& context, base::Error* error);
  static void setOptOut(TallyContext& context, bool optOut);
  // A fresh identifier: the MD5 of a random UUID's text, then a random 32-bit number.
  static std::string _generateFreshSharedUDID();
  // The variant's settings for the shared engine.
  static common::SharedUDIDVariant variant();
};

// A small key-value store on the persistent pasteboard named after the application's company
// domain (the bundle identifier without its last component). Thread-safe.
class TallyPasteboard {
 public:
  // "com.example.app" → "com.example"; an identifier of one component is used whole.
  static std::string getCompanyDomain(const platform::Bundle& bundle);
  static void set(TallyContext& context, std::string_view key, std::string_view value);
  // The text stored under `key`, or empty.
  static std::optional<std::string> get(TallyContext& context, std::string_view key);
};

}  // namespace portico::sdk::stats
