#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "platform/net/URLResponse.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class RunLoop;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::plugins {

class HttpTransferManager;

// One page request as an operation of the plug-in's queue: main() makes a GLib run loop on a
// context of its own for its worker thread, starts the load with the platform's URL loader on it
// and spins until stopFlag(); the outcome ({"callbackId", "result"}) is posted to the main loop,
// where the plug-in, held weakly, writes the answer. Exactly one outcome per operation, unless it
// is cancelled: then a running load stops, the loop ends and nothing is answered. Only http and
// https URLs are loaded; any other text, and an address the loader's hooks would answer in place
// of the network (a host off the whitelist), answers status 9 "connection error" without a load.
// A load that redirects to such an address, whose body grows past kMaximumBodySize (counted
// after gzip decoding) or that is still running at its deadline stops there and answers status 9
// "network connection error". A request waits for its server as long as it needs: it holds one
// of the queue's threads meanwhile, and other requests get threads of their own.
// Thread rule: configure on the main thread before queuing; main() and the load's callbacks run
// on the worker thread; cancel() from any thread.
class HttpThread : public platform::Operation {
 public:
  // Receives the outcome on the main loop while the plug-in lives.
  using Receiver = std::function<void(base::DictionaryRef outcome)>;

  HttpThread() = default;

  // Configures the operation: `url` (the page's text), `callbackId`, the loader and the loop that
  // carry the request and the outcome, and the receiver (held weakly by the caller's own means).
  void initWithUrl(std::string url, std::string callbackId,
                   std::shared_ptr<platform::net::URLLoader> loader,
                   std::shared_ptr<platform::RunLoop> mainLoop, Receiver receiver);

  void main() override;
  void cancel() override;

  // The most a response body may hold.
  static constexpr size_t kMaximumBodySize = size_t{32} << 20;
  // The time the whole exchange may take, from its start to the end of the body (kDefaultDeadline
  // unless set before queuing).
  static constexpr std::chrono::milliseconds kDefaultDeadline{120'000};
  void setDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
  // How long the server may be silent before the request fails (zero, the default: the
  // platform's default time-out).
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  const std::string& url() const { return url_; }
  const std::string& callbackId() const { return callbackId_; }
  bool isPost() const { return isPost_; }
  void setIsPost(bool post) { isPost_ = post; }
  const base::DictionaryRef& postDictionary() const { return postDictionary_; }
  void setPostDictionary(base::DictionaryRef fields) { postDictionary_ = std::move(fields); }
  const base::Bytes& responseData() const { return responseData_; }
  const container::PluginResult& result() const { return result_; }

  // The form body of `fields`: "key=value" in the dictionary's order, joined by ";", neither
  // part percent-encoded, values as text (numbers in shortest form, booleans 1 or 0).
  static std::string formBody(const base::Dictionary& fields);

 private:
  // Hands the outcome to the main loop (unless cancelled) and ends the spin.
  void complete(container::PluginResult result);

  std::string url_;
  std::string callbackId_;
  std::shared_ptr<platform::net::URLLoader> loader_;
  std::shared_ptr<platform::RunLoop> mainLoop_;
  Receiver receiver_;
  bool isPost_ = false;
  base::DictionaryRef postDictionary_;
  std::chrono::milliseconds deadline_ = kDefaultDeadline;
  std::chrono::milliseconds timeout_{0};
  // Touched only on the worker thread.
  platform::net::URLResponse response_;  // the last response's head (its charset, its type)
  base::Bytes responseData_;
  bool stopFlag_ = false;
  container::PluginResult result_;

  std::mutex loopMutex_;
  platform::RunLoop* loop_ = nullptr;  // guarded by loopMutex_: the worker's loop while it spins
};

// Plain HTTP GET and form POST for the pages (service class "HttpTransferManager"); the body
// comes back as text: as UTF-8 when it is valid UTF-8, else in the charset the reply names (its
// Content-Type's, or an XML document's own), null when neither reads it. Each call is one
// HttpThread on the plug-in's own operation queue (the platform's default width: a thread for each
// request under way, up to OperationQueue::kDefaultWidthLimit (64) at once, so a call waits behind
// another one's server only while 64 calls are held by servers that have not answered; it then
// starts as soon as one of them ends); requests pass the platform loader's protocol hooks, so hosts
// outside the whitelist get the whitelist's answer. A request belongs to the document that made the
// call: it is cancelled, unanswered, when that document ends (a frame's requests with the frame,
// while the page's go on), and the container's own requests (calls bound to no document) run until
// answered. Queued and running requests are cancelled when the plug-in goes away. Main thread only
// (the operations run on the queue's threads).
class HttpTransferManager : public container::PTPlugin {
 public:
  explicit HttpTransferManager(const container::PluginContext& context);
  ~HttpTransferManager() override;

  void get(base::Array& arguments, base::Dictionary& options);
  void post(base::Array& arguments, base::Dictionary& options);

  // Writes the answer of one outcome: status 1 on the success callback, 9 on the error
  // callback, nothing for any other status.
  void onRefresh(const base::Dictionary& outcome);

  platform::OperationQueue& opreationQueue() { return *opreationQueue_; }
  // The deadline given to requests queued from now on (HttpThread::kDefaultDeadline unless set).
  void setRequestDeadline(std::chrono::milliseconds deadline) { requestDeadline_ = deadline; }
  // The idle time-out given to requests queued from now on (the platform's default unless set).
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

  void onAppTerminate() override;

 private:
  void queue(base::Array& arguments, base::Dictionary& options, bool post);
  // The document of the request `number` has ended: the request is cancelled, unanswered.
  void cancelRequest(uint64_t number);

  std::unique_ptr<platform::OperationQueue> opreationQueue_;
  // The requests not answered yet, by number, each tied to the document that made it.
  struct Request {
    std::weak_ptr<HttpThread> operation;
    container::DocumentTie tie;
  };
  std::map<uint64_t, Request> requests_;
  uint64_t lastRequest_ = 0;
  std::chrono::milliseconds requestDeadline_ = HttpThread::kDefaultDeadline;
  std::chrono::milliseconds requestTimeout_{0};
  // Expires with the plug-in: outcomes arriving later are dropped.
  platform::WeakFactory<HttpTransferManager> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::plugins
