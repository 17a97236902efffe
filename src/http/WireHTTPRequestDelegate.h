#pragma once

#include <cstdint>
#include <functional>

#include "base/Value.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::http {

class WireHTTPRequest;

// The owner's callbacks of a request. Every member is optional: an empty member is a callback the
// owner does not take. All are called on the main thread. The request does not own its delegate
// (it holds a weak_ptr); owners clear it with clearDelegatesAndCancel() before they go away.
//
// Which member receives the started, response-headers, will-redirect, finished, failed and
// data callbacks is configurable per request (setDidFinishSelector() etc.): a "selector" is a
// pointer to one of these members, or to a member of the same type of a struct derived from this
// one (static_cast to the base member pointer), so an owner can route callbacks to names of its
// own.
struct WireHTTPRequestDelegate {
  std::function<void(WireHTTPRequest&)> requestStarted;
  std::function<void(WireHTTPRequest&, const platform::net::HTTPHeaderFields&)>
      requestDidReceiveResponseHeaders;
  // A redirect waits for the owner: it calls request.redirectToURL() to go on.
  std::function<void(WireHTTPRequest&, const platform::net::URL&)> requestWillRedirectToURL;
  std::function<void(WireHTTPRequest&)> requestFinished;
  std::function<void(WireHTTPRequest&)> requestFailed;
  std::function<void(WireHTTPRequest&)> requestRedirected;
  // When set, received body bytes are handed here instead of being kept by the request.
  std::function<void(WireHTTPRequest&, const base::Bytes&)> requestDidReceiveData;
  std::function<void(WireHTTPRequest&)> authenticationNeededForRequest;
  std::function<void(WireHTTPRequest&)> proxyAuthenticationNeededForRequest;
};

// Progress observers; every member optional; called on the main thread. Not owned by the request.
struct WireProgressDelegate {
  std::function<void(float fraction)> setProgress;
  std::function<void(WireHTTPRequest&, int64_t bytes)> requestDidReceiveBytes;
  std::function<void(WireHTTPRequest&, int64_t bytes)> requestDidSendBytes;
  std::function<void(WireHTTPRequest&, int64_t bytes)> requestIncrementDownloadSizeBy;
  std::function<void(WireHTTPRequest&, int64_t bytes)> requestIncrementUploadSizeBy;
};

// The second observer of a request (its "queue"): it gets the started, response-headers,
// will-redirect, finished and failed callbacks through the fixed members, whatever selectors the
// delegate uses, and every progress message. Owned (shared) by the request.
struct WireHTTPRequestQueueObserver : WireHTTPRequestDelegate, WireProgressDelegate {};

// Selector types: which delegate member a callback goes to.
using WireRequestSelector = std::function<void(WireHTTPRequest&)> WireHTTPRequestDelegate::*;
using WireHeadersSelector =
    std::function<void(WireHTTPRequest&, const platform::net::HTTPHeaderFields&)>
        WireHTTPRequestDelegate::*;
using WireRedirectSelector =
    std::function<void(WireHTTPRequest&, const platform::net::URL&)> WireHTTPRequestDelegate::*;
using WireDataSelector =
    std::function<void(WireHTTPRequest&, const base::Bytes&)> WireHTTPRequestDelegate::*;

}  // namespace portico::http
