/*
 * Runs jobs one at a time on the main loop: fetching or uploading a link's preview image before
 * its message is sent again, and asking which numbers are online. A job goes from
 * postOnMainThread() through internalMain(), which takes the context's slot, to main(), and its
 * network callbacks carry it on to finish(), which frees the slot and posts the next job.
 * Callbacks and timers hold weak pointers only, so what keeps a running job alive is the task
 * line's reference. Both preview jobs end in resendShareMessage(), and the scaler at the end
 * prepares the picture for upload.
 */
#include "sdk/koko_message/KokoApiTask.h"

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "platform/media/Image.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/koko_message/KokoApi.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

namespace {

bool isWebAddress(const platform::net::URL& url) {
  return url.hasScheme("http") || url.hasScheme("https");
}

// The time-out given by KokoApiPreviewTask::setTimeout().
std::optional<double> previewTimeoutOverride;

}  // namespace

// The task and its slot.

KokoApiTask::~KokoApiTask() {
  // A task that still holds the slot (its context went first, or it never finished) frees it.
  if (!holdsSlot_) return;
  // shared_from_this() cannot be used in a destructor, so the slot is given back by raw pointer,
  // and finish() is not an option here.
  if (auto ctx = context_.lock()) ctx->tasks().release(this);
}

void KokoApiTask::postOnMainThread() {
  auto ctx = context_.lock();
  if (!ctx) return;
  ctx->services().mainRunLoop->post([self = shared_from_this()] { self->internalMain(); });
}

void KokoApiTask::internalMain() {
  // Looked up again because the context may have gone between the posting and this loop turn.
  auto ctx = context_.lock();
  if (!ctx) return;
  // On false the task is already in the waiting line; finish() of an earlier task posts
  // internalMain() again, and main() has not run until then.
  if (!ctx->tasks().tryStart(shared_from_this())) return;
  holdsSlot_ = true;
  main();
}

void KokoApiTask::finish() {
  auto ctx = context_.lock();
  if (!ctx || !holdsSlot_) return;
  // The line drops its reference to this task inside finish(), and that may be the last one;
  // without this copy the object could be destroyed halfway through the method.
  std::shared_ptr<KokoApiTask> keep = shared_from_this();
  // Cleared first, so a second finish() returns early and the destructor does not try to free a
  // slot that another task may hold by then.
  holdsSlot_ = false;
  if (std::shared_ptr<KokoApiTask> next = ctx->tasks().finish(this)) {
    ctx->services().mainRunLoop->post([next] { next->internalMain(); });
  }
}

// Preview tasks.

KokoApiPreviewTask::KokoApiPreviewTask(std::weak_ptr<KokoApiContext> context,
                                       std::shared_ptr<KokoApiMessage> message)
    : KokoApiTask(std::move(context)), urlMsg_(std::move(message)) {}

KokoApiPreviewTask::~KokoApiPreviewTask() { detachRequest(); }

// Null for a message of another kind, and also once resendShareMessage() has moved the message
// out, so callbacks must check it each time.
KokoApiURLObject* KokoApiPreviewTask::urlObject() const {
  return urlMsg_ ? dynamic_cast<KokoApiURLObject*>(urlMsg_->object.get()) : nullptr;
}

void KokoApiPreviewTask::setTimeout(std::optional<double> seconds) {
  previewTimeoutOverride = seconds;
}

double KokoApiPreviewTask::timeout() { return previewTimeoutOverride.value_or(kTimeoutSeconds); }

std::weak_ptr<KokoApiPreviewTask> KokoApiPreviewTask::weakPreview() {
  return std::static_pointer_cast<KokoApiPreviewTask>(shared_from_this());
}

void KokoApiPreviewTask::detachRequest() {
  if (!request_) return;
  request_->detach();
  request_.reset();
}

void KokoApiPreviewTask::startRequest(std::vector<std::pair<std::string, base::Bytes>> files,
                                      std::string method,
                                      koko_openapi::KokoRequestDelegate delegate, std::string url) {
  auto ctx = context();
  if (!ctx) return;
  detachRequest();
  request_ = ctx->openApi().makeRequest(ctx->services().urlLoader, std::move(files),
                                        std::move(method), std::move(delegate), std::move(url));
  request_->connect();
  // The timer belongs to the task, so a strong capture here would let the two keep each other
  // alive.
  timeout_ = ctx->services().mainRunLoop->postDelayed(platform::seconds(timeout()),
                                                      [weak = weakPreview()] {
                                                        if (auto self = weak.lock())
                                                          self->onTimeout();
                                                      });
}

void KokoApiPreviewTask::onTimeout() {
  detachRequest();
  resendShareMessage();
}

