#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/koko_message/api/KokoApiObjects.h"
#include "sdk/koko_message/api/KokoApiRequests.h"

namespace portico::sdk::koko_message {

// The Koko message SDK's contract with the rest of the application: the sharing plug-in's sends,
// the application delegate's URL hand-over and the replies of the Koko application. The SDK
// supplies the real facade (installed by the application's launcher); until it is installed the
// application runs without it. Header only. Main thread only (the Koko SDKs require it; a send
// from another thread raises base::Exception).

// Send result codes of the send operations.
enum KokoSendResult : int32_t {
  kKokoSendFailed = -1,         // not sent: bad request, or the message URL did not open
  kKokoSendOK = 0,              // handed over to Koko (or to Koko's web share)
  kKokoNotInstalled = 1,        // Koko is not installed and the content is not a link
  kKokoNotSupported = 2,        // the installed Koko (or the web route) cannot carry this
  kKokoMessageTypeInvalid = 3,  // the message type may not be sent
  kKokoMessageEmpty = 4,        // no content object
  kKokoMessageInvalid = 5,      // the content is invalid
  kKokoAppNotRegistered = 6,    // the application has not registered with Koko
  kKokoSendAsync = 7,           // the preview image is fetched first; the message follows
  kKokoNoDataLine = 8,          // Koko lacks the data line for cflag 8 or 16; error page shown
  kKokoPlazaNoText = 10000,     // Plaza does not take text content
  kKokoPlazaNoImage = 10001,    // Plaza does not take image content
};

// What the SDK tells the application. Members are optional: an empty member is a method the
// delegate does not implement (onReq is expected; the others are asked first).
struct KokoApiInterfaceDelegate {
  // Koko asks for something: a GetMessageFromKokoReq or a ShowMessageFromKokoReq.
  std::function<void(const KokoBaseReq& request)> onReq;
  // Koko's answer to something the application sent (a SendMessageToKokoResp for a share).
  std::function<void(const KokoBaseResp& response)> onResp;
  // The online-status answer: Koko number → "YES" or "NO".
  std::function<void(const std::map<std::string, std::string>& statuses)> isOnlineResponse;
};

// The Koko message SDK's face for the application.
class KokoApiInterfaceFacade {
 public:
  virtual ~KokoApiInterfaceFacade() = default;

  // Shares the request's content with a Koko friend (message type 5), Plaza (7) or a Koko group
  // tribe (8). `request` must be exactly a SendMessageToKokoReq of type 1, else -1 (also for
  // null). Returns a send result code; the outcome of a share that reached Koko comes later
  // through handleOpenURL()'s delegate.
  virtual int32_t sendReq(const std::shared_ptr<KokoBaseReq>& request) = 0;
  virtual int32_t SendReqToPlaza(const std::shared_ptr<KokoBaseReq>& request) = 0;
  virtual int32_t SendReqToKokoGroupTribe(const std::shared_ptr<KokoBaseReq>& request) = 0;
  // What a send answered kKokoSendAsync ends in, once the message went after its preview image
  // was fetched (or not): kKokoSendOK when it reached Koko (whose answer then comes as for any
  // share), any other send result code when it did not, so no answer from Koko will come.
  using DeferredSendResult = std::function<void(int32_t code)>;
  // As sendReq() (or SendReqToPlaza() with `toPlaza`); when the answer is kKokoSendAsync,
  // `whenSent` later hears once how the deferred send ended. An SDK that never answers 7 may keep
  // this default, which never calls it.
  virtual int32_t sendReqReportingDeferred(const std::shared_ptr<KokoBaseReq>& request,
                                           bool toPlaza, DeferredSendResult whenSent) {
    (void)whenSent;
    return toPlaza ? SendReqToPlaza(request) : sendReq(request);
  }
  // Answers a request Koko made: a ShowMessageFromKokoResp (type 0) or a GetMessageFromKokoResp
  // (type 1); anything else gives -1.
  virtual int32_t sendResp(const std::shared_ptr<KokoBaseResp>& response) = 0;

  // Offers a URL (its text) opened in the application. Koko's requests and answers reach
  // `delegate` before this returns. True when the SDK took the URL.
  virtual bool handleOpenURL(std::string_view url, const KokoApiInterfaceDelegate& delegate) = 0;

  // True when Koko is installed ("mkoko://" can be opened).
  virtual bool isKokoInstalled() = 0;
  // True when the installed Koko takes messages ("mkokoapi://" can be opened).
  virtual bool isKokoSupportApi() = 0;
  // Opens Koko; true when it opened.
  virtual bool openKoko() = 0;
  // The address of Koko's page in the App Store.
  virtual std::string getKokoInstallUrl() = 0;
  // Asks Koko's presence service which of `uins` are online; the answer goes to the delegate's
  // isOnlineResponse later (nothing on failure). The delegate is not owned.
  virtual void getKokoUinOnlineStatues(std::vector<std::string> uins,
                                       std::weak_ptr<KokoApiInterfaceDelegate> delegate) = 0;
};

}  // namespace portico::sdk::koko_message
