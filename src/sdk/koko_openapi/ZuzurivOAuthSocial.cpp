// The social requests of ZuzurivOAuth: story, invitation, challenge and gift, handed to Plaza
// (version 4 on) or to the SDK's local page.
#include <chrono>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/AlertView.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZOpenSDKErrorUtil.h"
#include "sdk/koko_openapi/ui/ZZUiKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

namespace portico::sdk::koko_openapi {

namespace {

// A missing text becomes an empty one, so callers need no separate case for it. The explicit
// std::string copies the trimmed characters before the temporary made by value_or goes away.
std::string trimmed(const std::optional<std::string>& text) {
  return std::string(base::text::trim(text.value_or("")));
}

// Builds the argument of sendCommandToPlaza from the pair lists below. The values go in as text,
// so codes such as "53" travel as strings and not as numbers.
base::DictionaryRef dictionaryOf(const QueryPairs& pairs) {
  auto d = base::Dictionary::make();
  for (const auto& [key, value] : pairs) d->set(key, value);
  return d;
}

}  // namespace

// Hashes prefix, access token, app id, open id and suffix, joined in this order with no
// separators; a value that is not set counts as empty. The order is part of the result, so moving
// one term changes the digest. The local pages of invitation, challenge and gift get it as
// "encrytoken", next to the plain token.
std::string ZuzurivOAuth::localEncrytedToken() const {
  // The secret's prefix and suffix are settings; the values go in between as they are (no
  // format string is made of them).
  const KokoOpenApiSettings& s = context_.settings();
  return *ZuzurivApiUtil::md5(s.localTokenPrefix + accessToken_.value_or("") + appId_.value_or("") +
                              openId_.value_or("") + s.localTokenSuffix);
}

void ZuzurivOAuth::showAlert(const std::string& title, const std::string& message,
                             const std::string& button) {
  // Without an application there is nothing to show the alert on; the callers still refuse the
  // request by returning false.
  if (!context_.services().application) return;
  auto alert =
      std::make_shared<platform::AlertView>(context_.services().application, title, message);
  // The alert's only button is also its cancel button: addButtonWithTitle gives the index that
  // marks it as such.
  alert->setCancelButtonIndex(alert->addButtonWithTitle(button));
  alert->show();
}

std::optional<std::string> ZuzurivOAuth::localPageURL(const QueryPairs& query) const {
  auto page = context_.services().bundle->pathForResource("local", "html",
                                                          "ZuzurivOpenApi_IOS_Bundle.bundle");
  if (!page) return std::nullopt;
  // The kit recognises its local pages by this form of their address.
  std::string base = platform::net::URL::fileURLWithPath(page->string()).absoluteString();
  if (base.rfind("file:///", 0) == 0) base = "file://localhost/" + base.substr(8);
  return URLTools::GetURLWithParam(base, query);
}

void ZuzurivOAuth::showLocalPage(const QueryPairs& query, const std::string& title) {
  std::optional<std::string> url = localPageURL(query);
  // The request methods get no word of this: their true means that the request passed its checks,
  // not that a dialog is on the screen.
  if (!url) {
    base::log("ZuzurivOAuth: the SDK's local page is missing; no dialog opens");
    return;
  }
  // Set only once an address exists, so a missing page leaves the earlier record as it was.
  lastLocalPage_ = {*url, title};
  tcUiKit()->popWebViewWnd(*url, title, dialogKitDelegate());
}

// Creates the kit on first use and hands out the same one afterwards. It is given the app id as it
// stands at that first call.
std::shared_ptr<ZZUiKit> ZuzurivOAuth::tcUiKit() {
  if (!tcUiKit_)
    tcUiKit_ =
        ZZUiKit::initWithAppId(context_.uiServices(), context_.dataReport(), appId_.value_or(""));
  return tcUiKit_;
}

// One delegate serves all the dialogs opened here. It sends each page load of a dialog through
// webViewKitShouldStartLoad, which is how the page's answer gets back to the app.
std::shared_ptr<ZZWebViewKitDelegate> ZuzurivOAuth::dialogKitDelegate() {
  if (!dialogKitDelegate_) {
    dialogKitDelegate_ = std::make_shared<ZZWebViewKitDelegate>();
    // This object owns the delegate, so a strong reference in the callback would form a cycle and
    // neither would be freed. weak_from_this needs the object to be held by a shared_ptr already.
    std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
    dialogKitDelegate_->webViewKitShouldStartLoadWithRequest =
        [weak](ZZWebViewKit&, const platform::net::URLRequest& request, platform::NavigationType) {
          auto self = weak.lock();
          // Once the ZuzurivOAuth is gone, the dialog's loads simply go ahead.
          return self ? self->webViewKitShouldStartLoad(request.url().absoluteString()) : true;
        };
    // The dialog's close and load failures end nothing here: the page reports its result by URL.
  }
  return dialogKitDelegate_;
}

bool ZuzurivOAuth::webViewKitShouldStartLoad(std::string_view url) {
  auto parsed = platform::net::URL::parse(url);
  if (!parsed || parsed->scheme() != "zuzuriv" + appId_.value_or("")) return true;
  // Any address with the app's scheme closes the dialog, even when its host or path is not
  // understood below.
  if (tcUiKit_ && tcUiKit_->webViewKit()) tcUiKit_->webViewKit()->doClose();
  const std::string host = parsed->host();
  auto session = sessionDelegate_.lock();
  // responseDidReceived has to be set even for a story, although a story may then be answered
  // through sendStoryResponse instead.
  if (host.empty() || !session || !session->responseDidReceived) return false;
  const std::string path = parsed->path();
  std::shared_ptr<APIResponse> response;
  if (path == "/success") {
    response = ZZOpenSDKErrorUtil::apiResponseFromErrorCode(0);
    // retCode is set by hand after the factory call: 0 for success, 1 for both cancel and fail.
    // Those two differ only in the error code passed to the factory, 2 against 12.
    response->retCode = 0;
  } else if (path == "/cancel") {
    response = ZZOpenSDKErrorUtil::apiResponseFromErrorCode(2);
    response->retCode = 1;
  } else if (path == "/fail") {
    response = ZZOpenSDKErrorUtil::apiResponseFromErrorCode(12);
    response->retCode = 1;
  } else {
    // An unknown path ends here: the dialog is closed and the session delegate hears nothing.
    return false;
  }
  auto json = base::Dictionary::make(base::Mutability::Mutable);
  forEachQueryPiece(parsed->query(), [&json](std::string_view piece) {
    size_t eq = piece.find('=');
    // Only pieces with exactly one "=" count: "a=b" is kept, while "a" and "a=b=c" are skipped.
    // The key is stored as it stands; only the value is decoded, and a value that cannot be
    // decoded is left out.
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return;
    std::optional<std::string> value = URLDecodedString(piece.substr(eq + 1));
    if (value) json->set(piece.substr(0, eq), *value);
  });
  response->jsonResponse = json;
  // A story falls back to the general callback when the delegate has no sendStoryResponse. The
  // host goes along there, so the receiver can tell which request was answered.
  if (host == "SendStory" && session->sendStoryResponse) {
    session->sendStoryResponse(response);
  } else {
    session->responseDidReceived(response, host);
  }
  return false;
}

// Checks the login and the title, copies the text entries of params into a query, lays the fixed
// fields over them and opens the local page. Unlike the other requests it does not ask for Plaza's
// version. An invalid session or open id gives false without an alert.
bool ZuzurivOAuth::sendStory(base::DictionaryRef params, const std::vector<std::string>& friends) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  // Null params give an empty value here and so fail the title check, which is why the code after
  // it may use params without testing it.
  const base::Value title = params ? params->get("title") : base::Value();
  if (!title.asString() || base::text::trim(*title.asString()).empty()) {
    showAlert("分享失败", "标题不能为空", "我知道啦");
    return false;
  }
  // Taken out before the loop below, which would otherwise copy it into the page's address.
  params->remove("userData");
  if (!friends.empty()) {
    const double now =
        std::chrono::duration<double>(context_.services().clock->now().time_since_epoch()).count();
    context_.dataReport().reportDataWithTime(0, "10784", appId_, now, std::nullopt);
  }
  QueryPairs query;
  for (const std::string& key : params->keys()) {
    const base::Value v = params->get(key);
    // Entries that are not text are dropped, not converted.
    if (!v.asString()) continue;
    const bool trim = key == "title" || key == "summary" || key == "description";
    query.emplace_back(key, std::string(trim ? base::text::trim(*v.asString()) : *v.asString()));
  }
  std::string receiver;
  // Joins the ids with commas and none at the end: "A" and "B" give "A,B". No friends give an
  // empty receiver, which is still sent.
  for (const std::string& f : friends) receiver += (receiver.empty() ? "" : ",") + f;
  // Replaces an entry in place or appends a new one, so no key set here appears twice and the
  // fixed fields win over the caller's. A "source" of "x" in params, for example, goes out as "4".
  auto set = [&query](const std::string& key, const std::string& value) {
    for (auto& entry : query) {
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    }
    query.emplace_back(key, value);
  };
  set("source", "4");
  set("iface", "SendStory");
  set("platform", "iospl");
  set("access_token", accessToken_.value_or(""));
  set("keytype", "21");
  set("openid", openId_.value_or(""));
  set("oauth_consumer_key", appId_.value_or(""));
  set("receiver", receiver);
  showLocalPage(query, "分享");
  context_.dataReport().tallyReportApi("story");
  return true;
}