// The common end of both preview jobs. A second call is harmless: the message and the listener are
// gone after the first, and finish() returns because the slot is no longer held.
void KokoApiPreviewTask::resendShareMessage() {
  auto ctx = context();
  // The caller was answered 7: the resend's result is all it will hear of this share, and one
  // that fails (a preview image too large for Koko, say) brings no answer from Koko either.
  int32_t code = kKokoSendFailed;
  if (ctx && urlObject()) {
    // Moved out before sending, so anything that calls back into this task during the send finds
    // no message to send twice.
    std::shared_ptr<KokoApiMessage> message = std::move(urlMsg_);
    urlMsg_.reset();
    ctx->markAssociatedWithTask(message);
    code = KokoApi(*ctx).sendMessage(message);
  }
  urlMsg_.reset();
  timeout_.reset();
  detachRequest();
  // Kept across the report: its hearer may drop the last other reference to the task.
  std::shared_ptr<KokoApiTask> keep = shared_from_this();
  // The listener is taken out before it is called, so it hears one result even if it re-enters
  // this method. The slot is given up only after that.
  if (auto whenSent = std::exchange(whenSent_, nullptr)) whenSent(code);
  finish();
}

void KokoApiTaskDownloadURLObjectPreviewData::main() {
  // A link without an address is sent as it stands; without a context or a link object the
  // listener gets kKokoSendFailed.
  KokoApiURLObject* object = urlObject();
  if (!context() || !object || !object->previewImageURL) {
    resendShareMessage();
    return;
  }
  // Only web addresses are fetched: another scheme (a file: URL) would put local bytes on a
  // shared pasteboard. Such a preview goes on as a failed download.
  if (!isWebAddress(*object->previewImageURL)) {
    resendShareMessage();
    return;
  }
  std::weak_ptr<KokoApiPreviewTask> weak = weakPreview();
  koko_openapi::KokoRequestDelegate delegate;
  delegate.didLoadRawResponse = [weak](const base::Bytes& body) {
    auto self = weak.lock();
    if (!self) return;
    KokoApiURLObject* link = self->urlObject();
    // Decoding is only a test: the bytes are stored as received, and a body that is no image
    // leaves the link's preview data as it was.
    if (link && platform::Image::decode(body)) link->previewImageData = body;
    self->resendShareMessage();
  };
  delegate.didFailWithError = [weak](const base::Error&) {
    if (auto self = weak.lock()) self->resendShareMessage();
  };
  startRequest({}, "GET", std::move(delegate), object->previewImageURL->absoluteString());
}

void KokoApiTaskUploadURLObjectPreviewData::main() {
  auto ctx = context();
  KokoApiURLObject* object = urlObject();
  if (!ctx || !object || !object->previewImageData) {
    finish();
    return;
  }
  std::weak_ptr<KokoApiPreviewTask> weak = weakPreview();
  auto image = platform::Image::decode(*object->previewImageData);
  if (!image) {
    // Bytes that cannot be decoded are dropped, so the link is sent without them. The resend waits
    // for a later loop turn, and the slot stays taken until then.
    object->previewImageData.reset();
    ctx->services().mainRunLoop->post([weak] {
      if (auto self = weak.lock()) self->resendShareMessage();
    });
    return;
  }
  std::vector<std::pair<std::string, base::Bytes>> files;
  auto scaled = KokoApiScaleImageToFit(std::make_shared<const platform::Image>(std::move(*image)),
                                       kImageBox, kImageBox);
  // If scaling or JPEG encoding fails, the list stays empty and the request still goes out; its
  // reply, error or time-out then leads to the resend.
  if (scaled) {
    if (auto jpeg = scaled->JPEGRepresentation(kJPEGQuality)) {
      files.emplace_back("share_image", std::move(*jpeg));
    }
  }
  koko_openapi::KokoRequestDelegate delegate;
  delegate.didLoad = [weak](const base::Value& reply, const base::Bytes&) {
    auto self = weak.lock();
    if (!self) return;
    // The address is expected as {"result": {"url": "..."}}. A missing level, a value that is not
    // a string or text that does not parse leaves previewImageURL unchanged, and the message is
    // sent all the same.
    base::DictionaryRef dictionary = reply.asDictionary();
    base::DictionaryRef result = dictionary ? dictionary->get("result").asDictionary() : nullptr;
    const base::Value* url = result ? result->find("url") : nullptr;
    KokoApiURLObject* link = self->urlObject();
    if (url && url->asString() && link) {
      if (auto parsed = platform::net::URL::parse(*url->asString()))
        link->previewImageURL = *parsed;
    }
    self->resendShareMessage();
  };
  delegate.didFailWithError = [weak](const base::Error&) {
    if (auto self = weak.lock()) self->resendShareMessage();
  };
  startRequest(std::move(files), "POST", std::move(delegate),
               ctx->settings().previewUploadURL + "/kokoconnectopen/upload_share_image");
}

// Presence.

KokoApiTaskGetKokoUinOnlineStatues::KokoApiTaskGetKokoUinOnlineStatues(
    std::weak_ptr<KokoApiContext> context, std::vector<std::string> uins,
    std::weak_ptr<KokoApiInterfaceDelegate> delegate)
    : KokoApiTask(std::move(context)), KokoUins_(std::move(uins)), delegate_(std::move(delegate)) {}

KokoApiTaskGetKokoUinOnlineStatues::~KokoApiTaskGetKokoUinOnlineStatues() = default;

