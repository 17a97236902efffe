/*
 * Builds HTTP requests, runs each up to the point where its exchange starts, cancels it and reads
 * its result, and limits how many run at once. A queue calls start() on a request, whose main()
 * picks the thread for prepare(), which builds the body, the headers and the message and then
 * hands over to startRequest(). Settings and state changes are guarded by the recursive
 * cancelledLock_, so steps that hold it can call the locking setters. Connections and the running
 * count belong to the context, under its connectionLock, which is taken after cancelledLock_ where
 * both are held.
 */
#include "http/WireHTTPRequest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/Exception.h"
#include "base/Text.h"
#include "http/WireDataCompressor.h"
#include "http/WireDataDecompressor.h"
#include "http/WireErrors.h"
#include "http/WireFileStream.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/text/DocumentEncoding.h"
#include "platform/text/TextEncoding.h"

namespace portico::http {

using base::Bytes;
using base::Error;
using platform::net::URL;

namespace {

// Files are copied into the body in pieces of this many bytes: one of 600000 bytes is read as
// 262144, 262144 and 75712.
constexpr size_t kFileChunk = 262144;

}  // namespace

// --- Class-wide state (in the installed context). ---

base::Result<WireTemporaryFile> wireTemporaryFile(const std::filesystem::path& folder) {
  // Names must differ across every context of the process: they may share the folder.
  static std::atomic<uint64_t> counter{0};
  // An empty folder means the system's temporary directory, and /tmp if that cannot be determined.
  std::filesystem::path dir = folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  // A name taken already was put in the way (or left by a process of the same number): the next
  // one is tried, a few times.
  constexpr int kAttempts = 8;
  base::Error failure = posixError(EEXIST);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char name[96];
    // The counter keeps two names apart even when two threads read the same clock value. The
    // longest result is 5 characters of prefix, 11 for the process number, two numbers of 20
    // digits, two dashes and the final NUL, 59 in all, so 96 bytes do not cut it short.
    std::snprintf(name, sizeof name, "wire-%d-%llu-%llu", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(
                      std::chrono::steady_clock::now().time_since_epoch().count()),
                  static_cast<unsigned long long>(counter++));
    std::string path = (dir / name).string();
    base::Result<std::unique_ptr<WireFileStream>> made = WireFileStream::create(path);
    if (made.ok()) return WireTemporaryFile{std::move(path), std::move(*made)};
    failure = made.error();
    // Only a name that is already taken is worth another try. Any other error, such as a folder
    // that cannot be written, would come back for the next name too, so it is returned at once.
    if (failure.code() != EEXIST) break;
  }
  return failure;
}

WireRequestQueue& WireHTTPRequest::sharedQueue() {
  return WireHTTPContext::installed()->sharedQueue();
}

std::shared_ptr<WireHTTPRequest> WireHTTPRequest::self() {
  return std::static_pointer_cast<WireHTTPRequest>(Operation::shared_from_this());
}

// This gives the loop of the installed context. A request made with a context of its own runs on
// that context's loop instead, because main() asks context_.
platform::RunLoop& WireHTTPRequest::threadForRequest() {
  return WireHTTPContext::installed()->networkLoop();
}

double WireHTTPRequest::defaultTimeOutSeconds() {
  return WireHTTPContext::installed()->defaultTimeOutSeconds();
}
void WireHTTPRequest::setDefaultTimeOutSeconds(double seconds) {
  WireHTTPContext::installed()->setDefaultTimeOutSeconds(seconds);
}

std::optional<std::string> WireHTTPRequest::defaultUserAgentString() {
  return WireHTTPContext::installed()->defaultUserAgentString();
}
void WireHTTPRequest::setDefaultUserAgentString(std::optional<std::string> agent) {
  WireHTTPContext::installed()->setDefaultUserAgentString(std::move(agent));
}

// The count is changed by requests on other threads, so it is read under the connection lock. The
// answer describes that moment only and may be out of date once the lock is released.
bool WireHTTPRequest::isNetworkInUse() {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->connectionLock);
  return context->runningRequestCount != 0;
}

size_t WireHTTPRequest::persistentConnectionCount() {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->connectionLock);
  return context->connectionPool.size();
}

base::Status WireHTTPRequest::removeFileAtPath(const std::string& path) {
  std::error_code ec;
  // The status is that of the link itself, not of its target, so a link whose target is gone still
  // counts as existing and is removed. A path with nothing at it is a success.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return base::Status::success();
  }
  // remove() returns false without an error code when the file vanished after the check above.
  // That is the wanted outcome, so both conditions are needed before it counts as a failure.
  if (!std::filesystem::remove(path, ec) && ec) {
    return wireError(kFileManagementError, "Failed to delete file at path '" + path + "'",
                     posixError(ec.value()));
  }
  return base::Status::success();
}

