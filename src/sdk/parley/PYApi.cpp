#include "sdk/parley/PYApi.h"

#include <cstdlib>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/json/JSONSerialization.h"
#include "platform/runloop/Clock.h"
#include "sdk/common/Registrations.h"
#include "sdk/parley/AppCommunicate.h"
#include "sdk/parley/AppCommunicateData.h"
#include "sdk/parley/PYApiRegister.h"
#include "sdk/parley/ParleyApiUtil.h"
#include "sdk/parley/TallyHook.h"
#include "sdk/parley/WapAuthHandler.h"

namespace portico::sdk::parley {

namespace {

bool emptyText(const message::Text& text) { return !text || text->empty(); }

// Counts UTF-16 units, not bytes. An absent text counts as 0, so an optional field passes the
// upper limits below.
size_t length(const message::Text& text) { return text ? base::text::utf16Length(*text) : 0; }

// A missing key and a value without leading digits both give 0, so a caller cannot tell either
// from a real "0". "12x" gives 12.
int integerOf(const std::map<std::string, std::string>& params, const char* key) {
  auto found = params.find(key);
  return found == params.end() ? 0
                               : static_cast<int>(std::strtol(found->second.c_str(), nullptr, 10));
}

message::Text valueOf(const std::map<std::string, std::string>& params, const char* key) {
  auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

std::string_view queryOf(std::string_view url) {
  size_t mark = url.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = url.substr(mark + 1);
  size_t hash = query.find('#');
  return hash == std::string_view::npos ? query : query.substr(0, hash);
}

}  // namespace

ParleyServices ParleyServices::from(const platform::Platform& platform,
                                    std::shared_ptr<stats::TallyHelperFacade> tally) {
  // The braces fill the fields by position, so this list must follow the declaration order in
  // ParleyServices. The two web authorization fields are assigned by name afterwards.
  ParleyServices services{
      platform.pasteboards,      platform.bundle,        platform.notificationCenter,
      platform::Clock::system(), platform.deviceProfile, platform.appRouter,
      std::move(tally)};
  services.mainRunLoop = platform.mainRunLoop;
  services.webViewFactory = platform.sdkWebViewFactory;
  return services;
}

ParleySettings ParleySettings::fromRegistrations(const base::DictionaryRef& registrations) {
  ParleySettings settings;
  // Any text names the authorization pages (an empty one: none); the store only a non-empty one.
  const base::Value* webAuth = registrations ? registrations->find("ParleyWebAuthURL") : nullptr;
  // A missing or non-text entry leaves webAuthURL unset, which stays distinct from an entry
  // holding an empty text.
  if (std::optional<std::string_view> url = webAuth ? webAuth->asString() : std::nullopt) {
    settings.webAuthURL = std::string(*url);
  }
  common::readRegisteredText(registrations, "ParleyStoreURL", settings.storeURL);
  return settings;
}

// The order of the members in the class matters here: services_ and settings_ are moved in first
// and read by the later initializers, and util_ and hook_ must exist before register_, which keeps
// references to both. Destruction runs in reverse, so register_ goes before what it refers to.
PYApi::PYApi(ParleyServices services, ParleySettings settings)
    : services_(std::move(services)),
      settings_(std::move(settings)),
      util_(std::make_unique<ParleyApiUtil>(*services_.deviceProfile)),
      hook_(std::make_unique<TallyHook>(services_.tally)),
      register_(std::make_unique<PYApiRegister>(
          PYApiRegister::Services{services_.pasteboards, services_.bundle,
                                  services_.notificationCenter, services_.clock},
          *util_, *hook_)),
      communicate_(std::make_unique<AppCommunicate>(services_.pasteboards, util_->isiOS7plus())),
      wapAuth_(std::make_unique<WapAuthHandler>(
          WapAuthHandler::Services{services_.mainRunLoop, services_.webViewFactory,
                                   services_.appRouter, settings_.webAuthURL})) {}

// Defined here because the header only forward-declares the classes held by unique_ptr, and
// deleting them needs their full definitions.
PYApi::~PYApi() = default;

bool PYApi::registerApp(std::string_view appId) { return registerApp(appId, std::nullopt); }

bool PYApi::registerApp(std::string_view appId, const std::optional<std::string>& description) {
  if (appId.empty()) return false;
  // The id is kept before the registration is attempted and stays set when that fails, so later
  // calls can build URLs even after a false result. An empty id is refused above and leaves the
  // earlier one in place.
  appId_ = std::string(appId);
  return register_->registerApp(appId_, description);
}

std::string PYApi::getParleyUrl(std::string_view appId, std::string_view path) {
  return "parley://app/" + std::string(appId) + "/" + std::string(path);
}

bool PYApi::isAppOpenUrl(std::string_view url, std::string_view appId) {
  // The test for an empty id is needed because the prefix would otherwise shrink to "://".
  return !appId.empty() && url.starts_with(std::string(appId) + "://");
}

std::string PYApi::getPYAppInstallUrl() const {
  return settings_.storeURL + "/cn/app/id100200400?mt=8";
}

bool PYApi::isPYAppInstalled() const {
  // Asks about the URL of the registered id, so the answer is false until registerApp has been
  // given an id. isPYAppSupportApi asks about the bare scheme and needs none.
  return appId_ && services_.appRouter && services_.appRouter->canOpenURL(getParleyUrl(*appId_));
}

bool PYApi::isPYAppSupportApi() const {
  return services_.appRouter && services_.appRouter->canOpenURL("parley://");
}

bool PYApi::openPYApp() {
  // The account is dropped even when the call then fails for want of an id or a router.
  conversationAccount_.reset();
  if (!appId_ || !services_.appRouter) return false;
  return services_.appRouter->openURL(getParleyUrl(*appId_));
}

// Builds the record, stores it under the registered id and returns the URL that announces it. The
// order matters: the record must be stored before the caller opens the URL, since the URL holds
// none of the request's content.
std::optional<std::string> PYApi::packReq(const message::BaseReq& request) {
  if (!appId_) return std::nullopt;
  AppCommunicateData record(util_->isiOS7plus());
  record.setConversationAccount(conversationAccount_);
  if (!record.ReqToData(request)) return std::nullopt;
  if (!communicate_->setAppCommunicateData(record, *appId_)) return std::nullopt;
  // Cleared only once the record is stored. A refused request returns earlier and leaves the
  // account for the next attempt.
  conversationAccount_.reset();
  return getParleyUrl(*appId_, "sendreq/?");
}

std::optional<std::string> PYApi::packResp(const message::BaseResp& response) {
  if (!appId_) return std::nullopt;
  AppCommunicateData record(util_->isiOS7plus());
  record.setConversationAccount(conversationAccount_);
  // Marks the record as a reply and copies the error code into the record itself, next to whatever
  // RespToData writes. Otherwise the steps are those of packReq, including when the account is
  // cleared.
  record.setReturnFromApp(true);
  record.setResult(response.errCode);
  if (!record.RespToData(response)) return std::nullopt;
  if (!communicate_->setAppCommunicateData(record, *appId_)) return std::nullopt;
  conversationAccount_.reset();
  return getParleyUrl(*appId_, "sendresp/?");
}

namespace {

// The facade's share content as the SDK's media message.
std::shared_ptr<message::PYMediaMessage> mediaMessageOf(const api::PYMediaMessage& in) {
  auto out = message::PYMediaMessage::message();
  out->title = in.title;
  out->description = in.description;
  out->thumbData = in.thumbData;
  // At most one branch applies, since the variant holds one alternative. When none matches,
  // mediaObject stays as message() created it and only the title, description and thumbnail are
  // carried over.
  if (auto* image = std::get_if<api::PYImageObject>(&in.mediaObject)) {
    auto object = message::PYImageObject::object();
    object->imageData = image->imageData;
    object->imageUrl = image->imageUrl;
    out->mediaObject = object;
  } else if (auto* music = std::get_if<api::PYMusicObject>(&in.mediaObject)) {
    auto object = message::PYMusicObject::object();
    object->musicUrl = music->musicUrl;
    object->musicDataUrl = music->musicDataUrl;
    object->musicLowBandDataUrl = music->musicLowBandDataUrl;
    object->musicLowBandUrl = music->musicLowBandUrl;
    out->mediaObject = object;
  } else if (auto* page = std::get_if<api::PYWebpageObject>(&in.mediaObject)) {
    auto object = message::PYWebpageObject::object();
    object->webpageUrl = page->webpageUrl;
    out->mediaObject = object;
  } else if (auto* video = std::get_if<api::PYVideoObject>(&in.mediaObject)) {
    auto object = message::PYVideoObject::object();
    object->videoUrl = video->videoUrl;
    object->videoLowBandUrl = video->videoLowBandUrl;
    out->mediaObject = object;
  }
  return out;
}

}  // namespace

// Translates the facade's variant into the matching SDK class and passes it to the pointer
// overload, which picks the transport. The translated request is a local, so it lives only until
// that call returns.
bool PYApi::sendReq(const api::PYReq& request) {
  if (auto* share = std::get_if<api::SendMessageToPYReq>(&request)) {
    message::SendMessageToPYReq req;
    req.bText = share->bText;
    req.scene = share->scene;
    req.text = share->text;
    if (share->message) req.message = mediaMessageOf(*share->message);
    return sendReq(&req);
  }
  if (auto* pay = std::get_if<api::PayReq>(&request)) {
    message::PayReq req;
    req.openID = pay->openID;
    req.partnerId = pay->partnerId;
    req.prepayId = pay->prepayId;
    req.package = pay->package;
    req.nonceStr = pay->nonceStr;
    req.sign = pay->sign;
    req.timeStamp = pay->timeStamp;
    return sendReq(&req);
  }
  // Share and pay requests have returned by now. std::get throws if the variant holds anything but
  // SendAuthReq, so a new alternative needs its own branch above.
  const auto& auth = std::get<api::SendAuthReq>(request);
  message::SendAuthReq req;
  req.scope = auth.scope;
  req.state = auth.state;
  return sendReq(&req);
}

// Chooses the transport by the request's dynamic type. The five types tested here have methods of
// their own with their own checks; anything else, such as a share message, goes out as a stored
// record through packReq.
bool PYApi::sendReq(const message::BaseReq* request) {
  if (!request) return false;
  if (auto* r = dynamic_cast<const message::SendAuthReq*>(request)) return auth(r);
  if (auto* r = dynamic_cast<const message::PayReq*>(request)) return pay(r);
  if (auto* r = dynamic_cast<const message::JumpToBizProfileReq*>(request)) return openProfile(r);
  if (auto* r = dynamic_cast<const message::JumpToBizWebviewReq*>(request))
    return jumpToBizWebview(r);
  if (auto* r = dynamic_cast<const message::AddCardToPYCardPackageReq*>(request)) {
    // The request is const here, but addCardToPYCardPackageReq fills in missing extMsg texts, so
    // it works on a copy and the caller's cards stay untouched.
    message::AddCardToPYCardPackageReq copy = *r;
    return addCardToPYCardPackageReq(&copy);
  }
  auto url = packReq(*request);
  return url && services_.appRouter && services_.appRouter->openURL(*url);
}

bool PYApi::sendResp(const message::BaseResp* response) {
  if (!response) return false;
  auto url = packResp(*response);
  return url && services_.appRouter && services_.appRouter->openURL(*url);
}

// From iOS 7 on, scope and state travel in the URL and a non-empty scope is required; before that
// the request goes through packReq like a share. Scope "a" without a state gives
// "auth/?scope=a&state=", so the state key is present even when empty.
bool PYApi::auth(const message::SendAuthReq* request) {
  if (!request) return false;
  std::optional<std::string> url;
  if (util_->isiOS7plus()) {
    if (emptyText(request->scope) || !appId_) return false;
    std::string path =
        "auth/?scope=" + pyApi_stringByEscapingForURLArgument(*request->scope) +
        "&state=" + pyApi_stringByEscapingForURLArgument(request->state.value_or(""));
    conversationAccount_.reset();
    url = getParleyUrl(*appId_, path);
  } else {
    url = packReq(*request);
  }
  return url && services_.appRouter && services_.appRouter->openURL(*url);
}

bool PYApi::pay(const message::PayReq* request) {
  if (!request) return false;
  // All five texts must be present and non-empty, which is also what lets the lambda below
  // dereference them without a check. timeStamp is not tested, so 0 is sent as it is.
  for (const message::Text* value : {&request->package, &request->partnerId, &request->prepayId,
                                     &request->sign, &request->nonceStr}) {
    if (emptyText(*value)) return false;
  }
  auto e = [](const message::Text& text) { return pyApi_stringByEscapingForURLArgument(*text); };
  std::string path = "pay/?nonceStr=" + e(request->nonceStr) + "&package=" + e(request->package) +
                     "&partnerId=" + e(request->partnerId) + "&prepayId=" + e(request->prepayId) +
                     "&timeStamp=" + std::to_string(request->timeStamp) +
                     "&sign=" + e(request->sign) + "&signType=SHA1";
  // The account goes once the fields are accepted, before the id and router are checked. A request
  // refused for an empty field keeps it.
  conversationAccount_.reset();
  if (!appId_ || !services_.appRouter) return false;
  return services_.appRouter->openURL(getParleyUrl(*appId_, path));
}

bool PYApi::openProfile(const message::JumpToBizProfileReq* request) {
  // The limits count UTF-16 units and are inclusive: a username of 1024 units passes and one of
  // 1025 is refused. An absent extMsg has length 0, passes, and is left out of the path.
  if (!request || length(request->username) > 1024 || length(request->extMsg) > 2048 ||
      emptyText(request->username)) {
    return false;
  }
  std::string path = "openprofile/?username=" + *request->username +
                     "&profiletype=" + std::to_string(request->profileType);
  if (!emptyText(request->extMsg)) path += "&extmsg=" + *request->extMsg;
  if (!appId_ || !services_.appRouter) return false;
  return services_.appRouter->openURL(getParleyUrl(*appId_, path));
}

bool PYApi::jumpToBizWebview(const message::JumpToBizWebviewReq* request) {
  // Only webType 0 is accepted, so the path below always carries "webtype=0". The length limits
  // are those of openProfile.
  if (!request || request->webType != 0 || length(request->tousrname) > 1024 ||
      length(request->extMsg) > 2048 || emptyText(request->tousrname)) {
    return false;
  }
  std::string path = "jumptobizwebview/?webtype=" + std::to_string(request->webType) +
                     "&tousername=" + *request->tousrname;
  if (!emptyText(request->extMsg)) path += "&extmsg=" + *request->extMsg;
  if (!appId_ || !services_.appRouter) return false;
  return services_.appRouter->openURL(getParleyUrl(*appId_, path));
}

// Packs 1 to 40 cards into one flat JSON object with numbered keys: two cards give "id0", "ext0",
// "id1" and "ext1". One bad card refuses the whole request before anything is opened.
bool PYApi::addCardToPYCardPackageReq(message::AddCardToPYCardPackageReq* request) {
  if (!request || request->cardAry.size() > 40 || request->cardAry.empty()) return false;
  base::DictionaryRef cards = base::Dictionary::make();
  for (size_t i = 0; i < request->cardAry.size(); ++i) {
    message::PYCardItem& card = request->cardAry[i];
    if (length(card.cardId) > 1024 || emptyText(card.cardId) || length(card.extMsg) > 2048) {
      return false;
    }
    // Writes into the caller's request, so that each card has an ext entry and the dereference
    // below has a value. Cards ahead of a refused one keep this change.
    if (emptyText(card.extMsg)) card.extMsg = "";
    cards->set("id" + std::to_string(i), base::Value(*card.cardId));
    cards->set("ext" + std::to_string(i), base::Value(*card.extMsg));
  }
  platform::JSONWritingOptions options;
  options.prettyPrinted = true;
  auto json = platform::JSONSerialization::stringWithJSONObject(base::Value(cards), options);
  if (!json.ok()) return false;
  // The path and the JSON are escaped together, once. getParleyUrl adds the scheme and the id
  // afterwards, so those stay as they are.
  std::string path = base::text::percentEscape("cardpackage/?" + *json);
  if (!appId_ || !services_.appRouter) return false;
  return services_.appRouter->openURL(getParleyUrl(*appId_, path));
}

// Splits at "&" and then at the first "=". A repeated key keeps its last value: "a=1&a=2" gives a
// = "2". An empty key is stored like any other.
std::map<std::string, std::string> PYApi::parseURLParams(std::string_view query) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  // The bound includes query.size(), so the piece after a trailing "&" is visited too; it is empty
  // and adds nothing. For the last piece end is query.size(), start becomes one more, and the loop
  // stops.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // The value ends at a second "=", so "k=a=b" gives "a". With no second one, find returns
      // npos and substr keeps the whole value.
      value = value.substr(0, value.find('='));
      params[std::string(piece.substr(0, eq))] = std::string(value);
    }
    start = end + 1;
  }
  return params;
}