bool ZuzurivOAuth::sendAppInvitation(const std::optional<std::string>& description,
                                     const std::optional<std::string>& imageURL,
                                     const std::optional<std::string>& source) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string desc = trimmed(description);
  OpenApi& api = context_.openApi();
  // Both branches carry the same data under different names: "appid", "hopenid", "keystr" and
  // "app_custom" for Plaza are "oauth_consumer_key", "openid", "access_token" and "source" for the
  // page. A new field has to be added to both. Only the page gets "encrytoken".
  if (api.plazaVersion() >= 4) {
    // The hand-over's outcome is not reported: the answer comes back by URL.
    (void)api.sendCommandToPlaza("AppInvitation",
                                 dictionaryOf({{"appid", appId_.value_or("")},
                                               {"hopenid", openId_.value_or("")},
                                               {"keytype", "0x80"},
                                               {"keystr", accessToken_.value_or("")},
                                               {"platform", "iospl"},
                                               {"desc", desc},
                                               {"picurl", imageURL.value_or("")},
                                               {"app_custom", source.value_or("")}}));
  } else {
    showLocalPage({{"iface", "AppInvitation"},
                   {"platform", "iospl"},
                   {"oauth_consumer_key", appId_.value_or("")},
                   {"openid", openId_.value_or("")},
                   {"access_token", accessToken_.value_or("")},
                   {"encrytoken", localEncrytedToken()},
                   {"desc", desc},
                   {"picurl", imageURL.value_or("")},
                   {"source", source.value_or("")}},
                  "应用邀请");
  }
  return true;
}