// --- Making and describing a request. ---

std::shared_ptr<WireHTTPRequest> WireHTTPRequest::requestWithURL(std::optional<URL> url) {
  return requestWithURL(std::move(url), WireHTTPContext::installed());
}

std::shared_ptr<WireHTTPRequest> WireHTTPRequest::requestWithURL(
    std::optional<URL> url, std::shared_ptr<WireHTTPContext> context) {
  return std::make_shared<WireHTTPRequest>(Passkey{}, std::move(url), std::move(context));
}

// Members are initialised in the order of their declaration, so context_ has to be declared before
// timeOutSeconds_, which reads through it. The context must not be null. The time-out is taken
// once here, and a later change of the default does not reach this request.
WireHTTPRequest::WireHTTPRequest(Passkey, std::optional<URL> url,
                                 std::shared_ptr<WireHTTPContext> context)
    : context_(std::move(context)), timeOutSeconds_(context_->defaultTimeOutSeconds()) {
  if (url) setURL(std::move(*url));
}

// The blocks are moved into the closure instead of being reached through this, because the closure
// can run after the request's memory is gone.
WireHTTPRequest::~WireHTTPRequest() {
  if (proxy_.PACFileDescriptor >= 0) ::close(proxy_.PACFileDescriptor);
  auth_.authenticationNeeded = 0;
  cancelLoad();
  progress_.statusTimer.reset();
  // Blocks are destroyed on the main thread.
  if (blocks_) WireMainThreadBatch::run(mainLoop(), [b = std::move(blocks_)] {});
}

platform::RunLoop& WireHTTPRequest::mainLoop() const { return *context_->services().mainRunLoop; }

// A request without a URL gives an empty URL here, whereas prepare() tells the two cases apart and
// refuses both.
URL WireHTTPRequest::url() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return url_.value_or(URL());
}

void WireHTTPRequest::setURL(URL url) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  // Setting the same URL again must change nothing: going on would drop an authentication exchange
  // that is under way for it.
  if (url_ && *url_ == url) return;
  url_ = std::move(url);
  haveRequest_ = false;
  redirectURL_.reset();
  // An authentication exchange belongs to the URL it was for.
  auth_.requestAuthentication.reset();
  auth_.proxyAuthentication.reset();
}

std::string WireHTTPRequest::requestMethod() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return requestMethod_;
}

// POST, PUT and any request that has a body give up connection reuse. The flag is only cleared
// here, so going back to GET afterwards does not turn reuse on again. Since the body is looked at
// when this is called, a body appended later has no effect until the method is set once more.
void WireHTTPRequest::setRequestMethod(std::string method) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  requestMethod_ = std::move(method);
  if (requestMethod_ == "POST" || requestMethod_ == "PUT" || (postBody_ && !postBody_->empty()) ||
      postBodyFilePath_) {
    shouldAttemptPersistentConnection_ = false;
  }
}

void WireHTTPRequest::addRequestHeader(const std::string& name, const std::string& value) {
  if (!requestHeaders_) requestHeaders_ = base::Dictionary::make();
  requestHeaders_->set(name, base::Value(value));
}

// Makes the body's destination ready and can be called before every append. In memory that is an
// empty buffer; on disk it is an open stream, on the caller's file if a path was given and on a
// new temporary file otherwise. A kept error stops it from creating or opening anything further.
void WireHTTPRequest::setupPostBody() {
  if (!shouldStreamPostDataFromDisk_) {
    if (!postBody_) postBody_ = Bytes();
    return;
  }
  if (!postBodyFilePath_ && !postBodyError_) {
    base::Result<WireTemporaryFile> made = wireTemporaryFile(context_->services().temporaryFolder);
    if (!made.ok()) {
      postBodyError_ = wireError(kFileManagementError,
                                 "Failed to create a file for the request's body", made.error());
      return;
    }
    postBodyFilePath_ = std::move(made->path);
    postBodyWriteStream_ = std::move(made->stream);
    // Set only for a file made here, which tells it apart from a file whose path the caller
    // supplied.
    didCreateTemporaryPostDataFile_ = true;
  }
  if (!postBodyWriteStream_ && !postBodyError_) {
    auto stream = WireFileStream::open(*postBodyFilePath_, false);
    if (!stream.ok()) {
      notePostBodyError(stream.error());
      return;
    }
    postBodyWriteStream_ = std::move(*stream);
  }
}

