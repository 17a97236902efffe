#include "plugins/utility/HttpTransferManager.h"

#include <chrono>

#include "base/Text.h"
#include "platform/net/MIMEType.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/RunLoopThread.h"
#include "platform/text/DocumentEncoding.h"
#include "platform/text/TextEncoding.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;

PluginResult failure(const char* message) {
  return PluginResult::resultWithStatus(CommandStatus::Error, base::Value(message));
}

// The body as the page's text. UTF-8 comes first, as pages have always been given it; a body that
// is not UTF-8 is read in the charset the reply's Content-Type names or, for an XML document
// without one, in the encoding the document names itself. Null when none of these reads it.
base::Value textOfBody(const base::Bytes& body, const platform::net::URLResponse& response) {
  std::string_view utf8(reinterpret_cast<const char*>(body.data()), body.size());
  if (base::text::isValidUtf8(utf8)) return base::Value(std::string(utf8));
  std::span<const uint8_t> bytes(body);
  std::optional<platform::text::Encoding> encoding;
  if (!response.textEncodingName().empty()) {
    encoding = platform::text::encodingForIANACharsetName(response.textEncodingName());
  } else if (platform::net::isXMLMIMEType(response.MIMEType())) {
    const platform::text::DocumentEncoding own = platform::text::xmlDocumentEncoding(bytes);
    encoding = own.encoding;
    bytes = bytes.subspan(own.byteOrderMarkLength);
  }
  if (!encoding) return base::Value();
  base::Result<std::string> text = platform::text::decode(bytes, *encoding);
  return text.ok() ? base::Value(std::move(*text)) : base::Value();
}

}  // namespace

// ---- HttpThread.

void HttpThread::initWithUrl(std::string url, std::string callbackId,
                             std::shared_ptr<platform::net::URLLoader> loader,
                             std::shared_ptr<platform::RunLoop> mainLoop, Receiver receiver) {
  stopFlag_ = false;
  isPost_ = false;
  url_ = std::move(url);
  callbackId_ = std::move(callbackId);
  loader_ = std::move(loader);
  mainLoop_ = std::move(mainLoop);
  receiver_ = std::move(receiver);
}

std::string HttpThread::formBody(const base::Dictionary& fields) {
  std::string body;
  fields.forEach([&body](const std::string& key, const base::Value& value) {
    if (!body.empty()) body += ';';
    body += key;
    body += '=';
    body += descriptionOf(&value);
    return true;
  });
  return body;
}

void HttpThread::complete(PluginResult result) {
  stopFlag_ = true;
  result_ = std::move(result);
  if (isCancelled() || !mainLoop_ || !receiver_) return;
  base::DictionaryRef outcome = base::Dictionary::make({{"callbackId", base::Value(callbackId_)}});
  // The result travels as its parts; the main thread rebuilds it.
  outcome->set("status", base::Value(static_cast<int>(result_.status())));
  outcome->set("message", result_.message());
  mainLoop_->post([receiver = receiver_, outcome] { receiver(outcome); });
}

void HttpThread::main() {
  // The page may name any address, but only web addresses are loaded: the platform loader also
  // reads file: URLs and would hand a local file to the page.
  std::optional<platform::net::URL> url = platform::net::URL::parse(url_);
  const std::string scheme = url ? base::text::toLower(url->scheme()) : std::string();
  if (!url || (scheme != "http" && scheme != "https") || !loader_) {
    complete(failure("connection error"));
    return;
  }
  platform::net::URLRequest request(*url);
  // The whole exchange has a deadline: a server that trickles its answer keeps the idle time-out
  // from ever firing, and would hold this worker for good. The loader judges both only after it
  // has read what its sockets hold, so an answer that came while the process was stopped is
  // delivered.
  request.setDeadlineInterval(std::chrono::duration<double>(deadline_).count());
  if (timeout_.count() > 0) {
    request.setTimeoutInterval(std::chrono::duration<double>(timeout_).count());
  }
  // An address the loader's hooks answer in place of the network (a host off the whitelist) is
  // refused: the hook's answer is not the page's server speaking, so it never reaches the page
  // as a success.
  if (loader_->protocolClassForRequest(request)) {
    complete(failure("connection error"));
    return;
  }
  std::unique_ptr<platform::RunLoop> loop = platform::makeWorkerThreadRunLoop();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loop_ = loop.get();
  }

  if (isPost_) {
    request.setHTTPMethod("POST");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    std::string body = postDictionary_ ? formBody(*postDictionary_) : std::string();
    request.setHTTPBody(base::Bytes(body.begin(), body.end()));
  }

  std::unique_ptr<platform::net::URLConnection> connection;
  // Ends the load early with a failure; nothing of it is reported afterwards.
  auto stop = [this, &connection] {
    if (stopFlag_) return;
    if (connection) connection->cancel();
    complete(failure("network connection error"));
  };
  platform::net::URLConnectionDelegate delegate;
  delegate.willSendRequest =
      [this, stop](const platform::net::URLRequest& next,
                   const platform::net::URLResponse&) -> std::optional<platform::net::URLRequest> {
    // A redirect may not carry the request where the first address could not go.
    if (loader_->protocolClassForRequest(next)) stop();
    return next;
  };
  delegate.didReceiveResponse = [this, stop](const platform::net::URLResponse& response) {
    // Every response starts the body afresh.
    responseData_.clear();
    response_ = response;
    if (response.expectedContentLength() > static_cast<int64_t>(kMaximumBodySize)) stop();
  };
  delegate.didReceiveData = [this, stop](std::span<const uint8_t> data) {
    // The bytes counted are those the page would get (after any gzip decoding), so neither an
    // endless body nor a small one that inflates without end grows past the limit.
    if (data.size() > kMaximumBodySize - responseData_.size()) return stop();
    responseData_.insert(responseData_.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [this] {
    complete(
        PluginResult::resultWithStatus(CommandStatus::OK, textOfBody(responseData_, response_)));
  };
  delegate.didFailWithError = [this](const base::Error&) {
    complete(failure("network connection error"));
  };
  connection = loader_->start(request, std::move(delegate));
  if (!connection) {
    complete(failure("connection error"));
  }
  while (!stopFlag_ && !isCancelled()) {
    loop->runUntil([this] { return stopFlag_ || isCancelled(); }, std::chrono::hours(1));
  }
  // The connection is cancelled on this thread, before its loop goes.
  connection.reset();
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loop_ = nullptr;
  }
}

