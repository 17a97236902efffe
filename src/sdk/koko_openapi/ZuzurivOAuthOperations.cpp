// The named Open API operations of ZuzurivOAuth: one table of CGI path, method, delegate
// operation, server-error conversion, statistics and upload progress.
#include <array>

#include "platform/media/Image.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZOpenSDKErrorUtil.h"
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"
#include "sdk/koko_openapi/ui/ZZUiKit.h"

namespace portico::sdk::koko_openapi {

namespace {

using Handler = ZuzurivSessionDelegate::ResponseHandler ZuzurivSessionDelegate::*;

// One row drives both halves of a call: callOperation reads path, method, report and progress when
// sending, and operationResponse reads delegateOperation and convert when the answer arrives.
struct OperationSpec {
  ZuzurivOAuth::Operation operation;
  const char* path;
  const char* method;
  Handler delegateOperation;
  bool convert;   // the server's "ret" becomes detailRetCode and errorMsg
  bool report;    // reported to the statistics library
  bool progress;  // upload progress reaches the session delegate
};

// Rows are found by their operation, so their order is free apart from the first, which specOf
// falls back to. The array size must grow with a new row; a size larger than the list would leave
// a row with a null path.
constexpr std::array<OperationSpec, 14> kOperations = {{
    {ZuzurivOAuth::Operation::GetUserInfo, "user/get_simple_userinfo", "GET",
     &ZuzurivSessionDelegate::getUserInfoResponse, false, false, false},
    {ZuzurivOAuth::Operation::GetListAlbum, "photo/list_album", "GET",
     &ZuzurivSessionDelegate::getListAlbumResponse, false, false, false},
    {ZuzurivOAuth::Operation::GetListPhoto, "photo/list_photo", "GET",
     &ZuzurivSessionDelegate::getListPhotoResponse, false, false, false},
    {ZuzurivOAuth::Operation::AddShare, "share/add_share", "POST",
     &ZuzurivSessionDelegate::addShareResponse, false, true, false},
    {ZuzurivOAuth::Operation::UploadPic, "photo/upload_pic", "POST",
     &ZuzurivSessionDelegate::uploadPicResponse, false, true, true},
    {ZuzurivOAuth::Operation::AddAlbum, "photo/add_album", "POST",
     &ZuzurivSessionDelegate::addAlbumResponse, false, false, false},
    {ZuzurivOAuth::Operation::AddOneBlog, "blog/add_one_blog", "POST",
     &ZuzurivSessionDelegate::addOneBlogResponse, false, false, false},
    {ZuzurivOAuth::Operation::CheckPageFans, "user/check_page_fans", "GET",
     &ZuzurivSessionDelegate::checkPageFansResponse, false, false, false},
    {ZuzurivOAuth::Operation::AddTopic, "moments/add_topic", "POST",
     &ZuzurivSessionDelegate::addTopicResponse, false, true, false},
    {ZuzurivOAuth::Operation::SetUserHeadpic, "user/set_user_face", "POST",
     &ZuzurivSessionDelegate::setUserHeadpicResponse, true, true, true},
    {ZuzurivOAuth::Operation::GetVipInfo, "user/get_vip_info", "GET",
     &ZuzurivSessionDelegate::getVipInfoResponse, true, false, false},
    {ZuzurivOAuth::Operation::GetVipRichInfo, "user/get_vip_rich_info", "GET",
     &ZuzurivSessionDelegate::getVipRichInfoResponse, true, false, false},
    {ZuzurivOAuth::Operation::MatchNickTips, "friends/match_nick_tips_micro", "GET",
     &ZuzurivSessionDelegate::matchNickTipsResponse, true, false, false},
    {ZuzurivOAuth::Operation::GetIntimateFriends, "friends/get_intimate_friends_micro", "GET",
     &ZuzurivSessionDelegate::getIntimateFriendsResponse, true, false, false},
}};

const OperationSpec& specOf(ZuzurivOAuth::Operation operation) {
  for (const OperationSpec& spec : kOperations) {
    if (spec.operation == operation) return spec;
  }
  return kOperations[0];  // every operation has a row
}

// The limit is on the area, 7,990,272 points, not on either side: 4000 by 1997 gives 7,988,000 and
// passes, 4000 by 1998 gives 7,992,000 and is refused.
constexpr uint64_t kMaxHeadImagePoints = 3264ull * 2448ull;
constexpr size_t kMaxHeadImagePNGBytes = 102400;

}  // namespace

// The common path of the named operations. It returns the call's sequence number, or -1 when the
// session or open id is not valid, in which case nothing is sent and no delegate is called.
int32_t ZuzurivOAuth::callOperation(Operation operation, RequestParams params) {
  if (!isSessionValid() || !isOpenIdValid()) return -1;
  const OperationSpec& spec = specOf(operation);
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  APIResponseHandler handler = [weak, operation](const std::shared_ptr<APIResponse>& r) {
    if (auto self = weak.lock()) self->operationResponse(operation, r);
  };
  // A cleared flag marks a nickname request made for the head-image screen. Its answer goes to
  // getUserInfoNotUserResponse and not to the application. The flag is set again at once, so the
  // next GetUserInfo takes the normal route.
  if (operation == Operation::GetUserInfo && !userGetUserInfo_) {
    userGetUserInfo_ = true;
    handler = [weak](const std::shared_ptr<APIResponse>& r) {
      if (auto self = weak.lock()) self->getUserInfoNotUserResponse(r);
    };
  }
  APIBaseDelegate progress;
  if (spec.progress) {
    // Progress is passed on while both this object and the session delegate live. The call's user
    // data goes along so that the application can tell uploads apart.
    progress.didSendBodyData = [weak](APIBase& call, int64_t written, int64_t total,
                                      int64_t expected) {
      auto self = weak.lock();
      if (!self) return;
      auto session = self->sessionDelegate_.lock();
      if (session && session->didSendBodyData) {
        session->didSendBodyData(written, total, expected, call.userData());
      }
    };
  }
  auto call = APIBase::create(context_.apiCalls(), std::move(handler), spec.method, {},
                              std::move(progress));
  // The request is registered before it is opened; the response handlers remove it again by its
  // sequence number.
  addAPIRequest(call);
  // With both uin_ and skey_ present the call uses that pair and its own base address; if either
  // is missing or empty it uses the access token and open id. The path is appended after a slash
  // in both cases, as in base/user/get_simple_userinfo.
  if (uin_ && !uin_->empty() && skey_ && !skey_->empty()) {
    const std::string& base = context_.settings().openApiSkeyURL;
    if (base.empty()) context_.unconfigured().skip("KokoOpenApiSkeyURL");
    call->openUrlBySkey(base + "/" + spec.path, skey_, uin_, appId_, std::move(params));
  } else {
    const std::string& base = context_.settings().openApiURL;
    if (base.empty()) context_.unconfigured().skip("KokoOpenApiURL");
    call->openUrl(base + "/" + spec.path, accessToken_, openId_, appId_, std::move(params));
  }
  // The tally is made when the call is sent, so it counts attempts whatever the server answers.
  if (spec.report) context_.dataReport().tallyReportApi(spec.path);
  return call->seq();
}

// The bookkeeping comes first: the request is removed, the nickname kept and the screen updated
// even when no session delegate is there to receive the answer.
void ZuzurivOAuth::operationResponse(Operation operation,
                                     const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  deleteAPIRequestBySeq(std::to_string(response->seq));
  const OperationSpec& spec = specOf(operation);
  if (operation == Operation::GetUserInfo) rememberNick(response);
  // The head-image screen shows the outcome before the application hears of it.
  if (operation == Operation::SetUserHeadpic && tcUiKit_) {
    (void)tcUiKit_->setViewControllerResponse(response);
  }
  auto session = sessionDelegate_.lock();
  if (!session) return;
  const ZuzurivSessionDelegate::ResponseHandler& deliver = (*session).*(spec.delegateOperation);
  if (!deliver) return;
  // Conversion applies to answers with retCode 0 in rows that ask for it; other failures are
  // delivered unchanged. It works on the shared response, so the head-image screen above was
  // handed the answer before conversion.
  if (spec.convert && response->retCode == 0) ZZOpenSDKErrorUtil::apiResponseConvert(response);
  deliver(response);
}

// A failed answer, a missing body or a nickname that is not text returns false and leaves the
// earlier nickname in place. An empty nickname is accepted, but setUserHeadpic treats it as
// missing and asks again.
bool ZuzurivOAuth::rememberNick(const std::shared_ptr<APIResponse>& response) {
  if (response->retCode != 0 || !response->jsonResponse) return false;
  const base::Value nick = response->jsonResponse->get("nickname");
  if (!nick.asString()) return false;
  userNick_ = stringByZZOSDKReplacingHtmlEscapes(std::string(*nick.asString()));
  return true;
}

// Answers the request that setUserHeadpic makes for its own use. The application did not ask, so
// the session delegate hears nothing, not even of a failure.
void ZuzurivOAuth::getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  deleteAPIRequestBySeq(std::to_string(response->seq));
  if (!rememberNick(response)) return;
  if (tcUiKit_) {
    (void)tcUiKit_->setViewControllerData(base::Dictionary::make({{"nick", *userNick_}}));
  }
}

