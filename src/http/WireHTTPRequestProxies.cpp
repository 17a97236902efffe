// Proxies: the caller's, the system settings', or one a PAC script names (read from a file or
// fetched with a nested request), settled before the connection opens.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/Log.h"
#include "base/Text.h"
#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/PACEvaluator.h"
#include "platform/net/ProxySettings.h"

namespace portico::http {

using platform::net::ProxyEntry;

namespace {

constexpr const char* kProxyTypeHTTP = "kCFProxyTypeHTTP";
constexpr const char* kProxyTypeSOCKS = "kCFProxyTypeSOCKS";
constexpr size_t kPACReadChunk = 16384;

// UTF-8 text, else the bytes read as ISO Latin-1.
std::string decodePAC(const base::Bytes& data) {
  std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  if (base::text::isValidUtf8(raw)) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool WireHTTPRequest::configureProxies() {
  // The PAC request itself connects directly; a proxy set by the caller is used unchanged.
  if (proxy_.isPACFileRequest || proxy_.proxyHost || proxy_.proxyPort != 0) return true;
  if (proxy_.PACurl) {
    fetchPACFile();
    return false;
  }
  const auto& settings = context_->services().proxySettings;
  if (!settings || !url_) return true;
  base::Result<std::vector<ProxyEntry>> proxies = settings->proxiesForURL(*url_);
  if (!proxies.ok()) {
    destroyReadStream();
    failWithError(wireError(kInternalErrorWhileBuildingRequestType,
                            "Unable to obtain information on proxy servers needed for request",
                            proxies.error()));
    return false;
  }
  if (proxies->empty()) return true;
  const ProxyEntry& first = proxies->front();
  switch (first.type) {
    case ProxyEntry::Type::kAutoConfigurationURL:
      proxy_.PACurl = platform::net::URL::parse(first.autoConfigurationURL);
      if (!proxy_.PACurl) return true;  // a script address that does not parse: go direct
      fetchPACFile();
      return false;
    case ProxyEntry::Type::kHTTP:
    case ProxyEntry::Type::kSOCKS:
      proxy_.proxyHost = first.host;
      proxy_.proxyPort = first.port;
      proxy_.proxyType = first.type == ProxyEntry::Type::kSOCKS ? kProxyTypeSOCKS : kProxyTypeHTTP;
      return true;
    case ProxyEntry::Type::kDirect:
      return true;
  }
  return true;
}

void WireHTTPRequest::fetchPACFile() {
  // The script is read or fetched from the request's loop, whose timers it needs.
  if (continueOnRequestLoop(&WireHTTPRequest::fetchPACFile)) return;
  const platform::net::URL& pac = *proxy_.PACurl;
  if (pac.isFileURL()) {
    // A script address that names no file of this machine names no script, as a missing file.
    std::optional<std::string> path = pac.fileSystemPath();
    proxy_.PACFileDescriptor = path ? ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (proxy_.PACFileDescriptor < 0) {
      startRequest();  // no script: direct
      return;
    }
    proxy_.PACFileData.clear();
    std::weak_ptr<WireHTTPRequest> weak = self();
    proxy_.PACReadTimer = requestLoop().postDelayed(platform::seconds(timeOutSeconds_), [weak] {
      if (auto r = weak.lock()) r->timeOutPACRead();
    });
    requestLoop().post([weak] {
      if (auto r = weak.lock()) r->readPACFileChunk();
    });
    return;
  }
  std::string scheme = base::text::toLower(pac.scheme());
  if (scheme != "http" && scheme != "https") {
    startRequest();
    return;
  }
  auto nested = requestWithURL(pac, context_);
  nested->proxy_.isPACFileRequest = true;
  nested->timeOutSeconds_ = timeOutSeconds_;
  if (isSynchronous_) {
    nested->startSynchronous();
    if (!nested->error()) runPACScript(nested->responseString());
    startRequest();
    return;
  }
  proxy_.PACFileRequest = nested;
  std::weak_ptr<WireHTTPRequest> weak = self();
  nested->proxy_.PACFileRequestEnded = [weak](WireHTTPRequest& ended) {
    if (auto parent = weak.lock()) {
      parent->requestLoop().post(
          [parent, keep = ended.self()] { parent->finishedDownloadingPACFile(*keep); });
    }
  };
  // The nested request goes first and gets a slot of its own, so it never waits for the slot
  // its parent holds.
  std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
  WireRequestQueue& queue = context_->sharedQueue();
  queue.addOperation(nested, /*highPriority=*/true);
  queue.setMaxConcurrentOperationCount(queue.maxConcurrentOperationCount() + 1);
}

void WireHTTPRequest::readPACFileChunk() {
  if (proxy_.PACFileDescriptor < 0) return;
  uint8_t buffer[kPACReadChunk];
  ssize_t n = ::read(proxy_.PACFileDescriptor, buffer, sizeof buffer);
  if (n > 0) {
    proxy_.PACFileData.insert(proxy_.PACFileData.end(), buffer, buffer + n);
  } else if (n == 0) {
    finishPACFileRead(true);
    return;
  } else if (errno != EAGAIN && errno != EINTR) {
    finishPACFileRead(false);
    return;
  }
  // More to read, or nothing yet (a pipe): read again on a later turn of the loop.
  std::weak_ptr<WireHTTPRequest> weak = self();
  auto again = [weak] {
    if (auto r = weak.lock()) r->readPACFileChunk();
  };
  if (n > 0) {
    requestLoop().post(again);
  } else {
    proxy_.pacRetry = requestLoop().postDelayed(platform::seconds(0.01), again);
  }
}

void WireHTTPRequest::timeOutPACRead() {
  if (proxy_.PACFileDescriptor >= 0) finishPACFileRead(false);
}

void WireHTTPRequest::finishPACFileRead(bool atEnd) {
  proxy_.PACReadTimer.reset();
  proxy_.pacRetry.reset();
  ::close(proxy_.PACFileDescriptor);
  proxy_.PACFileDescriptor = -1;
  if (atEnd) runPACScript(decodePAC(proxy_.PACFileData));
  proxy_.PACFileData.clear();
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  if (!cancelled_ && !complete_) startRequest();
}

void WireHTTPRequest::runPACScript(const std::optional<std::string>& script) {
  if (!script || !url_) return;
  base::Result<std::vector<ProxyEntry>> proxies =
      platform::net::PACEvaluator::proxiesForURL(*script, *url_);
  if (!proxies.ok()) {
    base::log("WireHTTPRequest: " + proxies.error().localizedDescription());
    return;
  }
  if (proxies->empty()) return;
  const ProxyEntry& first = proxies->front();
  if (first.type != ProxyEntry::Type::kHTTP && first.type != ProxyEntry::Type::kSOCKS) return;
  proxy_.proxyHost = first.host;
  proxy_.proxyPort = first.port;
  proxy_.proxyType = first.type == ProxyEntry::Type::kSOCKS ? kProxyTypeSOCKS : kProxyTypeHTTP;
}

void WireHTTPRequest::finishedDownloadingPACFile(WireHTTPRequest& pacRequest) {
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    WireRequestQueue& queue = context_->sharedQueue();
    queue.setMaxConcurrentOperationCount(queue.maxConcurrentOperationCount() - 1);
  }
  proxy_.PACFileRequest.reset();
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  if (cancelled_ || complete_) return;
  if (!pacRequest.error()) runPACScript(pacRequest.responseString());
  startRequest();
}

}  // namespace portico::http
