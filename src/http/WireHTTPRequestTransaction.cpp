// The transaction: request headers, one attempt on a read stream, the status timer with its
// time-outs, tearing an attempt down, and the pool of kept-alive connections.

#include <filesystem>

#include "base/Text.h"
#include "http/WireDataDecompressor.h"
#include "http/WireErrors.h"
#include "http/WireFileStream.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "http/WireInputStream.h"

namespace portico::http {

using base::Bytes;
using platform::net::HTTPStream;
using platform::net::HTTPStreamEvent;

namespace {

constexpr double kStatusInterval = 0.25;
// A status check that runs this much later than its interval was held up by a loop that could not
// run: a stopped process (SIGSTOP, a debugger), a machine frozen under load. Checks on a loop that
// runs are late by milliseconds at most.
constexpr double kLateStatusSlack = 1.0;
constexpr unsigned kStreamEvents = platform::net::kHTTPStreamEventHasBytesAvailable |
                                   platform::net::kHTTPStreamEventErrorOccurred |
                                   platform::net::kHTTPStreamEventEndEncountered;

}  // namespace

platform::RunLoop& WireHTTPRequest::requestLoop() const {
  platform::RunLoop* loop = loop_.load();
  return loop ? *loop : context_->networkLoop();
}

// --- Request headers. ---

void WireHTTPRequest::buildRequestHeaders() {
  if (haveBuiltRequestHeaders_) return;
  haveBuiltRequestHeaders_ = true;
  if (auto main = mainRequest_.lock()) {
    if (main->requestHeaders_) {
      main->requestHeaders_->forEach([&](const std::string& k, const base::Value& v) {
        addRequestHeader(k, v.asString() ? std::string(*v.asString()) : std::string());
        return true;
      });
    }
    return;
  }
  applyCookieHeader();
  if (!requestHeaders_ || !requestHeaders_->contains("User-Agent")) {
    std::optional<std::string> agent =
        userAgentString_ ? userAgentString_ : defaultUserAgentString();
    if (agent) addRequestHeader("User-Agent", *agent);
  }
  if (allowCompressedResponse_) addRequestHeader("Accept-Encoding", "gzip");
  if (shouldCompressRequestBody_) addRequestHeader("Content-Encoding", "gzip");
  updatePartialDownloadSize();
  if (response_.partialDownloadSize != 0) {
    addRequestHeader("Range", "bytes=" + std::to_string(response_.partialDownloadSize) + "-");
  }
}

void WireHTTPRequest::applyCookieHeader() {
  if (useCookiePersistence_ && url_ && context_->services().cookieStorage) {
    for (auto& c : context_->services().cookieStorage->cookiesForURL(*url_)) {
      requestCookies_.push_back(std::move(c));
    }
  }
  auto main = mainRequest_.lock();
  const std::vector<platform::net::HTTPCookie>& cookies =
      main ? main->requestCookies_ : requestCookies_;
  if (cookies.empty()) return;
  std::string value;
  for (const auto& c : cookies) {
    if (!value.empty()) value += "; ";
    value += c.name + "=" + c.value;
  }
  addRequestHeader("Cookie", value);
  cookieHeaderFromCookies_ = true;
}

void WireHTTPRequest::updatePartialDownloadSize() {
  if (!allowResumeForFileDownloads_ || !downloadDestinationPath_ || !temporaryFileDownloadPath_) {
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*temporaryFileDownloadPath_, ec)) return;
  uintmax_t size = std::filesystem::file_size(*temporaryFileDownloadPath_, ec);
  if (ec) {
    failWithError(
        wireError(kFileManagementError,
                  "Failed to get attributes for file at path '" + *temporaryFileDownloadPath_ + "'",
                  posixError(ec.value())));
    return;
  }
  response_.partialDownloadSize = size;
}

// --- One attempt. ---