bool ZuzurivOAuth::sendChallenge(const std::optional<std::string>& receiver,
                                 const std::optional<std::string>& type,
                                 const std::optional<std::string>& imageURL,
                                 const std::optional<std::string>& message,
                                 const std::optional<std::string>& source) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string msg = trimmed(message);
  const std::string kind = type.value_or("");
  // The type must match exactly, so "PK" is refused. This check also guards the later uses of
  // *receiver, and it lets the choices on kind below treat everything but "pk" as "brag".
  if (!receiver || receiver->empty() || (kind != "pk" && kind != "brag")) {
    showAlert("挑战炫耀", "参数错误: 接收者不能为空, 类型必须是 pk 或 brag", "OK");
    return false;
  }
  OpenApi& api = context_.openApi();
  // Plaza gets the type as a number, 53 for "pk" and 52 for "brag", while the local page gets the
  // word itself. The picture and the text are "picurl" and "sendmsg" there, "img" and "msg" on the
  // page.
  if (api.plazaVersion() >= 4) {
    (void)api.sendCommandToPlaza("AppChallenge",
                                 dictionaryOf({{"appid", appId_.value_or("")},
                                               {"hopenid", openId_.value_or("")},
                                               {"keytype", "0x80"},
                                               {"keystr", accessToken_.value_or("")},
                                               {"platform", "iospl"},
                                               {"receiver", *receiver},
                                               {"typeid", kind == "pk" ? "53" : "52"},
                                               {"picurl", imageURL.value_or("")},
                                               {"sendmsg", msg},
                                               {"app_custom", source.value_or("")}}));
  } else {
    showLocalPage({{"iface", "AppChallenge"},
                   {"platform", "iospl"},
                   {"oauth_consumer_key", appId_.value_or("")},
                   {"openid", openId_.value_or("")},
                   {"access_token", accessToken_.value_or("")},
                   {"encrytoken", localEncrytedToken()},
                   {"receiver", *receiver},
                   {"type", kind},
                   {"img", imageURL.value_or("")},
                   {"msg", msg},
                   {"source", source.value_or("")}},
                  kind == "pk" ? "发送挑战" : "向TA炫耀");
  }
  return true;
}

