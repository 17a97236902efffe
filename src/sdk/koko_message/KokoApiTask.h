#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::platform {
class Image;
class Timer;
namespace net {
class URLConnection;
}
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {
class KokoRequest;
struct KokoRequestDelegate;
}  // namespace portico::sdk::koko_openapi

namespace portico::sdk::koko_message {

class KokoApiContext;

// A one-shot job between a caller and Koko's web services, run on the main loop. At most one task
// runs at a time in a context: the running-task slot is taken by compare-and-swap. A task that
// finds the slot taken waits in line and starts, first in first out, when the running one
// finishes, so every message answered "sent later" (7) is sent exactly once. A task whose context
// is gone does nothing. Main thread only; made with std::make_shared.
class KokoApiTask : public std::enable_shared_from_this<KokoApiTask> {
 public:
  explicit KokoApiTask(std::weak_ptr<KokoApiContext> context) : context_(std::move(context)) {}
  virtual ~KokoApiTask();
  KokoApiTask(const KokoApiTask&) = delete;
  KokoApiTask& operator=(const KokoApiTask&) = delete;

  // Queues internalMain on the main loop (the queued call keeps the task).
  void postOnMainThread();
  // Takes the slot and runs main(), or joins the line when the slot is taken.
  void internalMain();
  virtual void main() = 0;
  virtual void cancel() {}

 protected:
  // Gives the slot back and starts the next task in line (on the next loop turn).
  void finish();
  std::shared_ptr<KokoApiContext> context() const { return context_.lock(); }

 private:
  std::weak_ptr<KokoApiContext> context_;
  bool holdsSlot_ = false;
};

// What the two preview tasks share: the link message, the running request and its 5 s
// time-out, and the resend that ends them (the message is marked, so the send path starts no
// second task for it, and sent with what it has).
class KokoApiPreviewTask : public KokoApiTask {
 public:
  static constexpr double kTimeoutSeconds = 5;
  // How long a preview request started from now on may take: `seconds`, or with none,
  // kTimeoutSeconds. Main thread; for test programs, whose loopback servers share the machine with
  // many others and answer late.
  static void setTimeout(std::optional<double> seconds);
  static double timeout();
  KokoApiPreviewTask(std::weak_ptr<KokoApiContext> context,
                     std::shared_ptr<KokoApiMessage> message);
  ~KokoApiPreviewTask() override;
  void onTimeout();
  // Sends the message again and tells the result to whenSent (see setWhenSent()).
  void resendShareMessage();
  // Hears, once, the result of the resend (kKokoSendFailed when the task ends without one).
  void setWhenSent(std::function<void(int32_t code)> whenSent) { whenSent_ = std::move(whenSent); }
  const std::shared_ptr<KokoApiMessage>& urlMsg() const { return urlMsg_; }
  // The link object of the message, or null.
  KokoApiURLObject* urlObject() const;

 protected:
  // Starts the request (detaching one still held) with the time-out.
  void startRequest(std::vector<std::pair<std::string, base::Bytes>> files, std::string method,
                    koko_openapi::KokoRequestDelegate delegate, std::string url);
  void detachRequest();
  std::weak_ptr<KokoApiPreviewTask> weakPreview();

 private:
  std::shared_ptr<KokoApiMessage> urlMsg_;
  std::function<void(int32_t code)> whenSent_;
  std::shared_ptr<koko_openapi::KokoRequest> request_;
  std::unique_ptr<platform::Timer> timeout_;
};

// Fetches a link message's preview image (http and https addresses only) and sends the message
// again with the bytes when they are an image; on failure, a reply that is not an image, another
// scheme or 5 s without an answer, the message is sent as it is.
class KokoApiTaskDownloadURLObjectPreviewData : public KokoApiPreviewTask {
 public:
  using KokoApiPreviewTask::KokoApiPreviewTask;
  void main() override;
};

// Shrinks and uploads a link message's preview image to get an address for it, sets that address
// and sends the message again (with what it has, whatever the upload's outcome).
class KokoApiTaskUploadURLObjectPreviewData : public KokoApiPreviewTask {
 public:
  static constexpr uint32_t kImageBox = 140;
  static constexpr double kJPEGQuality = 0.8;
  using KokoApiPreviewTask::KokoApiPreviewTask;
  void main() override;
};

// Asks Koko's presence service which numbers are online and hands the answer to the delegate's
// isOnlineResponse (when it has one); a failed connection calls nothing.
class KokoApiTaskGetKokoUinOnlineStatues : public KokoApiTask {
 public:
  static constexpr double kTimeoutSeconds = 60;
  KokoApiTaskGetKokoUinOnlineStatues(std::weak_ptr<KokoApiContext> context,
                                     std::vector<std::string> uins,
                                     std::weak_ptr<KokoApiInterfaceDelegate> delegate);
  ~KokoApiTaskGetKokoUinOnlineStatues() override;
  void main() override;

 private:
  void connectionDidFinishLoading();
  std::vector<std::string> KokoUins_;
  std::weak_ptr<KokoApiInterfaceDelegate> delegate_;
  std::unique_ptr<platform::net::URLConnection> connection_;
  base::Bytes received_;
};

// `image` scaled to fill a box of maxWidth × maxHeight and cut from the middle (the very same
// image when it already fits); null for no image, a negative maximum or when it cannot be drawn.
std::shared_ptr<const platform::Image> KokoApiScaleImageToFit(
    const std::shared_ptr<const platform::Image>& image, double maxWidth, double maxHeight);

}  // namespace portico::sdk::koko_message
