/*
 * Exchanges requests and answers with the Koko and Plaza applications through custom URL schemes
 * and the pasteboard. registerApp has to come first, since it sets the scheme used in outgoing
 * URLs, in the general pasteboard's key and to recognise answers. A send archives a dictionary,
 * remembers where it was put and opens a URL naming that place. The answering URL comes in through
 * handleOpenURL, and processMessage reads the data back from the remembered place and passes it to
 * loginAnswer or commandAnswer. The old session and the delegates are held weakly, so each use
 * locks them and copes with their absence.
 */
#include "sdk/koko_openapi/messaging/OpenApi.h"

#include <algorithm>
#include <cstdlib>

#include "base/Log.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/URL.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/APIResponse.h"

namespace portico::sdk::koko_openapi {

namespace {

// Used both to write and to read a named pasteboard, so the two sides must keep the same type.
constexpr const char* kNamedItemType = "plappDataType";
constexpr const char* kAnswerHost = "plapp";
constexpr int64_t kDefaultExpirySeconds = 2592000;  // 30 days

// The leading integer of a text as the platform reads it ("12ab" → 12, "x" → 0).
int64_t leadingInteger(std::string_view text) {
  // Copied because strtoll needs a terminating zero, which a string_view does not promise.
  std::string s(text);
  return std::strtoll(s.c_str(), nullptr, 10);
}

// The two segments of a path "/a/b"; none for any other shape.
std::optional<std::pair<std::string, std::string>> twoSegments(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  // Exactly one more slash is allowed: "/zz/1" gives "zz" and "1", while "/zz" and "/zz/1/2" give
  // none. "/zz/" passes with an empty second segment.
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)));
}

// A response archived in an answer's "response_data"; null when it is not one.
APIResponseRef responseFrom(const base::DictionaryRef& data) {
  if (!data) return nullptr;
  const base::Value* raw = data->find("response_data");
  if (!raw || !raw->asData()) return nullptr;
  platform::UnarchiveOptions options;
  // The bytes come from another application through the pasteboard, so decoding is limited to the
  // one class expected here.
  options.allowedClasses = {APIResponse::kClassName};
  auto decoded = platform::KeyedUnarchiver::unarchiveObjectWithData(
      *raw->asData(), kokoOpenApiCodingRegistry(), options);
  return decoded.ok() ? decoded->objectAs<APIResponse>() : nullptr;
}

}  // namespace

OpenApi::OpenApi(std::shared_ptr<platform::AppRouter> appRouter,
                 std::shared_ptr<platform::PasteboardServer> pasteboards,
                 std::shared_ptr<platform::Bundle> bundle,
                 std::shared_ptr<platform::DeviceProfile> deviceProfile,
                 std::shared_ptr<platform::Clock> clock, ZuzurivApiInterface& content)
    : appRouter_(std::move(appRouter)),
      pasteboards_(std::move(pasteboards)),
      bundle_(std::move(bundle)),
      deviceProfile_(std::move(deviceProfile)),
      clock_(std::move(clock)),
      content_(content) {}

// App id "100" gives the scheme "zuzuriv100". Calling it again replaces the scheme, and answers
// addressed to the former one no longer match.
bool OpenApi::registerApp(std::string_view appId) {
  state_.ownScheme = "zuzuriv" + std::string(appId);
  return true;
}

bool OpenApi::registerApp(std::string_view appId,
                          const std::shared_ptr<ZuzurivSessionDelegate>& delegate,
                          const std::shared_ptr<ZuzurivOAuthSession>& oldApi) {
  state_.sessionDelegate = delegate;
  state_.loginDelegate = delegate;
  state_.oldApi = oldApi;
  return registerApp(appId);
}

// Clears only the entries that still refer to the objects passed in, so a late call for an old
// session does not undo a newer registration.
void OpenApi::unRegisterApp(const std::shared_ptr<ZuzurivSessionDelegate>& delegate,
                            const std::shared_ptr<ZuzurivOAuthSession>& oldApi) {
  if (state_.sessionDelegate.lock() == delegate) state_.sessionDelegate.reset();
  if (state_.oldApi.lock() == oldApi) state_.oldApi.reset();
  // After a single sign-on start the login delegate is normally the session object itself.
  auto login = state_.loginDelegate.lock();
  // The pointers have unrelated types, so plain addresses are compared. dynamic_cast to void gives
  // the start of the complete session object, so they match only when the delegate part lies at
  // that start.
  if (login && oldApi &&
      static_cast<const void*>(login.get()) == dynamic_cast<const void*>(oldApi.get())) {
    state_.loginDelegate.reset();
  }
}