// Needs postBodyFilePath_ to be set, since the message names it. Its callers reach it only after a
// path was given or a temporary file was made.
void WireHTTPRequest::notePostBodyError(const base::Error& underlying) {
  // The append calls report nothing; the first failure fails the request when its body is built.
  if (postBodyError_) return;
  postBodyError_ =
      wireError(kFileManagementError,
                "Failed to write to file at path '" + *postBodyFilePath_ + "'", underlying);
}

void WireHTTPRequest::writePostBodyFileBytes(const uint8_t* bytes, size_t length) {
  if (!postBodyWriteStream_) return;  // opening failed; the error is kept
  base::Status written = postBodyWriteStream_->write(bytes, length);
  if (!written.ok()) {
    notePostBodyError(written.error());
    // Dropping the stream makes later appends do nothing. Otherwise a following piece could be
    // written after the one that failed, leaving a gap in the body. The error noted just before
    // keeps setupPostBody() from opening the file again.
    postBodyWriteStream_.reset();
  }
}

void WireHTTPRequest::appendPostData(const Bytes& data) {
  setupPostBody();
  // The check comes after the setup, so appending no bytes still leaves an empty body or file
  // behind.
  if (data.empty()) return;
  if (shouldStreamPostDataFromDisk_) {
    writePostBodyFileBytes(data.data(), data.size());
  } else {
    postBody_->insert(postBody_->end(), data.begin(), data.end());
  }
}

void WireHTTPRequest::appendPostDataFromFile(const std::string& path) {
  setupPostBody();
  std::FILE* in = std::fopen(path.c_str(), "rbe");  // "e": closed on exec
  if (!in) {
    if (!postBodyError_) {
      postBodyError_ =
          wireError(kFileManagementError, "Failed to read from file at path '" + path + "'",
                    posixError(errno));
    }
    return;
  }
  std::vector<uint8_t> buffer(kFileChunk);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    if (shouldStreamPostDataFromDisk_) {
      writePostBodyFileBytes(buffer.data(), n);
    } else {
      postBody_->insert(postBody_->end(), buffer.begin(), buffer.begin() + n);
    }
  }
  // fread() returns 0 both at the end of the file and on an error, and only the stream's flag
  // tells them apart. Bytes appended before the error stay in the body, but the kept error fails
  // the request before they are sent.
  if (std::ferror(in) && !postBodyError_) {
    postBodyError_ = wireError(kFileManagementError,
                               "Failed to read from file at path '" + path + "'", posixError(EIO));
  }
  std::fclose(in);
}

// The delegate is held weakly: the result is null once its owner has let go of it, and otherwise
// keeps it alive while the caller uses it. The progress delegates work the same way.
std::shared_ptr<WireHTTPRequestDelegate> WireHTTPRequest::delegate() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return delegate_.lock();
}
void WireHTTPRequest::setDelegate(std::weak_ptr<WireHTTPRequestDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  delegate_ = std::move(delegate);
}
std::shared_ptr<WireHTTPRequestQueueObserver> WireHTTPRequest::queue() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return queue_;
}
// Unlike the delegates, the queue observer is held by a strong reference, so it lives at least
// until it is replaced or clearDelegatesAndCancel() drops it.
void WireHTTPRequest::setQueue(std::shared_ptr<WireHTTPRequestQueueObserver> queue) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  queue_ = std::move(queue);
}
std::shared_ptr<WireProgressDelegate> WireHTTPRequest::uploadProgressDelegate() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return uploadProgressDelegate_.lock();
}
void WireHTTPRequest::setUploadProgressDelegate(std::weak_ptr<WireProgressDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  uploadProgressDelegate_ = std::move(delegate);
}
std::shared_ptr<WireProgressDelegate> WireHTTPRequest::downloadProgressDelegate() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return downloadProgressDelegate_.lock();
}
void WireHTTPRequest::setDownloadProgressDelegate(std::weak_ptr<WireProgressDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  downloadProgressDelegate_ = std::move(delegate);
}

// Each setter creates the shared set of blocks on first use and replaces one entry in it, so a
// request without blocks carries no set until one is needed. Passing an empty function clears the
// entry.
#define PORTICO_WIRE_BLOCK_SETTER(Setter, Type, field)          \
  void WireHTTPRequest::Setter(Type b) {                        \
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_); \
    if (!blocks_) blocks_ = std::make_shared<Blocks>();         \
    blocks_->field = std::move(b);                              \
  }
