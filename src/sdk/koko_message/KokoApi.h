#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::sdk::koko_message {

class KokoApiContext;

// The core of the Koko message SDK: the application's identity with Koko (what the Open API SDK
// registers, and the registration record on the shared pasteboard), sending a message with
// Koko's checks and the installed Koko's capabilities, the statistics reports, and the
// capability probes. A light handle over the context; main thread only (sendMessage raises
// base::Exception elsewhere).
class KokoApi {
 public:
  explicit KokoApi(KokoApiContext& context) : context_(context) {}

  // Registration of the login state (kept in the data store).
  void registerKokoConnectAppId(const std::optional<std::string>& appId);
  void registerKokoConnectOpenId(const std::optional<std::string>& openId);
  void registerKokoUin(const std::optional<std::string>& uin);
  void registerAccessToken(const std::optional<std::string>& token);
  // Publishes the registration record (scheme = `kokoAppId`, the bundle's identifier, version,
  // display name and at most two icons) and stores scheme and display name.
  void registerPluginWithId(const std::string& kokoAppId);

  // Sends the message to Koko (or Koko's web share) and returns the send result code. When that
  // is kKokoSendAsync, `whenSent` (optional) hears once the code of the send that follows the
  // preview image's download.
  int32_t sendMessage(const std::shared_ptr<KokoApiMessage>& message,
                      std::function<void(int32_t code)> whenSent = {});
  // True when a link message passes Koko's limits.
  bool checkKokoApiURLMessage(const std::shared_ptr<KokoApiMessage>& message);
  // Opens Koko's error page in the SDK's web window.
  void showErrorWithWebView(const std::shared_ptr<KokoApiMessage>& message);
  // The share report of a news, image, audio or text message (none for other classes).
  void cgiShareReportWithMessage(const std::shared_ptr<KokoApiMessage>& message, int32_t acttype,
                                 int32_t reporttype, int32_t callsource);

  bool isKokoInstalled();
  bool isKokoSupportApi();
  bool isKokoSupportPlazaShare();
  bool isKokoSupportApiForWallet();
  bool isKokoSupportAddFriend();
  bool isKokoSupportApiForWPA();
  bool isKokoSupportApiForGameConsortiumBindingGroup();
  bool isKokoSupportApiForDataLine();
  bool isKokoSupportKokoGroupTribeShare();

  std::string getKokoInstallURL();
  bool openKokoApp();
  // Opens the group card of `uin` (may be empty) with `key`; both escaped into the URL.
  bool joinGroup(const std::optional<std::string>& uin, const std::string& key);
  // Starts the online-status query; the answer goes to the delegate's isOnlineResponse.
  void getKokoUinOnlineStatues(std::vector<std::string> uins,
                               std::weak_ptr<KokoApiInterfaceDelegate> delegate);
  // The message of a URL from Koko, or null.
  std::shared_ptr<KokoApiMessage> handleOpenURL(std::string_view url);
  std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>> getAdItemArray();

 private:
  bool canOpen(const char* url);
  int32_t webShare(const std::shared_ptr<KokoApiMessage>& message);
  std::optional<std::string> urlFor(const std::shared_ptr<KokoApiMessage>& message);
  KokoApiContext& context_;
};

}  // namespace portico::sdk::koko_message