// In these wrappers true means that the request was sent, since callOperation gives -1 when it
// refuses; the result itself comes later through the session delegate.
bool ZuzurivOAuth::getUserInfo() { return callOperation(Operation::GetUserInfo, {}) >= 0; }
bool ZuzurivOAuth::getListAlbum() { return callOperation(Operation::GetListAlbum, {}) >= 0; }
bool ZuzurivOAuth::getVipInfo() { return callOperation(Operation::GetVipInfo, {}) >= 0; }
bool ZuzurivOAuth::getVipRichInfo() { return callOperation(Operation::GetVipRichInfo, {}) >= 0; }
bool ZuzurivOAuth::getListPhotoWithParams(RequestParams params) {
  return callOperation(Operation::GetListPhoto, std::move(params)) >= 0;
}
bool ZuzurivOAuth::addShareWithParams(RequestParams params) {
  return callOperation(Operation::AddShare, std::move(params)) >= 0;
}
bool ZuzurivOAuth::uploadPicWithParams(RequestParams params) {
  return callOperation(Operation::UploadPic, std::move(params)) >= 0;
}
bool ZuzurivOAuth::addAlbumWithParams(RequestParams params) {
  return callOperation(Operation::AddAlbum, std::move(params)) >= 0;
}
bool ZuzurivOAuth::addOneBlogWithParams(RequestParams params) {
  return callOperation(Operation::AddOneBlog, std::move(params)) >= 0;
}
bool ZuzurivOAuth::checkPageFansWithParams(RequestParams params) {
  return callOperation(Operation::CheckPageFans, std::move(params)) >= 0;
}
bool ZuzurivOAuth::addTopicWithParams(RequestParams params) {
  return callOperation(Operation::AddTopic, std::move(params)) >= 0;
}
bool ZuzurivOAuth::matchNickTips(RequestParams params) {
  return callOperation(Operation::MatchNickTips, std::move(params)) >= 0;
}
bool ZuzurivOAuth::getIntimateFriends(RequestParams params) {
  return callOperation(Operation::GetIntimateFriends, std::move(params)) >= 0;
}