void OpenApi::unRegisterAppSessionDelegate(
    const std::shared_ptr<ZuzurivSessionDelegate>& delegate) {
  if (state_.sessionDelegate.lock() == delegate) state_.sessionDelegate.reset();
}

void OpenApi::clearParam() {
  state_.oldApi.reset();
  state_.loginDelegate.reset();
  state_.sessionDelegate.reset();
}

void OpenApi::setZuzurivAuthorizeState(int32_t state) { state_.authorizeState = state; }
int32_t OpenApi::zuzurivAuhorizeState() const { return state_.authorizeState; }

bool OpenApi::canParseURL(std::string_view url) const { return appRouter_->canOpenURL(url); }

// Returns the number of the first probe that can be opened, or 0 when none can. The probe lists
// must therefore run from the highest version down.
template <size_t N>
int32_t OpenApi::firstVersion(const std::pair<int32_t, const char*> (&probes)[N]) const {
  for (const auto& [version, probe] : probes) {
    if (canParseURL(probe)) return version;
  }
  return 0;
}

int32_t OpenApi::kokoVersion() const {
  // An application that answers to "mkokoopensdkapiV2" and "mkoko" but to none of the higher
  // schemes counts as version 3, because that row is met first.
  static constexpr std::pair<int32_t, const char*> kProbes[] = {
      {6, "zzloginmkoko2://plapp"},
      {5, "mkokoopensdkapiV3://plapp"},
      {4, "mkokowpa://plapp"},
      {3, "mkokoopensdkapiV2://plapp"},
      {2, "mkokoOpensdkSSoLogin://kokoapp"},
      {1, "mkoko://kokoapp"}};
  return firstVersion(kProbes);
}

int32_t OpenApi::plazaVersion() const {
  static constexpr std::pair<int32_t, const char*> kProbes[] = {{5, "mplazaopensdkapiV2://plapp"},
                                                                {4, "mplazaopensdkapi19://plapp"},
                                                                {3, "mplazaopensdkapi://plapp"},
                                                                {2, "mplazaopensdk://plapp"},
                                                                {1, "mplaza://plapp"}};
  return firstVersion(kProbes);
}

bool OpenApi::isPlazaInstalled() const {
  return canParseURL("mplazaopensdk://plapp") || canParseURL("mplazaopensdkapi://plapp");
}

bool OpenApi::isSupportGeneralPastboard() const { return canParseURL("mkokoopensdkapiV2://"); }
bool OpenApi::isPlazaSupportGeneralPastboard() const {
  return canParseURL("mplazaopensdkapiV2://");
}

// The scheme already starts with "zuzuriv", so app id "100" gives "com.zuzuriv.zuzuriv100".
std::string OpenApi::getGeneralPastboardNameKey() const {
  return "com.zuzuriv." + state_.ownScheme;
}

std::string OpenApi::saveDictionaryToNewPasteBoard(const base::DictionaryRef& dictionary) {
  auto pasteboard = pasteboards_->pasteboardWithUniqueName();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(dictionary)));
  if (pasteboard && data.ok()) pasteboard->setData(*data, kNamedItemType);
  const std::string name = pasteboard ? pasteboard->name() : std::string();
  // Remembered because processMessage looks for the answer on the pasteboard used by the latest
  // send.
  state_.lastPasteboardName = name;
  return name;
}

// Here the returned key is a data type on the shared general pasteboard, not a pasteboard name. It
// stays the same from send to send as long as the scheme does.
std::string OpenApi::saveDictionaryByGeneralPastboard(const base::DictionaryRef& dictionary) {
  const std::string key = getGeneralPastboardNameKey();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(dictionary)));
  if (data.ok()) pasteboards_->generalPasteboard()->setData(*data, key);
  state_.lastPasteboardName = key;
  return key;
}

base::DictionaryRef OpenApi::dictionaryFromArchive(std::span<const uint8_t> data) {
  auto decoded = platform::KeyedUnarchiver::unarchiveObjectWithData(data);
  if (!decoded.ok()) return nullptr;
  base::DictionaryRef dictionary = decoded->value().asDictionary();
  // The copy is mutable because loginAnswer removes entries from it. An archive whose root is not
  // a dictionary gives null.
  return dictionary ? dictionary->copy(base::Mutability::Mutable) : nullptr;
}