PORTICO_WIRE_BLOCK_SETTER(setStartedBlock, Block, started)
PORTICO_WIRE_BLOCK_SETTER(setHeadersReceivedBlock, HeadersBlock, headersReceived)
PORTICO_WIRE_BLOCK_SETTER(setCompletionBlock, Block, completion)
PORTICO_WIRE_BLOCK_SETTER(setFailedBlock, Block, failure)
PORTICO_WIRE_BLOCK_SETTER(setBytesReceivedBlock, ProgressBlock, bytesReceived)
PORTICO_WIRE_BLOCK_SETTER(setBytesSentBlock, ProgressBlock, bytesSent)
PORTICO_WIRE_BLOCK_SETTER(setDownloadSizeIncrementedBlock, SizeBlock, downloadSizeIncremented)
PORTICO_WIRE_BLOCK_SETTER(setUploadSizeIncrementedBlock, SizeBlock, uploadSizeIncremented)
PORTICO_WIRE_BLOCK_SETTER(setDataReceivedBlock, DataBlock, dataReceived)
PORTICO_WIRE_BLOCK_SETTER(setAuthenticationNeededBlock, Block, authenticationNeeded)
PORTICO_WIRE_BLOCK_SETTER(setProxyAuthenticationNeededBlock, Block, proxyAuthenticationNeeded)
PORTICO_WIRE_BLOCK_SETTER(setRequestRedirectedBlock, Block, requestRedirected)
#undef PORTICO_WIRE_BLOCK_SETTER

// --- Body rules. ---

void WireHTTPRequest::buildPostBody() {
  // A request can be prepared more than once, and the body is built only the first time. The flag
  // is set at the very end, so a failed build does not count as done.
  if (haveBuiltPostBody_) return;
  if (postBodyError_) {
    failWithError(*postBodyError_);
    return;
  }
  // A file path takes precedence: once there is one, any bytes in postBody_ are not counted.
  if (!postBodyFilePath_) {
    if (shouldCompressRequestBody_ && postBody_) {
      base::Result<Bytes> compressed = WireDataCompressor::compressData(*postBody_);
      if (!compressed.ok()) {
        failWithError(compressed.error());
        return;
      }
      compressedPostBody_ = std::move(*compressed);
      postLength_ = compressedPostBody_->size();
    } else {
      postLength_ = postBody_ ? postBody_->size() : 0;
    }
  } else {
    if (postBodyWriteStream_) {
      // Closing comes before the file is compressed or measured, so that everything written has
      // reached it. A failure that shows only on closing still fails the request.
      base::Status closed = postBodyWriteStream_->close();
      postBodyWriteStream_.reset();
      if (!closed.ok()) {
        failWithError(wireError(kFileManagementError,
                                "Failed to write to file at path '" + *postBodyFilePath_ + "'",
                                closed.error()));
        return;
      }
    }
    std::string path = *postBodyFilePath_;
    if (shouldCompressRequestBody_) {
      if (!compressedPostBodyFilePath_) {
        // Made here, it is filled by its path: no one else can put anything in its place.
        base::Result<WireTemporaryFile> made =
            wireTemporaryFile(context_->services().temporaryFolder);
        if (!made.ok()) {
          failWithError(wireError(kFileManagementError,
                                  "Failed to create a file for the compressed body", made.error()));
          return;
        }
        compressedPostBodyFilePath_ = std::move(made->path);
        base::Status s = WireDataCompressor::compressDataFromFile(*postBodyFilePath_,
                                                                  *compressedPostBodyFilePath_);
        if (!s.ok()) {
          failWithError(s.error());
          return;
        }
      }
      path = *compressedPostBodyFilePath_;
    }
    std::error_code ec;
    // The length is that of the file to be sent, so with compression it is the compressed size and
    // not the size of the original.
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      failWithError(wireError(kFileManagementError,
                              "Failed to get attributes for file at path '" + path + "'",
                              posixError(ec.value())));
      return;
    }
    postLength_ = size;
  }
  // A body does not go with GET, DELETE or HEAD here, so those become POST. A GET with 5 bytes of
  // body is sent as POST with Content-Length 5, while a PUT keeps its method. An empty body
  // changes neither the method nor the headers.
  if (postLength_ != 0) {
    std::string method = requestMethod();
    if (method == "GET" || method == "DELETE" || method == "HEAD") setRequestMethod("POST");
    addRequestHeader("Content-Length", std::to_string(postLength_));
  }
  haveBuiltPostBody_ = true;
}

// --- Preparation. ---

void WireHTTPRequest::startAsynchronous() { context_->sharedQueue().addOperation(self()); }

void WireHTTPRequest::main() {
  inProgress_ = true;
  platform::RunLoop& network = context_->networkLoop();
  // Set before any work starts, because other methods use it to find the thread the request runs
  // on.
  loop_ = &network;
  if (network.isCurrentThread()) {
    // Started by the queue as the request before it ended: no need for another turn.
    prepare();
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    // The check and the preparation happen under one hold of the lock, so the URL and the settings
    // cannot be changed through the locking setters in between. prepare() takes the same lock
    // again, which a recursive mutex allows.
    if (canStartOnIdleConnection()) {
      // The request goes out from here on the idle connection, and the network thread only
      // reads the answer: it is not woken first just to write. What the preparation reports is
      // posted before the lock goes, so that no report of the network thread overtakes it.
      WireMainThreadBatch reports(mainLoop(), WireMainThreadBatch::kDeferOnMainThread);
      prepare();
      return;
    }
  }
  auto request = self();
  network.post([request] {
    WireMainThreadBatch reports(request->mainLoop());
    request->prepare();
  });
}