// Three outcomes: false when there is no valid login, true when the picture was refused and the
// error has already gone to the session delegate, and no value when the caller should carry on.
std::optional<bool> ZuzurivOAuth::checkHeadImage(const RequestParams& params) {
  if (!isSessionValid() || !isOpenIdValid()) return false;
  const ParamValue* pic = params.find("pic");
  const auto* image = pic ? std::get_if<platform::Image>(pic) : nullptr;
  // The width is widened to 64 bits before multiplying, so a huge image cannot wrap round to a
  // small area and pass. A pic of another type counts as missing.
  if (!image || uint64_t{image->width()} * image->height() > kMaxHeadImagePoints) {
    auto response = ZZOpenSDKErrorUtil::apiResponseFromErrorCode(65536);
    response->retCode = 1;
    auto session = sessionDelegate_.lock();
    if (session && session->setUserHeadpicResponse) session->setUserHeadpicResponse(response);
    return true;
  }
  return std::nullopt;
}

// Called when the head-image screen is finished. It returns the upload's sequence number, or -1 if
// the image is missing, empty or cannot be encoded, or the login is no longer valid.
int32_t ZuzurivOAuth::didFinishedSetUserLocalPic(const platform::Image* image,
                                                 const std::string& fileName) {
  if (!image || image->empty()) return -1;
  auto png = image->PNGRepresentation();
  if (!png.ok() || png->empty()) return -1;
  base::Bytes data = std::move(png).value();
  // PNG is kept up to and including 102400 bytes; from 102401 on the picture is encoded again as
  // JPEG at 0.5. The JPEG's size is not compared with the limit.
  if (data.size() > kMaxHeadImagePNGBytes) {
    auto jpeg = image->JPEGRepresentation(0.5);
    if (!jpeg.ok()) return -1;
    data = std::move(jpeg).value();
  }
  RequestParams params;
  params.set("picture", std::move(data));
  params.set("filename", fileName.empty() ? std::string("kokoPic") : fileName);
  return callOperation(Operation::SetUserHeadpic, std::move(params));
}

