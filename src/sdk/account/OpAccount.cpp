/*
 * Runs the login of an account and its API requests, and reports both to the delegate and to a log
 * service. A login goes through the separate client application when it can be opened, otherwise
 * through a web page; either way the record that comes back is stored in the token file, logged,
 * and passed on without its user token. Finished requests are logged as well, under the action
 * code found by their address. The token file ties the parts together: logins write it, the
 * validity check reads it on the main side and the log builder reads it on the log queue.
 * Callbacks that may come late hold the account weakly, so it has to be owned by a shared pointer.
 */
#include "sdk/account/OpAccount.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>

#include "base/Log.h"
#include "base/Number.h"
#include "platform/FileStream.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/LocationManager.h"
#include "platform/device/ReverseGeocoder.h"
#include "platform/ipc/AppRouter.h"
#include "platform/json/JSONSerialization.h"
#include "platform/media/Image.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ViewController.h"
#include "sdk/account/EncryptorXXTEA.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "sdk/account/OpAccountReachability.h"
#include "sdk/account/OpAccountUtil.h"
#include "sdk/common/Registrations.h"

namespace portico::sdk::account {

namespace {

// The API table: path after the API base -> action code; codes 411 and 412 are on the points
// portal.
struct UrlRow {
  // Sent as the log item's "optionAction" when a request to this address finishes.
  const char* code;
  // Appended to the base address as it stands; no slash is put between them.
  const char* path;
  // Selects the base address: the points portal when true, the API otherwise.
  bool points;
};
constexpr UrlRow kUrlRows[] = {
    {"111", "account/captcha.do", false},
    {"112", "account/register.do", false},
    {"115", "account/qrCodeLogin.do", false},
    {"116", "account/updatePwd.do", false},
    {"117", "account/findPwd.do", false},
    {"118", "account/uploadPhoto.do", false},
    {"119", "account/getUserInfo.do", false},
    {"211", "authorized/queryStatus.do", false},
    {"213", "authorized/issueAccessToken.do", false},
    {"214", "authorized/queryList.do", false},
    {"215", "authorized/revoke.do", false},
    {"217", "clientSuit/checkUpdate.do", false},
    {"411", "getUserCoin.do", true},
    {"412", "getUserEarningList.do", true},
    {"1110", "account/updateUserInfo.do", false},
    {"1113", "account/queryTc.do", false},
    {"1116", "clientSuit/qxsuitBindMobile.do", false},
    {"1117", "clientSuit/authAccessToken.do", false},
    {"1124", "account/isUserNameExist.do", false},
    {"1126", "account/queryWqUserBill.do", false},
    {"1127", "account/queryWqUserCurrentBalance.do", false},
    {"2114", "clientSuit/login.do", false},
    {"2117", "clientSuit/evaluateSecurityLevel.do", false},
    {"2118", "clientSuit/getCaptcha.do", false},
    {"2120", "clientSuit/recomendAppList.do", false},
    {"2121", "clientSuit/recomendAppDetail.do", false},
    {"2122", "clientSuit/getLoginLog.do", false},
};

// "result" as the log writes it: a number in decimal, a text as it is, anything else empty.
std::string codeText(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isNumber()) return std::to_string(value.intValue());
  return {};
}

// Missing values and values of another type both come out as empty text, so callers cannot tell
// them from a text that is empty.
std::string textOf(const base::Value& value) {
  std::optional<std::string_view> text = value.asString();
  return text ? std::string(*text) : std::string();
}

std::string millisecondsText(platform::WallTime now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::to_string(ms);
}

// Fourteen digits without separators: year 2024, month 3, day 5, 07:08:09 becomes
// "20240305070809".
std::string localTimeText(const platform::Clock& clock, platform::WallTime now) {
  platform::LocalTime t = clock.localTime(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buffer;
}

base::Error connectionError() {
  return base::Error(kOpAccountConnectionErrorDomain, kOpAccountConnectionErrorCode,
                     base::Dictionary::make({{"error", "网络连接错误"}}));
}

}  // namespace

// The addresses and the geocoder are not taken from the platform here. Whoever wants other than
// their defaults sets them before the services go to create, because the constructor builds the
// address table from them and keeps its own copy of the services.
OpAccountServices OpAccountServices::from(const platform::Platform& platform) {
  OpAccountServices services;
  services.mainRunLoop = platform.mainRunLoop;
  services.sandbox = platform.sandbox;
  services.bundle = platform.bundle;
  services.deviceProfile = platform.deviceProfile;
  services.appRouter = platform.appRouter;
  services.urlLoader = platform.urlLoader;
  services.reachability = platform.reachability;
  services.location = platform.location;
  services.webViewFactory = platform.sdkWebViewFactory;
  services.logQueue = std::make_shared<platform::OperationQueue>("account log");
  services.clock = platform::Clock::system();
  return services;
}

// The environment variable is read after the registrations so that it wins over the registered
// geocoder address; set but empty, it counts as not set. Only the web address loses its trailing
// slashes, "a/b//" becoming "a/b"; the API and points addresses keep theirs, since table paths are
// appended to them directly.
OpAccountURLs OpAccountURLs::fromRegistrations(const base::DictionaryRef& registrations) {
  OpAccountURLs urls;
  common::readRegisteredText(registrations, "AccountAPIURL", urls.apiURL);
  common::readRegisteredText(registrations, "AccountWebURL", urls.webURL);
  common::readRegisteredText(registrations, "AccountPointsURL", urls.pointsURL);
  common::readRegisteredText(registrations, "AccountGeocoderURL", urls.geocoderURL);
  if (const char* geocoder = std::getenv(platform::kGeocoderURLVariable);
      geocoder != nullptr && *geocoder != '\0') {
    urls.geocoderURL = geocoder;
  }
  while (!urls.webURL.empty() && urls.webURL.back() == '/') urls.webURL.pop_back();
  return urls;
}

// The account has to be owned by a shared pointer from the start, because its callbacks find it
// again through weak_from_this.
std::shared_ptr<OpAccount> OpAccount::create(OpAccountServices services, std::string appKey,
                                             std::string appSecret, OpAccountDelegate delegate) {
  return std::shared_ptr<OpAccount>(new OpAccount(std::move(services), std::move(appKey),
                                                  std::move(appSecret), std::move(delegate)));
}

OpAccount::OpAccount(OpAccountServices services, std::string appKey, std::string appSecret,
                     OpAccountDelegate delegate)
    : services_(std::move(services)),
      appKey_(std::move(appKey)),
      appSecret_(std::move(appSecret)),
      delegate_(std::move(delegate)) {
  // Later code uses the clock without asking whether there is one, so it is filled in first.
  if (!services_.clock) services_.clock = platform::Clock::system();
  // Only the account writes the token file, on its own thread, and it has written nothing yet:
  // what writes cut short by a crash left beside the file is garbage, and in Documents the page
  // would list it.
  if (services_.sandbox) (void)platform::removeInterruptedWrites(tokenFilePath());
  // Needs services_.urls in its final state; the table is not built again.
  initUrlDict();
  startLocation();
}

OpAccount::~OpAccount() = default;

// Gets a single position and, if there is a geocoder, the name of its place. Both serve only as
// optional fields of the log items, so each early return here just leaves those fields out.
void OpAccount::startLocation() {
  if (!services_.location) return;
  locationManager_ = std::make_unique<platform::LocationManager>(services_.location);
  // Whether the application may use the location is the location service's question: it asks
  // the user (the desktop's location agent) when updates start.
  if (!locationManager_->locationServicesEnabled()) return;
  // The manager belongs to this account, so its calls never outlive it.
  platform::LocationManagerDelegate delegate;
  // The weak pointer is taken inside the callback and not out here: this runs within the
  // constructor, where no shared pointer owns the account yet and weak_from_this would give an
  // empty one.
  delegate.didUpdateLocations = [this](platform::LocationManager& manager,
                                       const std::vector<platform::LocationFix>& locations) {
    if (locations.empty()) return;
    const platform::LocationFix& first = locations.front();
    // Latitude first, longitude second; the log builder reads the pair in this order.
    checkinLocation_ = std::make_pair(first.latitude, first.longitude);
    // One position is enough, so updates end with the first one.
    manager.stopUpdatingLocation();
    if (!services_.geocoder) return;
    // The geocoder answers only while it lives, and the account may be gone by then.
    std::weak_ptr<OpAccount> weak = weak_from_this();
    services_.geocoder->reverseGeocode(first.latitude, first.longitude,
                                       [weak](std::optional<std::string> locality) {
                                         if (auto account = weak.lock()) {
                                           account->cityName_ = std::move(locality);
                                         }
                                       });
  };
  // The delegate is in place before updates start, so that the first position finds it.
  locationManager_->setDelegate(std::move(delegate));
  locationManager_->setDesiredAccuracy(platform::kLocationAccuracyHundredMeters);
  locationManager_->startUpdatingLocation();
}

// Makes a one-pixel PNG of the colour in the caches folder and returns its path, since the
// navigation bar takes its background as a picture file. The name carries the colour, so bytes ff,
// 80, 00, ff give "OpAccountBar-ff8000ff.png", and asking again for a colour writes the same file
// anew. Nothing is returned when the colour cannot be read or any step fails.
std::optional<std::filesystem::path> OpAccount::imageWithColor(const std::string& color) const {
  std::optional<std::array<uint8_t, 4>> rgba = OpAccountUtil::colorBytes(color);
  if (!rgba || !services_.sandbox) return std::nullopt;
  base::Result<platform::Image> image =
      platform::Image::fromRGBA(1, 1, base::Bytes(rgba->begin(), rgba->end()));
  if (!image.ok()) return std::nullopt;
  base::Result<base::Bytes> png = image->PNGRepresentation();
  if (!png.ok()) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "OpAccountBar-%02x%02x%02x%02x.png", (*rgba)[0], (*rgba)[1],
                (*rgba)[2], (*rgba)[3]);
  std::filesystem::path path = services_.sandbox->cachesDirectory() / name;
  std::error_code error;
  // The error is not looked at: without the folder the file cannot be written, and the check of
  // the stream reports that.
  std::filesystem::create_directories(path.parent_path(), error);
  platform::OutputFileStream out(path);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  out.close();
  if (!out) return std::nullopt;
  return path;
}