void KokoApiTaskGetKokoUinOnlineStatues::main() {
  auto ctx = context();
  if (!ctx) return;
  connection_.reset();
  received_.clear();
  auto url =
      platform::net::URL::parse(KokoOpenApiUtility(*ctx).urlStringWithKokoUinsArray(KokoUins_));
  // Without a valid address the task ends here and the delegate is not called.
  if (!url) {
    finish();
    return;
  }
  platform::net::URLRequest request(
      *url, platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy, kTimeoutSeconds);
  // The reply is kept in memory: a server past the limits fails the task as any failure does.
  request.applyInMemoryDefaults();
  std::weak_ptr<KokoApiTaskGetKokoUinOnlineStatues> weak =
      std::static_pointer_cast<KokoApiTaskGetKokoUinOnlineStatues>(shared_from_this());
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveData = [weak](std::span<const uint8_t> data) {
    auto self = weak.lock();
    if (!self) return;
    // The reply may come in several pieces; space is reserved at the first one to spare small
    // reallocations.
    if (self->received_.capacity() == 0) self->received_.reserve(2048);
    self->received_.insert(self->received_.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [weak] {
    if (auto self = weak.lock()) self->connectionDidFinishLoading();
  };
  delegate.didFailWithError = [weak](const base::Error&) {
    auto self = weak.lock();
    if (!self) return;
    self->connection_.reset();
    self->finish();
  };
  connection_ = ctx->services().urlLoader->start(request, std::move(delegate));
}

void KokoApiTaskGetKokoUinOnlineStatues::connectionDidFinishLoading() {
  auto ctx = context();
  // Holds the task through the delegate call and finish(), either of which may drop other
  // references to it.
  std::shared_ptr<KokoApiTask> keep = shared_from_this();
  connection_.reset();
  std::string text(received_.begin(), received_.end());
  received_ = base::Bytes();
  if (ctx) {
    KOKO_API_LOG(ctx->log(), "resultStr:%s", text.c_str());
    auto statuses = KokoOpenApiUtility::dictionaryWithReturnString(text, KokoUins_);
    if (auto delegate = delegate_.lock(); delegate && delegate->isOnlineResponse) {
      delegate->isOnlineResponse(statuses);
    }
  }
  finish();
}

// Scaling.

std::shared_ptr<const platform::Image> KokoApiScaleImageToFit(
    const std::shared_ptr<const platform::Image>& image, double maxWidth, double maxHeight) {
  if (!image || maxWidth < 0 || maxHeight < 0) return nullptr;
  const double w = image->width();
  const double h = image->height();
  if (w <= maxWidth && h <= maxHeight) return image;
  // The shorter side sets the ratio, so the longer one may overhang the box and be cut. The added
  // 0.01 makes a reduced side land just above the limit, so that truncation gives the full limit,
  // and it keeps the divisor above zero. For 400 × 200 in a 140 box, r is 140.01 / 200.01, about
  // 0.70001, and the sides become 280 and 140.
  const double r = w < h ? (maxWidth + 0.01) / (w + 0.01) : (maxHeight + 0.01) / (h + 0.01);
  double iw = static_cast<double>(static_cast<uint64_t>(w));
  double ih = static_cast<double>(static_cast<uint64_t>(h));
  // A picture whose shorter side is already within the box is not enlarged: 1000 × 100 in a 140
  // box gives r of about 1.4, keeps its size and is only cut, to 140 × 100.
  if (r < 1) {
    iw = static_cast<double>(static_cast<uint64_t>(iw * r));
    ih = static_cast<double>(static_cast<uint64_t>(ih * r));
  }
  const auto canvasWidth = static_cast<uint32_t>(iw < maxWidth ? iw : maxWidth);
  const auto canvasHeight = static_cast<uint32_t>(ih < maxHeight ? ih : maxHeight);
  // The picture is turned as its orientation says; a mirrored one is turned like its plain
  // orientation, the mirroring kept.
  platform::ImageOrientation turn = image->orientation();
  switch (turn) {
    case platform::ImageOrientation::UpMirrored:
      turn = platform::ImageOrientation::Up;
      break;
    case platform::ImageOrientation::DownMirrored:
      turn = platform::ImageOrientation::Down;
      break;
    case platform::ImageOrientation::LeftMirrored:
      turn = platform::ImageOrientation::Left;
      break;
    case platform::ImageOrientation::RightMirrored:
      turn = platform::ImageOrientation::Right;
      break;
    default:
      break;
  }
  platform::Image upright = image->withOrientation(turn).upright();
  const double drawWidth = r < 1 ? w * r : w;
  const double drawHeight = r < 1 ? h * r : h;
  // A negative offset centres the overhang: a picture 1000 wide on a canvas of 140 starts at -430,
  // losing 430 on either side.
  auto drawn = upright.drawn(canvasWidth, canvasHeight, (canvasWidth - drawWidth) / 2,
                             (canvasHeight - drawHeight) / 2, drawWidth, drawHeight);
  if (!drawn || drawn->empty()) return nullptr;
  return std::make_shared<const platform::Image>(std::move(*drawn));
}

}  // namespace portico::sdk::koko_message