bool PYApi::sendAuthReq(const message::SendAuthReq* request,
                        std::shared_ptr<platform::ViewController> viewController,
                        const PYApiInternalDelegate& delegate) {
  if (!request) return false;
  // "Installed" also requires a registered id, so without one the request takes the web route,
  // with an empty id.
  if (isPYAppInstalled()) return sendReq(request);
  return wapAuth_->beginWapAuth(*request, std::move(viewController), appId_.value_or(""),
                                &delegate);
}

// Claims URLs that begin with the id followed by "://oauth". The code decides the outcome: absent
// gives errCode -1, "authdeny" gives -4, and any other text is passed on as the code with errCode
// left at its default.
bool PYApi::handleAuthOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate) {
  if (!appId_ || !url.starts_with(*appId_ + "://oauth")) return false;
  auto params = parseURLParams(queryOf(url));
  message::SendAuthResp response;
  message::Text code = valueOf(params, "code");
  if (!code) {
    response.errCode = -1;
  } else if (*code == "authdeny") {
    response.errCode = -4;
  } else {
    response.code = code;
  }
  response.errStr = valueOf(params, "reason");
  response.state = valueOf(params, "state");
  response.lang = valueOf(params, "lang");
  response.country = valueOf(params, "country");
  // The web authorization is ended before the delegate hears of the reply, so a delegate that
  // starts a new one from onResp does not have it ended here.
  wapAuth_->endWapAuth();
  if (delegate && delegate->onResp) delegate->onResp(response);
  return true;
}