// Maps full addresses to action codes. The lookup compares whole strings with the request's
// address, so a request is recognised only if its address was put together from the same base and
// path.
void OpAccount::initUrlDict() {
  for (const UrlRow& row : kUrlRows) {
    urlDict_[(row.points ? services_.urls.pointsURL : services_.urls.apiURL) + row.path] = row.code;
  }
}

// Dereferences the sandbox, so callers need one to be set.
std::filesystem::path OpAccount::tokenFilePath() const {
  return services_.sandbox->documentsDirectory() / kOpAccountTokenFile;
}

// Asks afresh on each call and remembers the answer. Without a reachability service the status is
// 0.
int32_t OpAccount::checkNetwork() {
  std::unique_ptr<OpAccountReachability> reachability =
      services_.reachability
          ? OpAccountReachability::reachabilityForInternetConnection(*services_.reachability)
          : nullptr;
  remoteHostStatus_ = reachability ? reachability->currentReachabilityStatus() : 0;
  return remoteHostStatus_;
}

// Starts a login on one of two routes. Offline it ends at once with a connection error to the
// delegate. With the client application installed, the answer arrives later through handleOpenURL;
// otherwise logIn shows the page, whose answer comes through
// authorizeViewDidRecieveAuthorizationInfor.
void OpAccount::authorizeLogin(int64_t loginType, bool wapSwitchAble) {
  if (checkNetwork() == OpAccountReachability::kNotReachable) {
    if (delegate_.authorizeViewDidFailWithErrorInfo) {
      delegate_.authorizeViewDidFailWithErrorInfo(connectionError());
    }
    return;
  }
  // Set before the client application is opened, because openClientApp puts it into the address.
  loginType_ = loginType;
  if (isClientAppInstalled()) {
    (void)openClientApp();  // the answer comes as a reply URL, or never
  } else {
    logIn(millisecondsText(services_.clock->now()), wapSwitchAble);
  }
}

