#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/storage/KeyedCoding.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::sdk::koko_message {

class KokoApiContext;
class KokoPluginMetadata;

// The names of the pasteboards shared with Koko.
inline constexpr const char* kKokoRegisterPasteboard = "com.zuzuriv.mkoko.api.registerAppPlugin";
inline constexpr const char* kKokoAdItemsPasteboard = "com.zuzuriv.mkoko.api.aditems";
inline constexpr const char* kKokoMessagePasteboard = "com.zuzuriv.mkoko.api.apiMessage";
inline constexpr const char* kKokoLargeDataPasteboard = "com.zuzuriv.mkoko.api.apiLargeData";

// What the SDK knows of the application and its user (kept for the context's life, never on
// disk; the Open API SDK registers it anew in every process), and its gateway to the pasteboards
// shared with Koko. Main thread only.
class KokoApiDatastore {
 public:
  explicit KokoApiDatastore(KokoApiContext& context) : context_(context) {}

  Text scheme;        // the Koko-side application id, the application's scheme for Koko
  Text appId;         // the Open API application id
  Text openId;        // the user's open id
  Text appName;       // the application's display name
  Text uin;           // the user's Koko number
  Text webviewToken;  // the user's access token

  // Replaces the record of the same bundle identifier on the registration pasteboard, or adds
  // it. -1 when there is no record or no pasteboard; else 0.
  int32_t registerWithMetadata(const std::shared_ptr<KokoPluginMetadata>& metadata);
  // Rewrites the advertisement pasteboard with the items (none for null). -1 without pasteboard.
  int32_t setAdItemArray(const std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>>& items);
  std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>> getAdItemArray();
  // The stored message (null clears).
  int32_t setApiMessage(const std::shared_ptr<KokoApiMessage>& message);
  std::shared_ptr<KokoApiMessage> getApiMessage();
  void clearApiMessage();
  // The large data of the message in hand: on the general pasteboard when Koko reads it there,
  // else on the named pasteboard (a null object clears that).
  int32_t setApiLargeData(const platform::ArchiveObject& object);
  platform::ArchiveObject getApiLargeData();
  platform::ArchiveObject getApiLargeDataByGeneralPastboard();
  void clearApiLargeData();
  // True when Koko can open "mkokoopensdkapiV2://".
  bool isKokoSupportApiGeneralPastboard();

 private:
  KokoApiContext& context_;
};

}  // namespace portico::sdk::koko_message