bool PYApi::handlePayOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate) {
  if (!appId_) return false;
  std::string prefix = *appId_ + "://pay/";
  if (!url.starts_with(prefix) || url.size() <= prefix.size()) return false;
  auto params = parseURLParams(queryOf(url));
  message::PayResp response;
  response.returnKey = valueOf(params, "returnKey");
  response.errCode = integerOf(params, "ret");
  response.errStr = valueOf(params, "notifyStr");
  if (delegate && delegate->onResp) delegate->onResp(response);
  return true;
}

bool PYApi::handleAddCardOpenUrl(std::string_view url, const PYApiInternalDelegate* delegate) {
  if (!appId_) return false;
  std::string prefix = *appId_ + "://cardPackage/";
  if (!url.starts_with(prefix) || url.size() <= prefix.size()) return false;
  auto params = parseURLParams(queryOf(url));
  message::AddCardToPYCardPackageResp response;
  response.errCode = integerOf(params, "errCode");
  std::vector<message::PYCardItem> cards;
  message::Text info = valueOf(params, "addCardInfo");
  std::optional<std::string> decoded;
  // parseURLParams leaves values escaped, so the JSON has to be unescaped before parsing.
  // Splitting comes first, which keeps an escaped "&" inside the JSON from cutting the value
  // short.
  if (info && !info->empty()) decoded = base::text::percentUnescape(*info);
  if (decoded) {
    auto parsed = platform::JSONSerialization::JSONObjectWithData(*decoded);
    base::ArrayRef list = parsed.ok() ? parsed->asArray() : nullptr;
    // Text that is not a JSON array gives no cards, yet the reply still goes out with its errCode
    // and the URL counts as handled.
    if (list) {
      for (const base::Value& element : *list) {
        base::DictionaryRef card = element.asDictionary();
        if (!card) continue;
        message::PYCardItem item;
        base::Value id = card->get("card_id");
        base::Value ext = card->get("card_ext");
        if (std::optional<std::string_view> text = id.asString()) item.cardId = std::string(*text);
        if (std::optional<std::string_view> text = ext.asString()) item.extMsg = std::string(*text);
        item.cardState = static_cast<uint32_t>(card->get("is_succ").intValue());
        // Elements that are no dictionary or have no non-empty card_id are dropped one by one; the
        // others keep their order.
        if (!emptyText(item.cardId)) cards.push_back(std::move(item));
      }
    }
  }
  response.cardAry = std::move(cards);
  if (delegate && delegate->onResp) delegate->onResp(response);
  return true;
}