base::DictionaryRef OpenApi::getDictionaryFromPasteBoard(const std::string& name) {
  auto pasteboard = pasteboards_->pasteboardWithName(name, false);
  if (!pasteboard) return nullptr;
  std::optional<base::Bytes> data = pasteboard->dataForPasteboardType(kNamedItemType);
  return data ? dictionaryFromArchive(*data) : nullptr;
}

base::DictionaryRef OpenApi::getDictionaryFromGeneralPasteBoard(const std::string& type) {
  auto general = pasteboards_->generalPasteboard();
  std::optional<base::Bytes> data = general->dataForPasteboardType(type);
  // The entry is overwritten right after reading and before decoding, so an answer does not stay
  // on the shared pasteboard even when it cannot be decoded.
  general->setData({}, type);
  return data ? dictionaryFromArchive(*data) : nullptr;
}

bool OpenApi::openEscaped(const std::string& url) {
  const std::string escaped = platform::net::escapeURLText(url);
  platform::AppRouter& router = *appRouter_;
  return router.canOpenURL(escaped) && router.openURL(escaped);
}

bool OpenApi::openKokoWithCommand(int32_t command, const base::DictionaryRef& data) {
  // Version 2 is the first whose probe uses the scheme opened below. All checks come before the
  // save, so a refused call leaves the pasteboard and the remembered name alone.
  if (kokoVersion() < 2 || command != 0) return false;
  if (!ZzApiTool::isRegistSchemeInfoPlistFile(*bundle_, state_.ownScheme)) {
    return false;
  }
  std::string url = "mkokoOpensdkSSoLogin://SSoLogin/" + state_.ownScheme + "/";
  if (isSupportGeneralPastboard()) {
    url += saveDictionaryByGeneralPastboard(data) + "?generalpastboard=1";
  } else {
    url += saveDictionaryToNewPasteBoard(data) + "?generalpastboard=0";
  }
  return openEscaped(url);
}

bool OpenApi::openPlazaWithCommandStr(std::string_view command, const base::DictionaryRef& data) {
  if (plazaVersion() < 3 || !ZzApiTool::isRegistSchemeInfoPlistFile(*bundle_, state_.ownScheme)) {
    return false;
  }
  // Unlike the Koko URL, this one carries the command as a last path segment, as in
  // "zuzuriv100/com.zuzuriv.zuzuriv100/1?generalpastboard=1".
  std::string url = "mplazaopensdkapi://plapp/" + state_.ownScheme + "/";
  if (isPlazaSupportGeneralPastboard()) {
    url +=
        saveDictionaryByGeneralPastboard(data) + "/" + std::string(command) + "?generalpastboard=1";
  } else {
    url += saveDictionaryToNewPasteBoard(data) + "/" + std::string(command) + "?generalpastboard=0";
  }
  return openEscaped(url);
}

bool OpenApi::authorizeWithPermission(const std::vector<std::string>& permissions,
                                      const std::shared_ptr<ZuzurivLoginDelegate>& delegate,
                                      int32_t firstCall) {
  if (kokoVersion() < 2) return false;
  const platform::DeviceProfile& device = *deviceProfile_;
  // From iOS 7 on, named pasteboards are no longer shared between applications of different
  // developers, so the hand-over needs the general one.
  if (ZzApiTool::systemVersion(device) >= 7.0 && !isSupportGeneralPastboard()) return false;
  std::string scope;
  // Joins the permissions with commas and no trailing one: "a" and "b" give "a,b".
  for (const std::string& p : permissions) scope += (scope.empty() ? "" : ",") + p;
  std::optional<std::string> appName = ZzApiTool::getAppDisplayName(*bundle_);
  auto oldApi = state_.oldApi.lock();
  if (!oldApi) return false;
  std::optional<std::string> appId = oldApi->appId();
  if (!appId || appId->empty() || !appName || appName->empty()) return false;
  auto login = base::Dictionary::make({{"scope", scope},
                                       {"app_id", *appId},
                                       {"client_id", *appId},
                                       {"app_name", *appName},
                                       {"response_type", "token"}});
  base::DictionaryRef info = ZzApiTool::SDKInfo(device);
  // Copied last, so an SDK info entry replaces a login entry of the same key.
  for (const std::string& key : info->keys()) login->set(key, info->get(key));
  if (firstCall != 1) return false;
  if (!openKokoWithCommand(0, login)) return false;
  // Set only after the URL was opened, so a failed attempt keeps the previous delegate. ssoPending
  // is what lets processMessage accept the login answer.
  state_.loginDelegate = delegate;
  state_.ssoPending = true;
  return true;
}