// The caller must hold cancelledLock_, since members are read here without locking. A true result
// is only a hint: the connection lock is released on return, so another request may take the
// connection first.
bool WireHTTPRequest::canStartOnIdleConnection() const {
  // Only a plain request: no body to stream, no proxy to settle, no budget to wait for, and no
  // request it belongs to.
  if (isSynchronous_ || hasMainRequest_ || error_ || !url_ || !attemptsPersistentConnection()) {
    return false;
  }
  if ((postBody_ && !postBody_->empty()) || postBodyFilePath_ || shouldStreamPostDataFromDisk_ ||
      proxy_.PACurl || proxy_.isPACFileRequest || proxy_.proxyHost ||
      context_->throttle().isBandwidthThrottled()) {
    return false;
  }
  const URL& u = *url_;
  if (!(u.hasScheme("http") || u.hasScheme("https")) || u.host().empty()) return false;
  const std::string host = u.host();
  const std::string scheme = u.scheme();
  // A URL that names no port is looked up as 0, so it matches only a record that also holds 0.
  const int32_t port = u.port().value_or(0);
  const auto now = Clock::now();
  std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
  for (const auto& record : context_->connectionPool) {
    // A match has to be unused, still have its stream, lead to the same scheme, host and port, and
    // not be past its expiry. A record without an expiry time is taken as still usable.
    if (!record->request && record->stream && record->host == host && record->scheme == scheme &&
        record->port == port && (!record->expires || *record->expires > now)) {
      return true;
    }
  }
  return false;
}

// Lets a step move itself to the request's own thread. True means the step was posted and the
// caller must return at once; false means this is already the right thread and the caller goes on.
// The posted step runs with cancelledLock_ held, and the closure keeps the request alive until
// then. The batch is declared before the lock, so it ends after the lock is released.
bool WireHTTPRequest::continueOnRequestLoop(void (WireHTTPRequest::*step)()) {
  if (requestLoop().isCurrentThread()) return false;
  auto request = self();
  requestLoop().post([request, step] {
    WireMainThreadBatch reports(request->mainLoop());
    std::lock_guard<std::recursive_mutex> lock(request->cancelledLock_);
    ((*request).*step)();
  });
  return true;
}

void WireHTTPRequest::prepare() {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  try {
    // A request that already failed before it began is only marked as finished; nothing is sent.
    if (error_) {
      complete_ = true;
      markAsFinished();
      return;
    }
    complete_ = false;
    if (!url_ || url_->isEmpty()) {
      failWithError(badURLError());
      return;
    }
    // A HEAD request made from another request has no body of its own, so there is nothing to
    // build.
    if (!hasMainRequest_) {
      buildPostBody();
      if (complete_) return;  // the body could not be built
    }
    // The message: only http and https URLs with a host can be sent.
    const URL& u = *url_;
    if (!(u.hasScheme("http") || u.hasScheme("https")) || u.host().empty()) {
      failWithError(badURLError());
      return;
    }
    request_ = platform::net::HTTPRequestMessage();
    // Read only after the body was built, because buildPostBody() may have turned the method into
    // POST.
    request_.method = requestMethod_;
    request_.scheme = base::text::toLower(u.scheme());
    request_.host = u.host();
    request_.port = u.effectivePort();
    request_.target = u.requestTarget();
    request_.hostHeader = u.hostHeader();
    request_.useHTTPVersion10 = useHTTPVersionOne_;
    haveRequest_ = true;

    // The main request builds its headers first, so that they are ready when the HEAD request
    // builds its own. If the main request is gone, that part is skipped.
    if (auto main = mainRequest_.lock()) main->buildRequestHeaders();
    buildRequestHeaders();
    if (complete_) return;
    applyAuthorizationHeader();
    // The headers are copied into the message last, after the authorization step, since a header
    // added to the request later would not be in this message.
    if (!applyHeadersToMessage()) return;
    // A false result means the exchange is not started from here.
    if (configureProxies()) startRequest();
  } catch (const base::Exception& e) {
    auto info =
        base::Dictionary::make({{base::kLocalizedDescriptionKey, base::Value(e.name())},
                                {kLocalizedFailureReasonErrorKey, base::Value(e.reason())}});
    Error inner(kWireHTTPRequestErrorDomain, kUnhandledExceptionError,
                base::Dictionary::make(
                    {{"name", base::Value(e.name())}, {"reason", base::Value(e.reason())}}));
    failWithError(errorWithUnderlying(
        Error(kWireHTTPRequestErrorDomain, kUnhandledExceptionError, info), inner));
  } catch (const std::exception& e) {
    failWithError(wireError(kUnhandledExceptionError, e.what()));
  }
}

