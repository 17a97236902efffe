#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/common/SharedUDID.h"

namespace portico::platform {
class Bundle;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::stats {

// The statistics SDK's device identifier: its variant of the SharedUDID agreement (the
// application's id under "SharedUDID_appUID", fresh identifiers from the MD5 of a random UUID and
// a random number, and an opt-out kept in the local record). The process cache is the
// common::SharedUDID that the TallyContext makes with this variant. Thread-safe.
class TallySharedUDID {
 public:
  // A fresh identifier: the MD5 of a random UUID's text, then a random 32-bit number.
  static std::string _generateFreshSharedUDID();
  // The variant's settings for the shared engine.
  static common::SharedUDIDVariant variant();
};

// A small key-value store on the persistent pasteboard named after the application's company
// domain (the bundle identifier without its last component). The server and the bundle must
// outlive it. Thread-safe.
class TallyPasteboard {
 public:
  TallyPasteboard(platform::PasteboardServer& pasteboards, const platform::Bundle& bundle)
      : pasteboards_(pasteboards), bundle_(bundle) {}

  // "com.example.app" → "com.example"; an identifier of one component is used whole.
  static std::string getCompanyDomain(const platform::Bundle& bundle);
  void set(std::string_view key, std::string_view value);
  // The text stored under `key`, or empty.
  std::optional<std::string> get(std::string_view key);

 private:
  platform::PasteboardServer& pasteboards_;
  const platform::Bundle& bundle_;
};

}  // namespace portico::sdk::stats