bool OpenApi::sendCommandToPlaza(std::string_view command, const base::DictionaryRef& params) {
  return openPlazaWithCommandStr(command, params);
}

bool OpenApi::shareWithPlazaWithData(const base::DictionaryRef& params) {
  return openPlazaWithCommandStr("1", params);
}

bool OpenApi::openPlaza() {
  if (!isPlazaInstalled()) return false;
  const std::string url = "mplazaopensdk://plapp/" + state_.ownScheme + "/";
  // isPlazaInstalled is also true when only "mplazaopensdkapi" answers, so the scheme really used
  // here is tested once more.
  if (!canParseURL(url)) return false;
  return appRouter_->openURL(url);
}

// Own answers are recognised by scheme and host alone; the path is not checked until
// processMessage. Other URLs are left to the old session, whose missing answer counts as no.
bool OpenApi::canHandleOpenURL(std::string_view url) const {
  auto parsed = platform::net::URL::parse(url);
  if (parsed && parsed->scheme() == state_.ownScheme && parsed->host() == kAnswerHost) return true;
  auto oldApi = state_.oldApi.lock();
  if (oldApi) return oldApi->oldCanhandleOpenURL(url).value_or(false);
  return false;
}

bool OpenApi::handleOpenURL(std::string_view url) {
  // The content interface is asked first, so a URL it claims never reaches processMessage or the
  // old session. The session pointer passed on is null when the delegate is gone.
  if (content_.canOpenURL(url)) {
    auto session = state_.sessionDelegate.lock();
    return content_.handleOpenURL(url, session.get());
  }
  auto parsed = platform::net::URL::parse(url);
  if (parsed && parsed->scheme() == state_.ownScheme && parsed->host() == kAnswerHost) {
    return processMessage(url);
  }
  if (auto oldApi = state_.oldApi.lock()) return oldApi->handleOpenURL(url).value_or(false);
  return false;
}

base::DictionaryRef OpenApi::dictionaryByParseUrlFromSeparator(std::string_view text,
                                                               std::string_view separator) {
  auto result = base::Dictionary::make();
  size_t at = text.find(separator);
  if (at == std::string_view::npos || separator.empty()) {
    return result->copy(base::Mutability::Immutable);
  }
  // Pieces must hold exactly one "=" with a key before it: "a=b" is kept, while "a", "=b" and
  // "a=b=c" are dropped. Pieces that cannot be decoded are dropped too.
  forEachQueryPiece(text.substr(at + separator.size()), [&](std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0 ||
        piece.find('=', eq + 1) != std::string_view::npos) {
      return;
    }
    auto key = URLDecodedString(piece.substr(0, eq));
    auto value = URLDecodedString(piece.substr(eq + 1));
    if (key && value) result->set(*key, *value);
  });
  return result->copy(base::Mutability::Immutable);
}

bool OpenApi::processMessage(std::string_view url) {
  auto parsed = platform::net::URL::parse(url);
  if (!parsed || parsed->scheme() != state_.ownScheme) return false;
  // Split while still percent-encoded, so an escaped slash inside a segment does not count as a
  // separator.
  auto segments = twoSegments(parsed->percentEncodedPath());
  if (!segments) {
    auto oldApi = state_.oldApi.lock();
    return oldApi ? oldApi->handleOpenURL(url).value_or(false) : false;
  }
  const std::string& command = segments->second;
  const int64_t n = leadingInteger(command);
  // Comparing with the number written back rejects partial numbers: "1" is numeric, while "01",
  // "12ab" and "x" are handled as command names.
  const bool numeric = command == std::to_string(n);
  // A login answer is taken only while a single sign-on hand-over waits for one: any
  // application can open this URL, and the pasteboard's name is predictable.
  if (numeric && n == 0 && !state_.ssoPending) {
    base::log("OpenApi: a login answer arrived while no single sign-on was pending; ignored");
    return false;
  }
  base::DictionaryRef params = dictionaryByParseUrlFromSeparator(url, "?");
  const base::Value g = params->get("generalpastboard");
  // With no send remembered, for example when the application was restarted during the hand-over,
  // the general pasteboard's key is the only one that can be rebuilt.
  if (!state_.lastPasteboardName) state_.lastPasteboardName = getGeneralPastboardNameKey();
  base::DictionaryRef data;
  if (g.asString() && *g.asString() == "1") {
    data = getDictionaryFromGeneralPasteBoard(*state_.lastPasteboardName);
  } else {
    data = getDictionaryFromPasteBoard(*state_.lastPasteboardName);
    // Finding nothing on the named pasteboard counts as a cancelled login. The general pasteboard
    // has no such substitute: there the data stays null, and loginAnswer returns without calling
    // the delegate.
    if (!data) data = base::Dictionary::make({{"user_cancelled", "YES"}});
  }
  if (numeric && n == 0) {
    // Cleared before the delegate is called, so one hand-over accepts one answer, and a new
    // sign-on started from inside the callback stays pending.
    state_.ssoPending = false;
    loginAnswer(data);
  } else if (numeric && n == 1) {
    commandAnswer("SendStory", data);
  } else if (!numeric && !command.empty()) {
    commandAnswer(command, data);
  }
  // Also reached for an empty command or a number other than 0 and 1; the URL counts as handled
  // although no delegate was called.
  return true;
}