bool ZuzurivOAuth::sendGiftRequest(const GiftRequest& r) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const std::string msg = trimmed(r.message);
  const std::string kind = r.type.value_or("");
  // Only the type is checked. Unlike in sendChallenge, a missing receiver is accepted and sent as
  // empty text.
  if (kind != "request" && kind != "freegift") {
    showAlert("请求/赠送礼物", "参数错误: 类型必须是 request 或 freegift", "OK");
    return false;
  }
  const std::string only = r.only ? "1" : "0";
  OpenApi& api = context_.openApi();
  // With the type limited to two values above, typeid is 50 for "request" and 1 for "freegift".
  // The title, "exclude", "specified" and "only" have the same names in both branches.
  if (api.plazaVersion() >= 4) {
    (void)api.sendCommandToPlaza("AppGiftRequest",
                                 dictionaryOf({{"appid", appId_.value_or("")},
                                               {"hopenid", openId_.value_or("")},
                                               {"keytype", "0x80"},
                                               {"keystr", accessToken_.value_or("")},
                                               {"platform", "iospl"},
                                               {"receiver", r.receiver.value_or("")},
                                               {"typeid", kind == "request" ? "50" : "1"},
                                               {"title", r.title.value_or("")},
                                               {"picurl", r.imageURL.value_or("")},
                                               {"sendmsg", msg},
                                               {"app_custom", r.source.value_or("")},
                                               {"exclude", r.exclude.value_or("")},
                                               {"specified", r.specified.value_or("")},
                                               {"only", only}}));
  } else {
    showLocalPage({{"iface", "AppGiftRequest"},
                   {"platform", "iospl"},
                   {"oauth_consumer_key", appId_.value_or("")},
                   {"openid", openId_.value_or("")},
                   {"access_token", accessToken_.value_or("")},
                   {"encrytoken", localEncrytedToken()},
                   {"receiver", r.receiver.value_or("")},
                   {"type", kind},
                   {"title", r.title.value_or("")},
                   {"img", r.imageURL.value_or("")},
                   {"msg", msg},
                   {"source", r.source.value_or("")},
                   {"exclude", r.exclude.value_or("")},
                   {"specified", r.specified.value_or("")},
                   {"only", only}},
                  kind == "request" ? "请求礼物" : "赠送礼物");
  }
  return true;
}

}  // namespace portico::sdk::koko_openapi