void HttpThread::cancel() {
  Operation::cancel();
  std::lock_guard<std::mutex> lock(loopMutex_);
  // Wakes the spinning loop so that it sees the cancellation.
  if (loop_ != nullptr) loop_->post([] {});
}

// ---- HttpTransferManager.

HttpTransferManager::HttpTransferManager(const container::PluginContext& context)
    : PTPlugin(context),
      opreationQueue_(std::make_unique<platform::OperationQueue>("HttpTransferManager")) {
  registerAction("get", &HttpTransferManager::get);
  registerAction("post", &HttpTransferManager::post);
}

HttpTransferManager::~HttpTransferManager() {
  alive_.invalidate();
  // Stops queued and running requests; the queue then waits for the running ones to return,
  // which they do at once: a request's thread only turns its own loop, and never waits for this
  // (the main) thread's loop, not even for the pages' newest cookies (see URLRequest's
  // bringsCookieChanges), so ending a page or the application is never held up by one.
  opreationQueue_->cancelAllOperations();
  opreationQueue_.reset();
}

void HttpTransferManager::onAppTerminate() { opreationQueue_->cancelAllOperations(); }

void HttpTransferManager::cancelRequest(uint64_t number) {
  auto found = requests_.find(number);
  if (found == requests_.end()) return;
  std::shared_ptr<HttpThread> operation = found->second.operation.lock();
  requests_.erase(found);
  // A cancelled request answers nothing: its outcome, should one be on its way, is not handed on.
  if (operation) operation->cancel();
}

void HttpTransferManager::get(base::Array& arguments, base::Dictionary& options) {
  queue(arguments, options, false);
}

void HttpTransferManager::post(base::Array& arguments, base::Dictionary& options) {
  queue(arguments, options, true);
}

void HttpTransferManager::queue(base::Array& arguments, base::Dictionary& options, bool post) {
  const base::Value* url = options.find("url");
  std::string urlText =
      url != nullptr && url->isString() ? std::string(*url->asString()) : std::string();
  auto operation = std::make_shared<HttpThread>();
  std::weak_ptr<HttpTransferManager> alive = alive_.weak();
  const std::string callbackId = callbackIdOf(arguments);
  const uint64_t number = ++lastRequest_;
  operation->initWithUrl(std::move(urlText), callbackId, context().platform.urlLoader,
                         context().platform.mainRunLoop,
                         [this, alive, number](base::DictionaryRef outcome) {
                           if (alive.expired()) return;
                           // Only a request still waiting is answered: one whose document ended
                           // was cancelled, whatever its worker had done by then.
                           if (requests_.erase(number) == 0) return;
                           onRefresh(*outcome);
                         });
  operation->setDeadline(requestDeadline_);
  operation->setTimeout(requestTimeout_);
  if (post) {
    options.remove("url");
    operation->setPostDictionary(options.copy(base::Mutability::Immutable));
    operation->setIsPost(true);
  }
  requests_[number].operation = operation;
  opreationQueue_->addOperation(operation);
  // Tied once queued: a call whose document has ended already is cancelled here.
  container::DocumentTie tie = tieToCaller([this, number] { cancelRequest(number); });
  auto found = requests_.find(number);
  if (found != requests_.end()) found->second.tie = std::move(tie);
}

void HttpTransferManager::onRefresh(const base::Dictionary& outcome) {
  const std::string callbackId = descriptionOf(outcome.find("callbackId"));
  const int status = static_cast<int>(outcome.get("status").intValue());
  PluginResult result =
      PluginResult::resultWithStatus(static_cast<CommandStatus>(status), outcome.get("message"));
  if (status == static_cast<int>(CommandStatus::OK)) {
    success(result, callbackId);
  } else if (status == static_cast<int>(CommandStatus::Error)) {
    error(result, callbackId);
  }
}

}  // namespace portico::plugins