bool WireHTTPRequest::applyHeadersToMessage() {
  if (!requestHeaders_) return true;
  bool ok = true;
  requestHeaders_->forEach([&](const std::string& name, const base::Value& v) {
    std::string value = v.asString() ? std::string(*v.asString()) : std::string();
    // Line breaks or NUL in a field would let a caller's text write fields (or a request) of its
    // own; such a request is refused.
    auto bad = [](const std::string& s) {
      // The length 3 is given explicitly because a plain C string would end at the NUL, which
      // would then not be searched for.
      return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    // A colon ends a field's name on the wire, so a name that contains one would be read as a
    // shorter name with a different value.
    if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos) {
      ok = false;
      return false;
    }
    request_.setHeaderFieldValue(name, value);
    return true;
  });
  if (!ok) failWithError(badURLError());
  return ok;
}

// --- Synchronous run, cancelling, blocks. ---

void WireHTTPRequest::startSynchronous() {
  isSynchronous_ = true;
  inProgress_ = true;
  platform::RunLoop* loop = platform::RunLoop::current();
  if (!isCancelled() && !complete_) {
    if (loop) {
      WireMainThreadBatch::Pause unbatched;
      loop_ = loop;
      prepare();
      while (!complete_) {
        // Unbounded: the request's own time-out ends a silent exchange.
        loop->runUntil([this] { return complete_.load(); }, std::chrono::hours(48));
      }
    } else {
      // A thread without a run loop waits while the network thread runs the request.
      auto request = self();
      loop_ = &context_->networkLoop();
      loop_.load()->post([request] {
        WireMainThreadBatch reports(request->mainLoop());
        request->prepare();
      });
      // Blocks this thread until finished_ is no longer false, so it must not be the thread that
      // has to run the posted closure.
      finished_.wait(false);
    }
  }
  inProgress_ = false;
}

bool WireHTTPRequest::isCancelled() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return cancelled_;
}

// Only asks for the cancellation: the work is posted to the thread the request runs on, so
// isCancelled() can still be false when this returns. A synchronous request that has a loop is
// cancelled there, any other on the network loop. It needs a shared owner, because self() is taken
// for the closure.
void WireHTTPRequest::cancel() {
  Operation::cancel();
  auto request = self();
  platform::RunLoop* loop = loop_.load();
  platform::RunLoop& target = isSynchronous_ && loop ? *loop : context_->networkLoop();
  target.post([request] {
    WireMainThreadBatch reports(request->mainLoop());
    request->cancelOnRequestThread();
  });
}

void WireHTTPRequest::cancelOnRequestThread() {
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  // A response that ended in a redirect the delegate has yet to confirm leaves the request
  // running (complete_ is set, the request is not finished): cancelling it ends it.
  const bool awaitingRedirect = complete_ && needsRedirect_ && inProgress_;
  // A request that is complete or cancelled already is left alone, so a second cancel() does not
  // report a second failure.
  if (cancelled_ || (complete_ && !awaitingRedirect)) return;
  auto keep = self();  // alive for the rest of the step
  // A PAC script still being fetched goes with its request.
  if (proxy_.PACFileRequest) proxy_.PACFileRequest->cancel();
  failWithError(cancelledError());
  complete_ = true;
  cancelLoad();
  // Set after the failure was reported and the load was stopped, so code called by those steps
  // still sees cancelled_ as false.
  cancelled_ = true;
}

void WireHTTPRequest::clearDelegatesAndCancel() {
  {
    // Everything that could be told about the request is detached before cancel(), so the failure
    // that cancelling raises finds no delegate, queue observer or block to call.
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    delegate_.reset();
    queue_.reset();
    downloadProgressDelegate_.reset();
    uploadProgressDelegate_.reset();
    releaseBlocksOnMainThread();
  }
  cancel();
}

void WireHTTPRequest::releaseBlocksOnMainThread() {
  std::shared_ptr<Blocks> old = std::move(blocks_);
  // An empty set takes the place of the old one, so code that looks up a block after this finds a
  // valid object with nothing to call.
  blocks_ = std::make_shared<Blocks>();
  if (!old) return;
  WireMainThreadBatch::run(mainLoop(), [old = std::move(old)]() mutable { old.reset(); });
}

