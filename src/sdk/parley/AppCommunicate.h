#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class Pasteboard;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::parley {

class AppCommunicateData;

// Carries records between the application and Parley on pasteboards: from iOS 7 on the general
// pasteboard holding {application id: record}; before, the persistent "parley_data" holding the
// records of every application, with file bytes on "parley_file". Reading takes the record out.
// Pasteboard contents come from other applications and are checked for their kinds. Main thread
// only.
class AppCommunicate {
 public:
  AppCommunicate(std::shared_ptr<platform::PasteboardServer> pasteboards, bool iOS7plus);

  static constexpr const char* getDataPasteboardName() { return "parley_data"; }
  static constexpr const char* getFilePasteboardName() { return "parley_file"; }

  std::shared_ptr<platform::Pasteboard> getDataPasteboard();
  std::shared_ptr<platform::Pasteboard> getDataPasteboardForiOS7Plus();
  std::shared_ptr<platform::Pasteboard> getFilePasteboard();

  // Writes `record` for `appId`: false when the record cannot be written.
  bool setAppCommunicateData(const AppCommunicateData& record, std::string_view appId);
  // Takes this application's record out; empty when none is there. Before iOS 7 the entries of
  // other applications are written back (the platform of old consumed them all, losing records
  // Parley left for others).
  std::unique_ptr<AppCommunicateData> appCommunicateDataForAppID(std::string_view appId);

  bool setPropertyList(const base::Dictionary& record, std::string_view appId);
  bool setPropertyListForiOS7Plus(const base::Dictionary& record, std::string_view appId);
  bool setFileData(const std::optional<base::Bytes>& data);
  // The file pasteboard's bytes, taken out.
  std::optional<base::Bytes> fileData();

 private:
  // The {application id: record} dictionary of `pasteboard`, taken out when it parses.
  base::DictionaryRef takeAll(platform::Pasteboard& pasteboard);

  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  bool iOS7plus_;
};

// The URL-argument escapes of the Parley SDK.
// Escapes what may not appear in a URL and each of "!*'();:@&=+$,/?%#[]".
std::string pyApi_stringByEscapingForURLArgument(std::string_view text);
// Escapes what may not appear in a URL, keeping ";/?:@=&$-_.+!*'(),%".
std::string pyApi_stringByEscapingForURLArgumentOnly(std::string_view text);
// "+" as a space, then percent-escapes decoded; empty when they do not decode as UTF-8.
std::optional<std::string> pyApi_stringByUnescapingFromURLArgument(std::string_view text);
// "+" as a space, "\X" (either case) as "%", then percent-escapes decoded.
std::optional<std::string> pyApi_stringByEncodeByJsonAndUrlEncode(std::string_view text);

}  // namespace portico::sdk::parley