bool OpAccount::isClientAppInstalled() const {
  return services_.appRouter && services_.appRouter->canOpenURL("OpAccountClient://");
}

bool OpAccount::openClientApp() {
  if (!services_.appRouter) return false;
  // The client application reads its three values as they stand.
  std::string url = "OpAccountClient://?appId=" + appKey_ + "&appSecret=" + appSecret_ +
                    "&loginType=" + std::to_string(loginType_);
  bool opened = services_.appRouter->openURL(url);
  // This flag is what lets handleOpenURL accept a reply. A failed opening clears it, which also
  // ends the wait of an earlier attempt.
  awaitingClientReply_ = opened;
  return opened;
}

// Builds the login page, applies the bar style kept by setNavigationBarStyle and presents it on
// the root view controller. The time stamp is remembered and also goes to the page as a parameter.
void OpAccount::logIn(const std::string& timeStamp, bool wapSwitchAble) {
  timeStamp_ = timeStamp;
  base::DictionaryRef params = base::Dictionary::make({{"wqPass", "0"},
                                                       {"timeStamp", timeStamp},
                                                       {"isTryInput", "true"},
                                                       {"hasAgreement", "true"},
                                                       {"hideTop", "true"}});
  // isAuthValid has to be asked first: it loads the token from the file into userToken_, which is
  // then handed to the page.
  if (isAuthValid() && userToken_) params->set("userToken", *userToken_);
  params->set("switchAble", wapSwitchAble ? "true" : "false");
  auto page = std::make_shared<OpAccountAuthorizeViewController>(params, services_.webViewFactory,
                                                                 services_.urls.loginPageURL(),
                                                                 services_.urls.callbackPageURL());
  // The page can outlive the account, so its callbacks hold the account weakly and do nothing once
  // it is gone.
  std::weak_ptr<OpAccount> weak = weak_from_this();
  OpAccountAuthorizeViewDelegate pageDelegate;
  pageDelegate.authorizeViewDidRecieveAuthorizationInfor = [weak](const base::DictionaryRef& r) {
    if (auto self = weak.lock()) self->authorizeViewDidRecieveAuthorizationInfor(r);
  };
  pageDelegate.authorizeViewDidFailWithErrorInfo = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->authorizeViewDidFailWithErrorInfo(error);
  };
  pageDelegate.authorizeViewDidCancel = [weak] {
    if (auto self = weak.lock()) self->authorizeViewDidCancel();
  };
  page->setDelegate(std::move(pageDelegate));
  page->setAppId(appKey_);
  page->setAppSecret(appSecret_);
  if (navBarTitleText_ && !navBarTitleText_->empty()) {
    page->setCustomTitle(*navBarTitleText_);
    page->setTitle(*navBarTitleText_);
  }
  if (navBackBtnInfos_) page->setNavBackBtnInfos(navBackBtnInfos_);
  if (navCancelBtnInfos_) page->setNavCancelBtnInfos(navCancelBtnInfos_);
  // Held weakly: the navigation controller owns the page from here on, and cancelLogin reaches it
  // only while it still exists.
  page_ = page;
  auto navigation = platform::NavigationController::make(page);
  if (navBarBackgroundColor_) {
    if (auto picture = imageWithColor(*navBarBackgroundColor_)) {
      navigation->setNavigationBarBackgroundImage(picture->string());
    }
  }
  if (navBarTitleColor_) {
    if (auto rgba = OpAccountUtil::colorBytes(*navBarTitleColor_)) {
      // Colour bytes from 0 to 255 become fractions from 0 to 1; 51 gives 0.2.
      navigation->setNavigationBarTitleTextColor(platform::Color{
          (*rgba)[0] / 255.0, (*rgba)[1] / 255.0, (*rgba)[2] / 255.0, (*rgba)[3] / 255.0});
    }
  }
  if (!rootViewController_) {
    base::log("OpAccount: no view controller to present the login page on.");
    return;
  }
  rootViewController_->presentViewController(navigation, true);
}