// --- Copies. ---

void WireHTTPRequest::copyCommonSettingsTo(WireHTTPRequest& r) const {
  // The headers are copied, not shared, so adding a header to one request leaves the other
  // unchanged.
  r.requestHeaders_ = requestHeaders_ ? requestHeaders_->copy(base::Mutability::Mutable) : nullptr;
  r.requestCookies_ = requestCookies_;
  r.useCookiePersistence_ = useCookiePersistence_;
  r.allowCompressedResponse_ = allowCompressedResponse_;
  r.auth_.copySettingsFrom(auth_);
  r.proxy_.copySettingsFrom(proxy_);
  r.timeOutSeconds_ = timeOutSeconds_;
  r.useHTTPVersionOne_ = useHTTPVersionOne_;
  r.validatesSecureCertificate_ = validatesSecureCertificate_;
  r.clientCertificateIdentity_ = clientCertificateIdentity_;
  r.trustedCertificatesPath_ = trustedCertificatesPath_;
  r.numberOfTimesToRetryOnTimeout_ = numberOfTimesToRetryOnTimeout_;
  r.shouldUseRFC2616RedirectBehaviour_ = shouldUseRFC2616RedirectBehaviour_;
  r.shouldAttemptPersistentConnection_ = shouldAttemptPersistentConnection_;
  r.persistentConnectionTimeoutSeconds_ = persistentConnectionTimeoutSeconds_;
}

// Copies what was configured, not what was received. Blocks and the queue observer are not carried
// over, and the copy uses the same context. A body file is shared by its path, not duplicated.
std::shared_ptr<WireHTTPRequest> WireHTTPRequest::copy() const {
  auto r = requestWithURL(url_, context_);
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  copyCommonSettingsTo(*r);
  r->delegate_ = delegate_;
  r->requestMethod_ = requestMethod_;
  r->postBody_ = postBody_;
  r->shouldStreamPostDataFromDisk_ = shouldStreamPostDataFromDisk_;
  r->postBodyFilePath_ = postBodyFilePath_;
  r->downloadDestinationPath_ = downloadDestinationPath_;
  r->temporaryFileDownloadPath_ = temporaryFileDownloadPath_;
  r->uploadProgressDelegate_ = uploadProgressDelegate_;
  r->downloadProgressDelegate_ = downloadProgressDelegate_;
  r->postLength_ = postLength_;
  r->haveBuiltPostBody_ = haveBuiltPostBody_;
  r->didStartSelector_ = didStartSelector_;
  r->didFinishSelector_ = didFinishSelector_;
  r->didFailSelector_ = didFailSelector_;
  r->progress_.shouldResetDownloadProgress = progress_.shouldResetDownloadProgress;
  r->progress_.shouldResetUploadProgress = progress_.shouldResetUploadProgress;
  r->progress_.showAccurateProgress = progress_.showAccurateProgress;
  r->defaultResponseEncoding_ = defaultResponseEncoding_;
  r->allowResumeForFileDownloads_ = allowResumeForFileDownloads_;
  r->maximumResponseBodySize_ = maximumResponseBodySize_;
  r->userInfo_ = userInfo_.deepCopy(base::Mutability::Mutable);
  r->tag_ = tag_;
  r->shouldRedirect_ = shouldRedirect_;
  r->auth_.authenticationScheme = auth_.authenticationScheme;
  return r;
}

// The result refers back to this request weakly and does not keep it alive. hasMainRequest_ stays
// true even after this request is gone, so prepare() still skips the body.
std::shared_ptr<WireHTTPRequest> WireHTTPRequest::HEADRequest() const {
  auto r = requestWithURL(url_, context_);
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  copyCommonSettingsTo(*r);
  r->mainRequest_ = const_cast<WireHTTPRequest*>(this)->self();
  r->hasMainRequest_ = true;
  r->setRequestMethod("HEAD");
  return r;
}

// --- Reading the result. ---

bool WireHTTPRequest::isResponseCompressed() const {
  if (!response_.responseHeaders) return false;
  auto encoding = response_.responseHeaders->value("Content-Encoding");
  // A search within the value, so x-gzip or a list that includes gzip counts as well.
  return encoding && encoding->find("gzip") != std::string::npos;
}

std::optional<Bytes> WireHTTPRequest::responseData() const {
  // Bytes are inflated here only if that was put off until reading; otherwise they are returned as
  // they were kept. Nothing is stored, so each call inflates again. Data that cannot be inflated
  // gives no value, not partial data.
  if (isResponseCompressed() && shouldWaitToInflateCompressedResponses_ &&
      response_.rawResponseData) {
    // Never more than the request may keep, whatever the kept bytes stand for.
    base::Result<Bytes> inflated =
        WireDataDecompressor::uncompressData(*response_.rawResponseData, maximumResponseBodySize_);
    if (!inflated.ok()) return std::nullopt;
    return std::move(*inflated);
  }
  return response_.rawResponseData;
}