bool PYApi::handleOpenURL(std::string_view url, const PYApiInternalDelegate* delegate) {
  if (!delegate) return false;
  // The specific forms come first because isAppOpenUrl below accepts any URL with the
  // application's scheme. Tried earlier, it would send authorization, pay and card replies to the
  // stored record. Each handler that returns true ends the search.
  if (handleAuthOpenUrl(url, delegate)) return true;
  if (handlePayOpenUrl(url, delegate)) return true;
  if (wapAuth_->handleWapOAuthOpenUrl(url)) return true;
  if (handleAddCardOpenUrl(url, delegate)) return true;
  if (!appId_ || !isAppOpenUrl(url, *appId_)) return false;
  auto record = communicate_->appCommunicateDataForAppID(*appId_);
  // A record without a command is no record of Parley's.
  if (!record || !record->propertList()) return false;
  // Kept before the command is looked at, so the account is replaced, possibly by none, even when
  // the record is then refused or its command is not listed below.
  conversationAccount_ = record->conversationAccount();
  switch (record->command()) {
    case 1010:
    case 2000:
    case 2040: {
      auto request = record->DataToReq();
      // The decoded request must be of the class that belongs to its command: 1010 with
      // ShowMessageFromPYReq, 2000 with GetMessageFromPYReq, 2040 with LaunchFromPYReq. A null
      // request fails each cast, so the dereference below is reached only with an object.
      bool fits =
          (record->command() == 1010 &&
           dynamic_cast<message::ShowMessageFromPYReq*>(request.get())) ||
          (record->command() == 2000 &&
           dynamic_cast<message::GetMessageFromPYReq*>(request.get())) ||
          (record->command() == 2040 && dynamic_cast<message::LaunchFromPYReq*>(request.get()));
      if (!fits) return false;
      if (delegate->onReq) delegate->onReq(*request);
      return true;
    }
    case 2010:
    case 2020:
    case 2030: {
      auto response = record->DataToResp();
      if (!response) return false;
      if (delegate->onResp) delegate->onResp(*response);
      return true;
    }
    default:
      // A record with another command counts as handled although the delegate is not called.
      return true;
  }
}