// Splits at "&" and then at the first "=" of each piece. "a=1&b&c=x=y" gives a = "1" and c =
// "x=y"; b has no "=" and is dropped. Values are kept as written, without percent-decoding, and a
// repeated name keeps its last value.
base::DictionaryRef OpAccount::getParamValueFromUrl(std::string_view text) {
  base::DictionaryRef params = base::Dictionary::make();
  size_t start = 0;
  while (true) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      params->set(piece.substr(0, eq), base::Value(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

// Returns true when the address was meant for this account, even if it brought no usable record,
// and false so that others may handle it. With the application key "42" it must begin with
// "opAccount42:".
bool OpAccount::handleOpenURL(std::string_view url) {
  // Only the reply to a login through the client application that waits for it is taken; the
  // scheme is compared exactly as the application key makes it.
  const std::string prefix = "opAccount" + appKey_ + ":";
  if (!awaitingClientReply_ || url.compare(0, prefix.size(), prefix) != 0) return false;
  size_t q = url.find('?');
  // A reply without a query is taken but does not end the wait, so a complete reply can still
  // follow.
  if (q == std::string_view::npos || q + 1 >= url.size()) return true;
  std::string_view query = url.substr(q + 1);
  // A fragment would otherwise end up in the last parameter's value.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (query.empty()) return true;
  // Cleared before the record is handled, so a login takes one reply and a repeated address is
  // refused.
  awaitingClientReply_ = false;
  base::DictionaryRef record = getParamValueFromUrl(query);
  // Stored before the log is built, so the log reads this login's record.
  storeRecord(record);
  logLogin(record);
  // The user token is removed from a copy, so it stays out of the application's hands while the
  // record itself remains whole.
  base::DictionaryRef passed = record->copy(base::Mutability::Mutable);
  passed->remove("userToken");
  if (delegate_.opAccountDidAuthCallBack) delegate_.opAccountDidAuthCallBack(passed);
  return true;
}

// Writes the record to the token file with a prefix before its user token. initUserToken cuts four
// characters off again, so the prefix must stay four characters long. The file is replaced
// atomically because the log queue may be reading it at the same time. Failures are logged and not
// reported to the caller.
void OpAccount::storeRecord(const base::DictionaryRef& record) {
  // The prefix goes into a copy, because callers go on using the record with its bare token.
  base::DictionaryRef stored = record->copy(base::Mutability::Mutable);
  base::Value token = record->get("userToken");
  if (token.isString()) {
    stored->set("userToken", std::string(kOpAccountTokenPrefix) + std::string(*token.asString()));
  }
  base::Result<base::Bytes> archive = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(stored)));
  if (!archive.ok()) {
    base::log("OpAccount: the authorization record cannot be archived: " +
              archive.error().localizedDescription());
    return;
  }
  // A folder made here is on disk before the tokens in it; a failure fails the write below.
  (void)platform::makeFoldersDurably(tokenFilePath().parent_path(), 0777);
  // The tokens are the user's credentials: only the user may read the file.
  base::Status written = platform::writeFileAtomically(
      tokenFilePath(), *archive,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written.ok()) {
    base::log("OpAccount: the token file cannot be written: " +
              written.error().localizedDescription());
  }
}

// Returns null when the file cannot be opened or does not unarchive, which callers treat as no
// stored login.
base::DictionaryRef OpAccount::readTokenFile() const {
  platform::InputFileStream in(tokenFilePath());
  if (!in) return nullptr;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  base::Result<platform::ArchiveObject> root =
      platform::KeyedUnarchiver::unarchiveObjectWithData(bytes);
  if (!root.ok()) return nullptr;
  return root->value().asDictionary();
}

// Loads the stored login into the members. Without a readable file they stay as they are, so what
// is held in memory survives a missing file.
void OpAccount::initUserToken() {
  base::DictionaryRef stored = readTokenFile();
  if (!stored) return;
  base::Value token = stored->get("userToken");
  if (std::optional<std::string_view> text = token.asString()) {
    // Drops the prefix that storeRecord added: "abcdTOKEN" becomes "TOKEN". A text shorter than
    // four characters counts as no token, and substr is not called past its end.
    userToken_ = text->size() >= 4 ? std::string(text->substr(4)) : std::string();
  }
  accessToken_ = textOf(stored->get("accessToken"));
  atExpiresIn_ = textOf(stored->get("atExpiresIn"));
  utExpiresIn_ = textOf(stored->get("utExpiresIn"));
}

// Valid means that a non-empty user token is held after reading the file again; the two expiry
// texts are not consulted.
bool OpAccount::isAuthValid() {
  initUserToken();
  return userToken_.has_value() && !userToken_->empty();
}

// Members and file both have to be cleared. If only the file went, initUserToken would leave
// userToken_ standing and isAuthValid would still return true. The delegate is told last, when
// nothing of the login is left.
void OpAccount::authorizeLogOut() {
  userToken_.reset();
  accessToken_.reset();
  atExpiresIn_.reset();
  utExpiresIn_.reset();
  std::error_code ignored;  // a missing file is no failure
  std::filesystem::remove(tokenFilePath(), ignored);
  if (delegate_.opAccountDidLogOut) delegate_.opAccountDidLogOut();
}

void OpAccount::authorizeViewDidRecieveAuthorizationInfor(const base::DictionaryRef& record) {
  if (!record) return;
  // An answer without a user token must not replace the login already stored.
  if (record->contains("userToken")) storeRecord(record);
  // Comes after storing, because the log item takes the user's names and ids from the token file.
  logLogin(record);
  base::DictionaryRef passed = record->copy(base::Mutability::Mutable);
  passed->remove("userToken");
  if (delegate_.opAccountDidAuthCallBack) delegate_.opAccountDidAuthCallBack(passed);
}

void OpAccount::authorizeViewDidFailWithErrorInfo(const base::Error& error) {
  if (delegate_.authorizeViewDidFailWithErrorInfo)
    delegate_.authorizeViewDidFailWithErrorInfo(error);
}

// Ends both routes: a reply from the client application that arrives later is refused, and a login
// page that still exists is dismissed.
void OpAccount::cancelLogin() {
  awaitingClientReply_ = false;
  if (std::shared_ptr<OpAccountAuthorizeViewController> page = page_.lock()) {
    page->dismissViewControllerWhenCancel();
  }
}

void OpAccount::authorizeViewDidCancel() {
  if (delegate_.authorizeViewDidCancel) delegate_.authorizeViewDidCancel();
}

// Logs under the fixed action code 399, which has no row in kUrlRows. The result may be a text, as
// in a reply address, or a number; codeText takes both.
void OpAccount::logLogin(const base::DictionaryRef& record) {
  uploadResponseLogWithOptionAction("399", textOf(record->get("msg")),
                                    codeText(record->get("result")));
}

// The returned request is not needed here: the answer reaches the application through the
// delegate, marked with the tag.
void OpAccount::getUserInfoWithToken(std::string_view accessToken, std::string_view tag) {
  base::DictionaryRef params = base::Dictionary::make(
      {{"accessToken", accessToken}, {"clientId", appKey_}, {"version", kOpAccountVersion}});
  (void)requestWithBaseURL(services_.urls.profileURL(), params, "POST", false, tag);
}

std::shared_ptr<OpAccountRequest> OpAccount::requestWithURL(std::string_view path,
                                                            base::DictionaryRef params,
                                                            std::string_view httpMethod,
                                                            bool bParamsEncrypto,
                                                            std::string_view tag) {
  return requestWithBaseURL(services_.urls.apiURL + std::string(path), std::move(params),
                            httpMethod, bParamsEncrypto, tag);
}

// Sends a request and returns it, or returns null when offline. In the offline case the delegate
// hears of the failure before this call returns, so callers must be ready for that order.
std::shared_ptr<OpAccountRequest> OpAccount::requestWithBaseURL(std::string url,
                                                                base::DictionaryRef params,
                                                                std::string_view httpMethod,
                                                                bool bParamsEncrypto,
                                                                std::string_view tag) {
  if (checkNetwork() == OpAccountReachability::kNotReachable) {
    if (delegate_.failLodingWithError) {
      delegate_.failLodingWithError(*this, connectionError(), std::string(tag));
    }
    return nullptr;
  }
  auto request =
      OpAccountRequest::requestWithURL(services_.urlLoader, std::move(url), std::string(httpMethod),
                                       std::move(params), std::string(tag), requestDelegate());
  request->setAccount({appKey_, appSecret_});
  request->setBParamsEncrypto(bParamsEncrypto);
  // Connecting comes last, after the account's keys and the encryption choice have been set on the
  // request.
  request->connect();
  // Entries of finished requests are cleared on each new start, so the list does not grow with
  // every request made.
  std::erase_if(started_, [](const std::weak_ptr<OpAccountRequest>& r) { return r.expired(); });
  started_.push_back(request);
  return request;
}

// The list holds requests weakly, so one counts as running for as long as somebody else keeps it
// alive.
bool OpAccount::hasRunningRequests() const {
  for (const auto& request : started_) {
    if (!request.expired()) return true;
  }
  return false;
}

// Builds the callbacks given to each request. All three ignore the tag of log uploads, and for
// finished requests this is essential: the answer to an upload would otherwise be logged by
// another upload, and so on without end. Failures and raw data answers go to the delegate without
// a log item.
OpAccountRequestDelegate OpAccount::requestDelegate() {
  std::weak_ptr<OpAccount> weak = weak_from_this();
  OpAccountRequestDelegate d;
  d.didFailWithError = [weak](OpAccountRequest&, const base::Error& error, const std::string& tag) {
    auto self = weak.lock();
    if (!self || tag == kOpAccountLogTag) return;
    if (self->delegate_.failLodingWithError) self->delegate_.failLodingWithError(*self, error, tag);
  };
  d.didFinishLoadingWithResult = [weak](OpAccountRequest& request, const base::Value& result,
                                        const std::string& tag) {
    auto self = weak.lock();
    if (!self || tag == kOpAccountLogTag) return;
    base::DictionaryRef answer = result.asDictionary();
    // An address that is not in the table, such as one passed in by a caller, is logged with an
    // empty action code.
    auto action = self->urlDict_.find(request.url());
    // An answer that is not a dictionary is still logged, with empty description and code.
    self->uploadResponseLogWithOptionAction(
        action != self->urlDict_.end() ? action->second : std::string(),
        answer ? textOf(answer->get("msg")) : std::string(),
        answer ? codeText(answer->get("result")) : std::string());
    if (self->delegate_.finishLodingWithResult) {
      self->delegate_.finishLodingWithResult(*self, result, tag);
    }
  };
  d.didFinishLoadingWithDataResult = [weak](OpAccountRequest&, const base::Bytes& data,
                                            const std::string& tag) {
    auto self = weak.lock();
    if (!self || tag == kOpAccountLogTag) return;
    if (self->delegate_.finishLodingWithDataResult) {
      self->delegate_.finishLodingWithDataResult(*self, data, tag);
    }
  };
  return d;
}

// Sends one log item in three stages: gather on the calling thread, build on the log queue, upload
// from the main loop. The texts are taken by value because the build step keeps them after this
// call has returned.
void OpAccount::uploadResponseLogWithOptionAction(std::string optionAction,
                                                  std::string responseDesc,
                                                  std::string responseCode) {
  // What the item needs of the main thread's objects is read here; the token file, the item and
  // its JSON are made on the log queue, and the upload is started back on the main loop, whose
  // run loop carries it.
  base::DictionaryRef item = base::Dictionary::make();
  // Read once, so the item's local time and the envelope's millisecond time name the same moment.
  platform::WallTime now = services_.clock->now();
  item->set("timeStamp", localTimeText(*services_.clock, now));
  item->set("optionAction", optionAction);
  item->set("suiteType", "4");
  item->set("imei", services_.deviceProfile ? services_.deviceProfile->identifierForVendor() : "");
  item->set("phoneModels", services_.deviceProfile ? services_.deviceProfile->model() : "");
  item->set("sysVersion",
            "ios" + (services_.deviceProfile ? services_.deviceProfile->systemVersion() : ""));
  item->set("currentVersion", kOpAccountSDKVersion);
  item->set("networkType", services_.reachability
                               ? OpAccountUtil::getNetworkStatus(*services_.reachability)
                               : std::string());
  std::string appName =
      services_.bundle ? textOf(services_.bundle->objectForInfoDictionaryKey("CFBundleDisplayName"))
                       : std::string();
  std::string appVersion = services_.bundle ? services_.bundle->version() : std::string();
  // City and position are copied because location callbacks may change the members while the item
  // is being built.
  std::optional<std::string> city = cityName_;
  std::optional<std::pair<double, double>> location = checkinLocation_;
  std::string thirdId = appKey_;
  std::string envelopeTime = millisecondsText(now);
  std::filesystem::path tokenFile = tokenFilePath();
  std::weak_ptr<OpAccount> weak = weak_from_this();
  std::shared_ptr<platform::RunLoop> mainLoop = services_.mainRunLoop;

  // Everything is captured by value and no member is used, so the account may go away while this
  // waits in the queue. The item is shared with this call, which does not touch it after handing
  // it over.
  auto build = [=]() {
    base::DictionaryRef stored;
    {
      // Reads the path copied above and not through readTokenFile, which would need the account
      // itself.
      platform::InputFileStream in(tokenFile);
      if (in) {
        base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(bytes);
        if (root.ok()) stored = root->value().asDictionary();
      }
    }
    // Copies a text from the stored login under the log's own name for it, as with "userName" and
    // "username". Missing or non-text values leave the field out, unlike the device fields, which
    // are sent empty.
    auto fromFile = [&](const char* fileKey, const char* itemKey) {
      if (!stored) return;
      base::Value value = stored->get(fileKey);
      std::optional<std::string_view> text = value.asString();
      if (text) item->set(itemKey, *text);
    };
    fromFile("userId", "userId");
    fromFile("userName", "username");
    fromFile("openId", "openId");
    fromFile("mobileName", "bindedMobile");
    fromFile("emailName", "bindedEmail");
    if (city) item->set("city", *city);
    if (location) {
      // The pair is latitude then longitude, so longitude is the second. Six decimals are written:
      // 116.4 becomes "116.400000".
      item->set("longitude", base::formatFixed(location->second, 6));
      item->set("latitude", base::formatFixed(location->first, 6));
    }
    item->set("responseCode", responseCode);
    item->set("responseDesc", responseDesc);
    item->set("thirdId", thirdId);
    item->set("appName", appName);
    item->set("appVersion", appVersion);
    // The items travel as a JSON array in text form. It holds one item, which the envelope's
    // "itemSize" of "1" has to match.
    base::Value items = base::makeArray({base::Value(item)});
    platform::JSONWritingOptions options;
    options.prettyPrinted = true;
    base::Result<std::string> json =
        platform::JSONSerialization::stringWithJSONObject(items, options);
    // An item that cannot be written as JSON is dropped, as logging must not disturb the login or
    // request it describes.
    if (!json.ok()) return;
    base::DictionaryRef envelope =
        base::Dictionary::make({{"itemSize", "1"}, {"items", *json}, {"timeStamp", envelopeTime}});
    // The account is looked up again on the main loop; if it is gone by then, the item is not
    // sent. The upload carries the log tag that the request callbacks ignore.
    mainLoop->post([weak, envelope] {
      if (auto self = weak.lock()) {
        (void)self->requestWithURL("clientSuit/uploadResponseLog.do", envelope, "POST", true,
                                   kOpAccountLogTag);
      }
    });
  };
  if (services_.logQueue) {
    services_.logQueue->addOperationWithBlock(std::move(build));
  } else {
    // Without a queue the item is built at once on the calling thread, but the upload is still
    // posted to the main loop.
    build();
  }
}

std::string OpAccount::getInnerSign(std::string_view text, std::string_view secret) const {
  // The key comes first in this helper, the reverse of this method's own parameter order.
  return OpAccountUtil::hmacSha1WithKey(secret, text);
}

// Joins the parameters as "a=1&b=2" in the order the dictionary yields them, without escaping, and
// encrypts the result to hex. Nothing is returned when there are no parameters or the secret is
// empty.
std::optional<std::string> OpAccount::getInnerParas(const base::Dictionary& params,
                                                    std::string_view secret) {
  std::string text;
  params.forEach([&](const std::string& key, const base::Value& value) {
    if (!text.empty()) text += '&';
    text += key + "=" + OpAccountRequest::valueText(value);
    return true;
  });
  return EncryptorXXTEA::XXTEAEncryptStr(text, secret);
}

// Keeps the style for the next login page; one already shown does not change. The rules differ by
// part: both colours are replaced on every call, so leaving one out clears it, while a missing
// title keeps the earlier one.
void OpAccount::setNavigationBarStyle(std::optional<std::string> backgroundColor,
                                      std::optional<std::string> titleText,
                                      std::optional<std::string> titleColor,
                                      base::DictionaryRef backBtnInfos,
                                      base::DictionaryRef cancelBtnInfos) {
  navBarBackgroundColor_ = std::move(backgroundColor);
  navBarTitleColor_ = std::move(titleColor);
  if (titleText) navBarTitleText_ = std::move(titleText);
  // The button settings change as a pair and only when the back button's are given: cancel
  // settings alone are ignored, and back settings alone clear the cancel ones.
  if (backBtnInfos) {
    navBackBtnInfos_ = std::move(backBtnInfos);
    navCancelBtnInfos_ = std::move(cancelBtnInfos);
  }
}

}  // namespace portico::sdk::account