void OpenApi::commandAnswer(const std::string& command, const base::DictionaryRef& data) {
  APIResponseRef response = responseFrom(data);
  auto session = state_.sessionDelegate.lock();
  if (!response || !session) return;
  // A handler registered for this command takes precedence, and responseDidReceived is the
  // fallback. Both the pointer and the function it points to may be empty.
  if (const auto* handler = session->responseHandlerForCommand(command); handler && *handler) {
    (*handler)(response);
  } else if (session->responseDidReceived) {
    session->responseDidReceived(response, command);
  }
}

void OpenApi::loginAnswer(const base::DictionaryRef& data) {
  // Reset before any early return, so a missing or cancelled answer also ends the authorizing
  // state.
  state_.authorizeState = kZuzurivAuthorizeIdle;
  auto oldApi = state_.oldApi.lock();
  if (!data || !oldApi) return;
  auto login = state_.loginDelegate.lock();
  const base::Value cancelled = data->get("user_cancelled");
  // A cancellation leaves the ids and tokens already held by the old session untouched.
  if (cancelled.asString() && *cancelled.asString() == "YES") {
    if (login && login->zuzurivDidNotLogin) login->zuzurivDidNotLogin(true);
    return;
  }
  auto text = [](const base::Value& v) {
    return v.asString() ? std::optional<std::string>(*v.asString()) : std::nullopt;
  };
  const std::optional<std::string> openId = text(data->get("openid"));
  // Set even when the answer has no open id, so the value of an earlier login does not survive.
  // The fields handed over are then removed, which keeps them out of the pass data.
  oldApi->setOpenId(openId);
  oldApi->setAccessToken(text(data->get("access_token")));
  data->remove("openid");
  data->remove("access_token");
  const platform::WallTime now = clock_->now();
  const base::Value e = data->get("expires_in");
  platform::WallTime expiry;
  if (e.isNull()) {
    expiry = now + std::chrono::seconds(kDefaultExpirySeconds);
  } else {
    // The span may arrive as text or as a number; "7200" puts the expiry two hours from now.
    const int64_t seconds = e.asString() ? leadingInteger(*e.asString()) : e.intValue();
    // No expiry for 0; a span too long for the clock counts as none as well.
    constexpr int64_t kCentury = int64_t{100} * 366 * 24 * 3600;
    // Limiting the span to 3162240000 seconds either way keeps the sum within the clock's range. A
    // negative span such as -5 gives a time already past.
    expiry = seconds == 0 || seconds > kCentury
                 ? platform::WallTime::max()
                 : now + std::chrono::seconds(std::max(seconds, -kCentury));
  }
  oldApi->setExpirationDate(expiry);
  data->remove("expires_in");
  // Removed only when the session accepts it; otherwise it stays in the dictionary and reaches the
  // caller through the pass data.
  if (oldApi->setEncryToken(data->get("encrytoken"))) data->remove("encrytoken");
  if (data->contains("pay_token") && oldApi->setPayToken(data->get("pay_token"))) {
    data->remove("pay_token");
  }
  // Comes after the removals, so it holds just what the session did not take.
  oldApi->setPassData(data);
  if (!login) return;
  // The token and expiry are read back from the session, so success depends on what it actually
  // stored. The false passed below tells a failed login from a cancelled one.
  if (openId && oldApi->accessToken() && oldApi->expirationDate()) {
    if (login->zuzurivDidLogin) login->zuzurivDidLogin();
  } else if (login->zuzurivDidNotLogin) {
    login->zuzurivDidNotLogin(false);
  }
}

}  // namespace portico::sdk::koko_openapi
