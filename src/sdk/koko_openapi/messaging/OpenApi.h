#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/runloop/Clock.h"

namespace portico::platform {
class AppRouter;
class Bundle;
class DeviceProfile;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {
class ZuzurivApiInterface;
struct ZuzurivLoginDelegate;
struct ZuzurivSessionDelegate;

// What the app-to-app layer uses of the session object (ZuzurivOAuth): its credentials, and the
// optional operations (false or none: the session does not take them).
class ZuzurivOAuthSession {
 public:
  virtual ~ZuzurivOAuthSession() = default;
  virtual std::optional<std::string> appId() const = 0;
  virtual std::optional<std::string> accessToken() const = 0;
  virtual std::optional<platform::WallTime> expirationDate() const = 0;
  virtual void setOpenId(const std::optional<std::string>& openId) = 0;
  virtual void setAccessToken(const std::optional<std::string>& token) = 0;
  virtual void setExpirationDate(const std::optional<platform::WallTime>& date) = 0;
  virtual void setPassData(base::DictionaryRef passData) = 0;
  virtual bool setEncryToken(const base::Value&) { return false; }
  virtual bool setPayToken(const base::Value&) { return false; }
  virtual std::optional<bool> handleOpenURL(std::string_view) { return std::nullopt; }
  virtual std::optional<bool> oldCanhandleOpenURL(std::string_view) { return std::nullopt; }
};

// The authorization states.
enum ZuzurivAuthorizeState : int32_t {
  kZuzurivAuthorizeIdle = 0,
  kZuzurivAuthorizeKoko = 1,     // a login handed to the Koko application
  kZuzurivAuthorizeBrowser = 2,  // a login in a browser or the SDK's web view
};

// The app-to-app layer's process-wide state.
struct OpenApiState {
  std::string ownScheme;  // "zuzuriv" + app id once registered
  int32_t authorizeState = kZuzurivAuthorizeIdle;
  std::optional<std::string> lastPasteboardName;
  // True from opening a single sign-on URL until its first answer: only then is a login answer
  // taken.
  bool ssoPending = false;
  std::weak_ptr<ZuzurivOAuthSession> oldApi;
  std::weak_ptr<ZuzurivLoginDelegate> loginDelegate;
  std::weak_ptr<ZuzurivSessionDelegate> sessionDelegate;
};

// The SDK's app-to-app layer towards Koko and Plaza: which versions are installed (probing URL
// schemes), single sign-on and Plaza commands handed over as keyed archives of dictionaries on a
// pasteboard behind a URL, and the answers that come back as URLs of this application's scheme.
// Content URLs go to the content protocol `content` (which outlives this). One per SDK context,
// keeping the layer's state. Main thread only.
class OpenApi {
 public:
  OpenApi(std::shared_ptr<platform::AppRouter> appRouter,
          std::shared_ptr<platform::PasteboardServer> pasteboards,
          std::shared_ptr<platform::Bundle> bundle,
          std::shared_ptr<platform::DeviceProfile> deviceProfile,
          std::shared_ptr<platform::Clock> clock, ZuzurivApiInterface& content);
  OpenApi(const OpenApi&) = delete;
  OpenApi& operator=(const OpenApi&) = delete;

  // The own scheme, authorization state, delegates and pasteboard name.
  OpenApiState& state() { return state_; }

  bool registerApp(std::string_view appId);
  bool registerApp(std::string_view appId, const std::shared_ptr<ZuzurivSessionDelegate>& delegate,
                   const std::shared_ptr<ZuzurivOAuthSession>& oldApi);
  void unRegisterApp(const std::shared_ptr<ZuzurivSessionDelegate>& delegate,
                     const std::shared_ptr<ZuzurivOAuthSession>& oldApi);
  void unRegisterAppSessionDelegate(const std::shared_ptr<ZuzurivSessionDelegate>& delegate);
  void clearParam();
  void setZuzurivAuthorizeState(int32_t state);
  int32_t zuzurivAuhorizeState() const;

  int32_t kokoVersion() const;
  int32_t plazaVersion() const;
  bool isPlazaInstalled() const;
  bool canParseURL(std::string_view url) const;
  bool isSupportGeneralPastboard() const;
  bool isPlazaSupportGeneralPastboard() const;

  // Hands a login to Koko: the login dictionary ("scope", "app_id", "client_id", "app_name",
  // "response_type" "token" and the SDK description) on a pasteboard, then the
  // "mkokoOpensdkSSoLogin" URL. On success `delegate` becomes the login delegate.
  bool authorizeWithPermission(const std::vector<std::string>& permissions,
                               const std::shared_ptr<ZuzurivLoginDelegate>& delegate,
                               int32_t firstCall);
  bool sendCommandToPlaza(std::string_view command, const base::DictionaryRef& params);
  bool shareWithPlazaWithData(const base::DictionaryRef& params);
  bool openPlaza();

  // An answer URL, a content URL or a URL for the session object.
  bool handleOpenURL(std::string_view url);
  bool canHandleOpenURL(std::string_view url) const;

  static std::string getPlazaInstallUrl() { return ""; }
  static std::string getSupportingMaxApiVersion() { return "10.0"; }
  static std::string getApiVersion() { return "1.1"; }

  // The parts of the app-to-app layer that the peers' data goes through.
  // The query after the first `separator`: key=value pieces percent-decoded (pieces with an empty
  // key, more or fewer than one "=", or escapes that do not decode are skipped).
  static base::DictionaryRef dictionaryByParseUrlFromSeparator(std::string_view text,
                                                               std::string_view separator);
  // A keyed archive of a dictionary (the root object); null when it is no such archive.
  static base::DictionaryRef dictionaryFromArchive(std::span<const uint8_t> data);
  std::string getGeneralPastboardNameKey() const;
  bool processMessage(std::string_view url);

 private:
  std::string saveDictionaryToNewPasteBoard(const base::DictionaryRef& dictionary);
  std::string saveDictionaryByGeneralPastboard(const base::DictionaryRef& dictionary);
  base::DictionaryRef getDictionaryFromPasteBoard(const std::string& name);
  base::DictionaryRef getDictionaryFromGeneralPasteBoard(const std::string& type);
  bool openKokoWithCommand(int32_t command, const base::DictionaryRef& data);
  bool openPlazaWithCommandStr(std::string_view command, const base::DictionaryRef& data);
  bool openEscaped(const std::string& url);
  // The version of the first probe URL the system can open; 0 when none.
  template <size_t N>
  int32_t firstVersion(const std::pair<int32_t, const char*> (&probes)[N]) const;
  void loginAnswer(const base::DictionaryRef& data);
  void commandAnswer(const std::string& command, const base::DictionaryRef& data);

  std::shared_ptr<platform::AppRouter> appRouter_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::DeviceProfile> deviceProfile_;
  std::shared_ptr<platform::Clock> clock_;
  ZuzurivApiInterface& content_;
  OpenApiState state_;
};

}  // namespace portico::sdk::koko_openapi