std::optional<std::string> WireHTTPRequest::responseString() const {
  std::optional<Bytes> data = responseData();
  if (!data) return std::nullopt;
  // The span only points into data, which therefore has to live until the text is decoded.
  std::span<const uint8_t> bytes(*data);
  std::optional<platform::text::Encoding> encoding;
  if (response_.encodingFromDocument) {
    // The document's byte-order mark is not part of its text.
    const platform::text::DocumentEncoding own = platform::text::xmlDocumentEncoding(bytes);
    encoding = own.encoding;
    bytes = bytes.subspan(own.byteOrderMarkLength);
  } else {
    encoding = platform::text::encodingFromNumber(response_.responseEncoding);
  }
  if (!encoding) return std::nullopt;
  base::Result<std::string> text = platform::text::decode(bytes, *encoding);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// For an encoding named by the document, the data is fetched and examined on each call. Without
// data the stored number is returned.
uint64_t WireHTTPRequest::responseEncoding() const {
  if (response_.encodingFromDocument) {
    if (std::optional<Bytes> data = responseData()) {
      return static_cast<uint64_t>(platform::text::xmlDocumentEncoding(*data).encoding);
    }
  }
  return response_.responseEncoding;
}

// --- The shared queue. ---

WireRequestQueue::WireRequestQueue(int maxConcurrentOperationCount)
    : max_(maxConcurrentOperationCount) {}

void WireRequestQueue::addOperation(std::shared_ptr<WireHTTPRequest> request, bool highPriority) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A plain pointer, which does not keep the queue alive: the queue has to outlive the requests
  // given to it.
  request->requestQueue_ = this;
  if (highPriority) {
    // Goes before everything that waits, so of two urgent requests the later one starts first.
    // Requests already running are not interrupted.
    waiting_.insert(waiting_.begin(), std::move(request));
  } else {
    waiting_.push_back(std::move(request));
  }
  startWaiting(lock);
}

// Called with the lock held and returns with it held, but releases it in between, so callers must
// not rely on the lists being unchanged. With a limit of 2, one request running and three waiting,
// one is started and two stay.
void WireRequestQueue::startWaiting(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<WireHTTPRequest>> starting;
  while (!waiting_.empty() && static_cast<int>(running_.size()) < max_) {
    // Counted as running before the lock is released, so that another thread that adds a request
    // meanwhile sees the place as taken.
    running_.push_back(waiting_.front());
    starting.push_back(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  // start() can end a request at once, and operationDidFinish() locks this same mutex. Starting
  // under the lock would then block the thread on itself.
  lock.unlock();
  for (auto& r : starting) r->start();
  lock.lock();
  // A request cancelled while it waited finishes inside start() without running.
  bool freed = false;
  for (auto& r : starting) {
    if (!r->Operation::isFinished()) continue;
    // Searched for again because operationDidFinish() may have removed it while the lock was
    // released.
    auto it = std::find(running_.begin(), running_.end(), r);
    if (it != running_.end()) {
      running_.erase(it);
      freed = true;
    }
  }
  // Places freed in this way go to the next in line. Without this pass, waiting requests could
  // stay put if no running request were left to finish and trigger it.
  if (freed) startWaiting(lock);
}

int WireRequestQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_;
}

void WireRequestQueue::setMaxConcurrentOperationCount(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Raising the limit starts waiting requests at once. Lowering it stops nothing: running requests
  // go on, and no new one starts until their number falls below it.
  max_ = count;
  startWaiting(lock);
}

size_t WireRequestQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() + running_.size();
}

void WireRequestQueue::cancelAllOperations() {
  std::vector<std::shared_ptr<WireHTTPRequest>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = running_;
    all.insert(all.end(), waiting_.begin(), waiting_.end());
  }
  // Works on a copy, outside the lock, because the lists can change while requests are being
  // cancelled. The entries are not removed here; each leaves its list through the normal start and
  // finish steps.
  for (auto& r : all) r->cancel();
}

void WireRequestQueue::operationDidFinish(WireHTTPRequest* request) {
  // Declared before the lock so that it is destroyed after it. If this is the last reference, the
  // request's destructor then runs with the mutex released.
  std::shared_ptr<WireHTTPRequest> finished;
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const auto& r) { return r.get() == request; });
  // Nothing to do if the request was already taken out by startWaiting().
  if (it == running_.end()) return;
  finished = std::move(*it);
  running_.erase(it);
  startWaiting(lock);
}

}  // namespace portico::http