bool ZuzurivOAuth::setUserHeadpic(const RequestParams& params) {
  std::shared_ptr<platform::ViewController> none;
  return setUserHeadpic(params, none, false);
}

bool ZuzurivOAuth::setUserHeadpic(const RequestParams& params,
                                  std::shared_ptr<platform::ViewController>& controller) {
  return setUserHeadpic(params, controller, true);
}

// The flag bare chooses how the screen is shown: true hands its controller back for the
// application to present, false lets the kit pop up its own window. When the check has already
// answered, controller is left untouched.
bool ZuzurivOAuth::setUserHeadpic(const RequestParams& params,
                                  std::shared_ptr<platform::ViewController>& controller,
                                  bool bare) {
  if (std::optional<bool> answered = checkHeadImage(params)) return *answered;
  // Both dereferences rely on checkHeadImage having returned no value, which proves that pic
  // exists and holds an image. The check must stay ahead of them.
  const auto* image = std::get_if<platform::Image>(params.find("pic"));
  // The screen gets its own shared image object, because params belongs to the caller and may be
  // gone before the user finishes.
  auto picture = std::make_shared<platform::Image>(*image);
  const std::string fileName = params.text("filename").value_or("");
  std::shared_ptr<ZZUiKit> kit = tcUiKit();
  if (!userNick_ || userNick_->empty()) {
    // Clearing the flag sends this answer to the screen instead of the application. The screen
    // opens without waiting, so it may start with no nickname.
    userGetUserInfo_ = false;
    (void)getUserInfo();  // the nickname reaches the screen when it comes
  }
  if (bare) {
    controller = kit->getHeadImageViewController(headImageDelegate(), picture, fileName, userNick_);
  } else {
    (void)kit->popSetHeadImageViewWnd(headImageDelegate(), picture, fileName, userNick_);
  }
  return true;
}

std::shared_ptr<SetHeadImageDelegate> ZuzurivOAuth::headImageDelegate() {
  if (!headImageDelegate_) {
    headImageDelegate_ = std::make_shared<SetHeadImageDelegate>();
    std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
    // The callbacks hold this object weakly, as it owns the delegate. If it has gone, finishing
    // reports -1, the same as a refused upload, and cancelling reports true.
    headImageDelegate_->didFinishedSetUserLocalPic = [weak](SetHeadImageViewController&,
                                                            const platform::Image& image,
                                                            const std::string& fileName) {
      auto self = weak.lock();
      return self ? self->didFinishedSetUserLocalPic(&image, fileName) : -1;
    };
    headImageDelegate_->didCancelled = [weak](int32_t seq) {
      auto self = weak.lock();
      return self ? self->didCancelled(seq) : true;
    };
  }
  return headImageDelegate_;
}

bool ZuzurivOAuth::didCancelled(int32_t seq) {
  (void)seq;  // the upload, if any, goes on; its answer finds no screen
  std::weak_ptr<ZuzurivOAuth> weak = weak_from_this();
  // The close runs from the main run loop 100 milliseconds later, after this callback has returned
  // to the screen that made it. closeTimer_ holds the timer until it fires.
  closeTimer_ = performBlock(
      *context_.services().mainRunLoop,
      [weak] {
        if (auto self = weak.lock()) self->onTimerCloseTcWindow();
      },
      std::chrono::milliseconds(100));
  return true;
}

// The application is told first, while the kit has not yet closed and can still supply the
// controller; it gets null if there is no kit. Closing afterwards does not depend on a session
// delegate being present.
void ZuzurivOAuth::onTimerCloseTcWindow() {
  closeTimer_.reset();
  auto session = sessionDelegate_.lock();
  if (session && session->zuzurivOAuthDoCloseViewController) {
    session->zuzurivOAuthDoCloseViewController(tcUiKit_ ? tcUiKit_->headImageViewController()
                                                        : nullptr);
  }
  if (tcUiKit_) tcUiKit_->doClose();
}

}  // namespace portico::sdk::koko_openapi