bool PYApi::handleOpenURL(std::string_view url, const PYApiDelegate& delegate) {
  PYApiInternalDelegate internal;
  // The lambdas hold the caller's delegate by reference, which is enough because `internal` is
  // used only during this call. A callback the caller left empty stays empty here, and the
  // handlers skip it. The request's content is not passed on.
  if (delegate.onReq) internal.onReq = [&delegate](const message::BaseReq&) { delegate.onReq(); };
  if (delegate.onResp) {
    internal.onResp = [&delegate](const message::BaseResp& response) {
      // Absent texts become empty strings for the facade. A reply of another class, such as the
      // card reply, reaches no callback, while the call still returns true.
      if (auto* r = dynamic_cast<const message::SendAuthResp*>(&response)) {
        delegate.onResp(parley::SendAuthResp{r->errCode, r->errStr.value_or(""),
                                             r->code.value_or(""), r->state.value_or("")});
      } else if (auto* r = dynamic_cast<const message::PayResp*>(&response)) {
        delegate.onResp(parley::PayResp{r->errCode, r->returnKey.value_or(""), r->type});
      } else if (auto* r = dynamic_cast<const message::SendMessageToPYResp*>(&response)) {
        delegate.onResp(parley::SendMessageToPYResp{r->errCode, r->errStr.value_or("")});
      }
    };
  }
  return handleOpenURL(url, &internal);
}

}  // namespace portico::sdk::parley