void WireHTTPRequest::startRequest() {
  if (isCancelled()) return;
  // Off the request's loop (prepared on the thread that started it: see main()) the attempt
  // starts here, and what belongs to the loop's thread, its timers and the stream the connection
  // came from, follows there.
  const bool offLoop = !requestLoop().isCurrentThread();
  requestStarted();

  response_.downloadComplete = false;
  complete_ = false;
  response_.totalBytesRead = 0;
  progress_.lastBytesRead = 0;
  if (redirectCount_ == 0) originalURL_ = url_;
  if (progress_.lastBytesSent != 0) removeUploadProgressSoFar();
  progress_.lastBytesSent = 0;
  response_.contentLength = 0;
  response_.responseHeaders.reset();
  if (!downloadDestinationPath_) response_.rawResponseData = Bytes();
  response_.inflatedSizeCounter.reset();
  response_.inflatedBodySize = 0;
  response_.inflatedSizeCountStopped = false;
  response_.inflationWaitsForMainThread = false;
  response_.inflationBacklog = Bytes();
  readStreamIsScheduled_ = false;

  // The body.
  std::unique_ptr<platform::net::HTTPBodySource> body;
  std::error_code ec;
  if (shouldStreamPostDataFromDisk_ && postBodyFilePath_ &&
      std::filesystem::exists(*postBodyFilePath_, ec)) {
    std::string path =
        compressedPostBodyFilePath_ && std::filesystem::exists(*compressedPostBodyFilePath_, ec)
            ? *compressedPostBodyFilePath_
            : *postBodyFilePath_;
    auto source = WireInputStream::inputStreamWithFileAtPath(path, self(), context_->throttle());
    if (!source.ok()) {
      failWithError(
          wireError(kInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
      return;
    }
    body = std::move(*source);
  } else if (postBody_ && !postBody_->empty()) {
    const Bytes& data =
        shouldCompressRequestBody_ && compressedPostBody_ ? *compressedPostBody_ : *postBody_;
    body = WireInputStream::inputStreamWithData(std::make_shared<const Bytes>(data), self(),
                                                context_->throttle());
  }
  // The proxy given on the request (a port of 0 means none).
  std::optional<platform::net::HTTPStreamProxySettings> proxy;
  if (proxy_.proxyHost && proxy_.proxyPort != 0) {
    proxy.emplace();
    proxy->host = *proxy_.proxyHost;
    proxy->port = proxy_.proxyPort;
    if (proxy_.proxyType &&
        base::text::toUpper(*proxy_.proxyType).find("SOCKS") != std::string::npos) {
      proxy->type = platform::net::HTTPStreamProxySettings::Type::kSOCKS;
    }
  }
  // Proxy credentials are for an HTTP proxy only: on the absolute-form request of an http URL,
  // on the CONNECT request of an https one; never on a direct connection, through SOCKS or inside
  // a tunnel.
  platform::net::HTTPRequestMessage message = request_;
  if (std::optional<std::string> proxyAuthorization =
          message.headerFieldValue("Proxy-Authorization")) {
    bool httpProxy = proxy && proxy->type == platform::net::HTTPStreamProxySettings::Type::kHTTP;
    if (!httpProxy || request_.scheme != "http") {
      std::erase_if(message.headers, [](const auto& field) {
        return base::text::equalsIgnoringCase(field.first, "Proxy-Authorization");
      });
    }
    if (httpProxy && request_.scheme == "https") {
      proxy->connectHeaderFields.emplace_back("Proxy-Authorization", *proxyAuthorization);
    }
  }
  readStream_ = HTTPStream::create(std::move(message), std::move(body));
  ++auth_.attemptNumber;
  if (!readStream_) {
    failWithError(
        wireError(kInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
    return;
  }

  // TLS.
  if (request_.scheme == "https") {
    platform::net::HTTPStreamTLSSettings tls;
    if (!validatesSecureCertificate_) tls.validatesCertificateChain = false;
    if (clientCertificateIdentity_) {
      tls.clientCertificateChainPath = clientCertificateIdentity_->clientCertificateChainPath;
      tls.clientPrivateKeyPath = clientCertificateIdentity_->clientPrivateKeyPath;
    }
    if (trustedCertificatesPath_) tls.extraTrustedCertificatesPath = *trustedCertificatesPath_;
    readStream_->setTLSSettings(tls);
  }

  if (proxy) readStream_->setProxy(*proxy);

  // A kept-alive connection.
  expirePersistentConnections();
  std::shared_ptr<HTTPStream> oldStream;
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    const std::string host = url_->host();
    const std::string scheme = url_->scheme();
    const int32_t port = url_->port().value_or(0);
    if (host.empty() || scheme.empty()) {
      connectionInfo_.reset();
      shouldAttemptPersistentConnection_ = false;
      auth_.keepConnectionForAuthentication = false;
    }
    if (attemptsPersistentConnection()) {
      auto now = Clock::now();
      if (connectionInfo_) {
        if (connectionInfo_->host != host || connectionInfo_->scheme != scheme ||
            connectionInfo_->port != port) {
          connectionInfo_.reset();
        } else if (connectionInfo_->expires && *connectionInfo_->expires < now) {
          context_->removeFromPool(connectionInfo_);
          connectionInfo_.reset();
        } else if (connectionInfo_->request && connectionInfo_->request != requestID_) {
          connectionInfo_.reset();
        }
      }
      if (!connectionInfo_) {
        for (const auto& record : context_->connectionPool) {
          if (!record->request && record->host == host && record->scheme == scheme &&
              record->port == port) {
            connectionInfo_ = record;  // the last match in pool order wins
          }
        }
      }
      if (connectionInfo_ && connectionInfo_->stream) oldStream = connectionInfo_->stream;
      if (!connectionInfo_) {
        connectionInfo_ = std::make_shared<WireConnectionRecord>();
        connectionInfo_->id = ++context_->nextConnectionNumber;
        connectionInfo_->host = host;
        connectionInfo_->port = port;
        connectionInfo_->scheme = scheme;
        context_->connectionPool.push_back(connectionInfo_);
      }
      if (!requestID_) requestID_ = ++context_->nextRequestNumber;
      connectionInfo_->request = *requestID_;
      connectionInfo_->stream = readStream_;
      readStream_->setAttemptPersistentConnection(true);
      readStream_->setConnectionTag(connectionInfo_->id);
      readStream_->setConnectionPool(context_->streamConnections());
    }
  }

  // While the budget waits for its wake-up time a new connection waits too, and is scheduled
  // then.
  if (!readStreamIsScheduled_ && context_->throttle().mayScheduleNewConnection()) {
    scheduleReadStream();
  }
  // Timers belong to the loop's thread: off the loop the wake-up is armed by the post below.
  if (!offLoop) armThrottleWakeUp();
  readStream_->setClient(kStreamEvents, streamClient());
  base::Status opened = readStream_->open();
  // Only now may the stream that last used the connection go: the new one has taken it over. It
  // was scheduled on the request's loop, so it is closed there.
  if (oldStream == readStream_) oldStream.reset();
  if (oldStream && !offLoop) {
    oldStream->close();
    oldStream.reset();
  }
  if (!opened.ok()) {
    if (oldStream) requestLoop().post([oldStream = std::move(oldStream)] { oldStream->close(); });
    connectionCanBeReused_ = false;
    destroyReadStream();
    failWithError(
        wireError(kInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
    return;
  }

  if (!hasMainRequest_) {
    if (progress_.shouldResetUploadProgress) {
      incrementUploadSizeBy(progress_.showAccurateProgress ? static_cast<int64_t>(postLength_) : 1);
      updateProgressIndicator(true, 0, 1);
    }
    if (progress_.shouldResetDownloadProgress && response_.partialDownloadSize == 0) {
      updateProgressIndicator(false, 0, 1);
    }
  }
  lastActivityTime_ = Clock::now();
  if (!offLoop) {
    setStatusTimer(true);
    return;
  }
  // The timer belongs to the loop's thread. It starts there unless this attempt has ended by
  // then; the call does not keep the request (which then ends where its reports run).
  requestLoop().post([weak = std::weak_ptr<WireHTTPRequest>(self()),
                      main = context_->services().mainRunLoop, attempt = auth_.attemptNumber,
                      oldStream = std::move(oldStream)] {
    if (oldStream) oldStream->close();
    WireMainThreadBatch reports(*main);
    auto request = weak.lock();
    if (!request) return;
    std::lock_guard<std::recursive_mutex> lock(request->cancelledLock_);
    if (request->auth_.attemptNumber == attempt && request->readStream_ && !request->complete_ &&
        !request->cancelled_) {
      request->armThrottleWakeUp();
      request->setStatusTimer(true);
    }
  });
}

std::function<void(HTTPStreamEvent)> WireHTTPRequest::streamClient() {
  return [weak = std::weak_ptr<WireHTTPRequest>(self()),
          main = context_->services().mainRunLoop](HTTPStreamEvent event) {
    // The reports of the step go out once it has let go of the request: the request then ends
    // where its reports run (the main thread), not here, where its end would be one more post.
    WireMainThreadBatch reports(*main);
    if (auto request = weak.lock()) request->handleNetworkEvent(event);
  };
}

void WireHTTPRequest::scheduleReadStream() {
  // A body waiting for the main thread to take what it was handed is read again once it has.
  if (!readStream_ || readStreamIsScheduled_ || response_.inflationWaitsForMainThread) return;
  context_->readStreamScheduled();
  lastActivityTime_ = Clock::now();
  readStream_->setClient(kStreamEvents, streamClient());
  readStream_->schedule(requestLoop());
  readStreamIsScheduled_ = true;
}

void WireHTTPRequest::unscheduleReadStream() {
  if (!readStream_ || !readStreamIsScheduled_) return;
  context_->readStreamUnscheduled();
  readStream_->setClient(0, nullptr);
  readStream_->unschedule();
  readStreamIsScheduled_ = false;
}

void WireHTTPRequest::destroyReadStream() {
  progress_.throttleWakeUpTimer.reset();
  if (!readStream_) return;
  unscheduleReadStream();
  // A stream whose connection can be reused stays open in its connection record.
  if (!connectionCanBeReused_) readStream_->close();
  readStream_.reset();
}

// --- The status timer and time-outs. ---

void WireHTTPRequest::setStatusTimer(bool on) {
  if (!on) {
    progress_.statusTimer.reset();
    return;
  }
  lastStatusCheck_ = Clock::now();
  progress_.statusTimer = requestLoop().repeating(
      platform::seconds(kStatusInterval),
      [weak = std::weak_ptr<WireHTTPRequest>(self()), main = context_->services().mainRunLoop] {
        WireMainThreadBatch reports(*main);  // posted once the step has let go of the request
        if (auto request = weak.lock()) request->updateStatus();
      });
}

void WireHTTPRequest::updateStatus() {
  auto keep = self();  // the timer may be the last thing that knows the request
  {
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    // None, unless an end announced did not follow.
    WireMainThreadBatch::take(mainLoop(), heldReports_);
    // Time the loop could not run (the process stopped, say) is not the connection's silence:
    // the attempt's idle clock skips it.
    const Clock::time_point now = Clock::now();
    if (lastStatusCheck_ && lastActivityTime_) {
      const double gap = std::chrono::duration<double>(now - *lastStatusCheck_).count();
      if (gap > kStatusInterval + kLateStatusSlack) {
        *lastActivityTime_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(gap - kStatusInterval));
        if (*lastActivityTime_ > now) lastActivityTime_ = now;
      }
    }
    lastStatusCheck_ = now;
  }
  checkRequestStatus();
  if (!inProgress_) setStatusTimer(false);
}

void WireHTTPRequest::checkRequestStatus() {
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  if (cancelled_ || complete_) return;
  performThrottling();
  if (shouldTimeOut()) {
    if (retryCount_ < numberOfTimesToRetryOnTimeout_) {
      updatePartialDownloadSize();
      if (response_.partialDownloadSize != 0) {
        request_.setHeaderFieldValue(
            "Range", "bytes=" + std::to_string(response_.partialDownloadSize) + "-");
      }
      ++retryCount_;
      unscheduleReadStream();
      // The silent connection is not offered again.
      {
        std::lock_guard<std::recursive_mutex> pool(context_->connectionLock);
        context_->removeFromPool(connectionInfo_);
        connectionInfo_.reset();
      }
      if (readStream_) readStream_->close();
      readStream_.reset();
      lock.unlock();
      startRequest();
      return;
    }
    failWithError(timedOutError());
    cancelLoad();
    complete_ = true;
    return;
  }
  if (readStream_ && postLength_ != 0) {
    progress_.lastBytesSent = progress_.totalBytesSent;
    progress_.totalBytesSent = readStream_->bytesWritten();
    if (progress_.totalBytesSent > progress_.lastBytesSent) lastActivityTime_ = Clock::now();
  }
  if (readStream_) updateProgressIndicators();
}

void WireHTTPRequest::performThrottling() {
  if (!readStream_) return;
  switch (context_->throttle().throttle(readStreamIsScheduled_)) {
    case WireBandwidthThrottle::Decision::kSchedule:
      scheduleReadStream();
      break;
    case WireBandwidthThrottle::Decision::kUnschedule:
      unscheduleReadStream();
      break;
    case WireBandwidthThrottle::Decision::kKeep:
      break;
  }
  armThrottleWakeUp();
}

void WireHTTPRequest::armThrottleWakeUp() {
  progress_.throttleWakeUpTimer.reset();
  if (!readStream_ || readStreamIsScheduled_) return;
  std::optional<WireBandwidthThrottle::Clock::duration> wait =
      context_->throttle().timeUntilWakeUp();
  if (!wait) return;  // the status check puts it back
  std::weak_ptr<WireHTTPRequest> weak = self();
  progress_.throttleWakeUpTimer =
      requestLoop().postDelayed(std::chrono::duration_cast<platform::Duration>(*wait), [weak] {
        if (auto request = weak.lock()) {
          std::lock_guard<std::recursive_mutex> lock(request->cancelledLock_);
          if (!request->complete_ && !request->cancelled_) request->performThrottling();
        }
      });
}

void WireHTTPRequest::performThrottlingSoon(bool bodyPaused) {
  std::weak_ptr<WireHTTPRequest> weak = self();
  requestLoop().post([weak, bodyPaused] {
    if (auto request = weak.lock()) {
      std::lock_guard<std::recursive_mutex> lock(request->cancelledLock_);
      if (request->complete_ || request->cancelled_) return;
      request->performThrottling();
      // A paused body whose stream the budget left on the loop (its wake-up time has come
      // already) goes on at once: scheduling the stream again resumes it.
      if (bodyPaused && request->readStream_ && request->readStreamIsScheduled_) {
        request->readStream_->schedule(request->requestLoop());
      }
    }
  });
}

bool WireHTTPRequest::shouldTimeOut() {
  if (!readStream_ || !readStreamIsScheduled_ || !lastActivityTime_ || timeOutSeconds_ <= 0) {
    return false;
  }
  double idle = std::chrono::duration<double>(Clock::now() - *lastActivityTime_).count();
  if (idle <= timeOutSeconds_) return false;
  // What the connection holds is read before it is judged silent: an answer that came while the
  // process was stopped (this check may run before the stream's watch on the turn that follows)
  // is activity, and its events follow on a later turn.
  if (readStream_->readWaitingInput()) {
    lastActivityTime_ = Clock::now();
    return false;
  }
  if (postLength_ == 0) return true;
  if (progress_.uploadBufferSize != 0 && progress_.totalBytesSent > progress_.uploadBufferSize)
    return true;
  return idle > 1.5 * timeOutSeconds_;
}

// --- Tearing down. ---

void WireHTTPRequest::cancelLoad() {
  destroyReadStream();
  if (response_.rawResponseData) {
    if (!complete_) response_.rawResponseData.reset();
  } else if (temporaryFileDownloadPath_) {
    response_.fileDownloadOutputStream.reset();
    response_.inflatedFileDownloadOutputStream.reset();
    if (!complete_) {
      if (!allowResumeForFileDownloads_) removeTemporaryDownloadFile();
      removeTemporaryUncompressedDownloadFile();
    }
  }
  if (auth_.authenticationNeeded == 0 && !willRetryRequest_ && didCreateTemporaryPostDataFile_) {
    removeTemporaryUploadFile();
    removeTemporaryCompressedUploadFile();
    didCreateTemporaryPostDataFile_ = false;
  }
}

void WireHTTPRequest::expirePersistentConnections() {
  std::vector<std::shared_ptr<HTTPStream>> closing;
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    auto& pool = context_->connectionPool;
    auto now = Clock::now();
    for (size_t i = 0; i < pool.size();) {
      const auto& record = pool[i];
      if (!record->request && (!record->expires || *record->expires <= now)) {
        if (record->stream) closing.push_back(record->stream);
        record->stream.reset();
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (auto& s : closing) s->close();
}

std::optional<int32_t> WireHTTPRequest::connectionID() const {
  std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
  if (!connectionInfo_) return std::nullopt;
  return connectionInfo_->id;
}

}  // namespace portico::http
