// Progress and callbacks: everything a request tells its owner reaches the main thread.

#include <cmath>

#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/Platform.h"

namespace portico::http {

using base::Bytes;
using base::Error;
using platform::net::URL;

// Turns events of a request's thread into calls on its delegate, its blocks and its queue
// observer. Event methods test their conditions on the calling thread, then pass a closure to
// performOnMainThread, which runs it at once or gives it to the batch with a strong reference to
// the request. The closure fetches the observers afresh through observers(), so what was set at
// queuing time does not decide who is called. Progress methods first turn the byte counters in
// progress_ and response_ into amounts and fractions, then send them through sendProgress,
// updateProgressIndicator and callBlockOnMainThread. failWithError also settles the connection
// before it reports.
void WireHTTPRequest::performOnMainThread(std::function<void()> fn) {
  platform::RunLoop& main = mainLoop();
  if (WireMainThreadBatch::runsAtOnce(main)) {
    fn();
    return;
  }
  // The request stays alive until the call has run. Reports of one step go together.
  WireMainThreadBatch::run(main, [keep = self(), fn = std::move(fn)] { fn(); });
}

// Each report reads the delegate, the queue and the blocks when it runs on the main thread, so
// anything cleared before then is not called.

WireHTTPRequest::Observers WireHTTPRequest::observers() const {
  // The lock covers only the copying. Callers get strong references, so they can call out without
  // holding it, and a delegate that has already gone comes back as null.
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return Observers{delegate_.lock(), queue_, blocks_};
}

namespace {

// Calls the delegate member `selector` names, when the delegate has one there.
template <typename Selector, typename... Args>
void callDelegate(const std::shared_ptr<WireHTTPRequestDelegate>& d, Selector selector,
                  Args&&... args) {
  // Three things can be missing: the delegate itself, the selector (a null member pointer) and the
  // function stored in the member it points to. Calling an empty std::function would throw, hence
  // the last test.
  if (d && selector && d.get()->*selector) (d.get()->*selector)(std::forward<Args>(args)...);
}

}  // namespace

// Each test is a plain function pointer, so the lambdas passed in cannot capture; whatever they
// need comes in as arguments. The answer holds only for this moment, which is why the queued call
// checks every observer again.
bool WireHTTPRequest::anyoneListens(bool (*delegateTakes)(const WireHTTPRequest&,
                                                          const WireHTTPRequestDelegate&),
                                    bool (*blockSet)(const Blocks&),
                                    bool (*queueTakes)(const WireHTTPRequestQueueObserver&)) const {
  Observers o = observers();
  return (o.delegate && delegateTakes(*this, *o.delegate)) || (o.blocks && blockSet(*o.blocks)) ||
         (o.queue && queueTakes(*o.queue));
}

void WireHTTPRequest::requestStarted() {
  // A request that has failed, or that works for a main request, stays silent here. The test runs
  // when the event happens, not when the queued call runs.
  if (error_ || hasMainRequest_) return;
  // Nothing is queued when nobody takes the call now.
  if (!anyoneListens(
          [](const WireHTTPRequest& r, const WireHTTPRequestDelegate& d) {
            return r.didStartSelector_ && bool(d.*r.didStartSelector_);
          },
          [](const Blocks& b) { return bool(b.started); },
          [](const WireHTTPRequestQueueObserver& q) { return bool(q.requestStarted); })) {
    return;
  }
  // Capturing the bare pointer is enough: performOnMainThread runs the closure at once or keeps a
  // strong reference beside it until it has run.
  performOnMainThread([this] {
    Observers o = observers();
    callDelegate(o.delegate, didStartSelector_, *this);
    if (o.blocks && o.blocks->started) o.blocks->started();
    if (o.queue && o.queue->requestStarted) o.queue->requestStarted(*this);
  });
}

void WireHTTPRequest::requestReceivedResponseHeaders(HeaderFields headers) {
  if (error_ || hasMainRequest_) return;
  if (!anyoneListens(
          [](const WireHTTPRequest& r, const WireHTTPRequestDelegate& d) {
            return r.didReceiveResponseHeadersSelector_ &&
                   bool(d.*r.didReceiveResponseHeadersSelector_);
          },
          [](const Blocks& b) { return bool(b.headersReceived); },
          [](const WireHTTPRequestQueueObserver& q) {
            return bool(q.requestDidReceiveResponseHeaders);
          })) {
    return;
  }
  // The headers move into the closure, so the call does not depend on the response state staying
  // unchanged until the main thread gets to it.
  performOnMainThread([this, headers = std::move(headers)] {
    Observers o = observers();
    callDelegate(o.delegate, didReceiveResponseHeadersSelector_, *this, headers);
    if (o.blocks && o.blocks->headersReceived) o.blocks->headersReceived(headers);
    if (o.queue && o.queue->requestDidReceiveResponseHeaders) {
      o.queue->requestDidReceiveResponseHeaders(*this, headers);
    }
  });
}

void WireHTTPRequest::requestWillRedirectToURL(URL url) {
  if (error_ || hasMainRequest_) return;
  // Queued without asking first whether anyone listens. Blocks have no part in this event; only
  // the delegate and the queue observer are told.
  performOnMainThread([this, url = std::move(url)] {
    Observers o = observers();
    callDelegate(o.delegate, willRedirectSelector_, *this, url);
    if (o.queue && o.queue->requestWillRedirectToURL) o.queue->requestWillRedirectToURL(*this, url);
  });
}

void WireHTTPRequest::requestRedirected() {
  if (error_ || hasMainRequest_) return;
  performOnMainThread([this] {
    Observers o = observers();
    // This event has no selector: it goes to the delegate's fixed member, and the queue observer
    // is not told.
    if (o.delegate && o.delegate->requestRedirected) o.delegate->requestRedirected(*this);
    if (o.blocks && o.blocks->requestRedirected) o.blocks->requestRedirected();
  });
}

// Unlike the event methods above, this one tests neither error_ nor hasMainRequest_, so the caller
// decides whether the bytes should go out. Delegate and block both receive the same buffer, which
// the closure owns.
void WireHTTPRequest::passOnReceivedData(Bytes data) {
  performOnMainThread([this, data = std::move(data)] {
    Observers o = observers();
    callDelegate(o.delegate, didReceiveDataSelector_, *this, data);
    if (o.blocks && o.blocks->dataReceived) o.blocks->dataReceived(data);
  });
}

void WireHTTPRequest::requestFinished() {
  if (error_ || hasMainRequest_) return;
  performOnMainThread([this] { reportFinished(); });
}

void WireHTTPRequest::reportFinished() {
  // One set of references serves all three calls. If the delegate's callback makes the request
  // drop its observers, the objects held here still live until the last call returns.
  Observers o = observers();
  callDelegate(o.delegate, didFinishSelector_, *this);
  if (o.blocks && o.blocks->completion) o.blocks->completion();
  if (o.queue && o.queue->requestFinished) o.queue->requestFinished(*this);
}

void WireHTTPRequest::reportFailure() {
  Observers o = observers();
  callDelegate(o.delegate, didFailSelector_, *this);
  if (o.blocks && o.blocks->failure) o.blocks->failure();
  if (o.queue && o.queue->requestFailed) o.queue->requestFailed(*this);
}

void WireHTTPRequest::callBlockOnMainThread(bool (*isSet)(const Blocks&),
                                            std::function<void(Blocks&)> fn) {
  // Nothing is queued for a block that is not set now.
  std::shared_ptr<Blocks> now = observers().blocks;
  // The member is tested here and again inside the callers' `fn`, because the block may be
  // cleared, or the whole set replaced, between queuing and running.
  if (!now || !isSet(*now)) return;
  auto request = self();
  performOnMainThread([request, fn = std::move(fn)] {
    // The block held when the call runs, if any.
    if (std::shared_ptr<Blocks> b = request->observers().blocks) fn(*b);
  });
}

// Ends the request with an error: marks it complete, settles its connection, then reports the
// first error once and finishes. The connection steps come before the cancelled and already-failed
// test, so they happen even when nothing is reported.
void WireHTTPRequest::failWithError(const Error& theError) {
  complete_ = true;
  if (beingDestroyed()) {
    // Clean-up while the request is being destroyed reports to nobody.
    if (!error_) error_ = theError;
    return;
  }
  // These two errors skip the teardown, so the record stays in the pool and the read stream is not
  // destroyed here.
  if (theError.code() != kAuthenticationErrorType &&
      theError.code() != kTooMuchRedirectionErrorType) {
    // A connection that failed for any other reason is never offered again.
    {
      // The pool is shared by the requests of the context, so the record is released and removed
      // under its lock. The stream is destroyed only after the lock is let go.
      std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
      if (connectionInfo_) {
        connectionInfo_->request.reset();
        context_->removeFromPool(connectionInfo_);
      }
    }
    destroyReadStream();
  }
  // The timeout is a fractional number of seconds, and the clock counts in its own ticks, so an
  // explicit cast is needed to add them.
  if (connectionCanBeReused_ && connectionInfo_) {
    connectionInfo_->expires =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(persistentConnectionTimeoutSeconds_));
  }
  // Only the first error of a request that was not cancelled gets past here. Later ones neither
  // replace error_ nor queue a second report.
  if (isCancelled() || error_) return;
  error_ = theError;
  std::shared_ptr<WireHTTPRequest> reporter = self();
  // A request working for a main request hands its error over and lets the main one report, so the
  // failure reaches the main request's observers instead of its own.
  if (auto main = mainRequest_.lock()) {
    main->error_ = theError;
    reporter = main;
  }
  reporter->performOnMainThread([reporter] { reporter->reportFailure(); });
  // This finishes the failing request itself, not the main one. When the report runs at once, the
  // owner's failure callback has already returned by now.
  if (inProgress_) markAsFinished();
}

// --- Progress. ---

void WireHTTPRequest::sendProgress(bool upload, ProgressMember member, int64_t amount) {
  // Nothing is queued when no observer answers the message now; an observer that goes away
  // before the call runs is not called.
  {
    std::shared_ptr<WireHTTPRequestQueueObserver> q = queue();
    std::shared_ptr<WireProgressDelegate> p =
        upload ? uploadProgressDelegate() : downloadProgressDelegate();
    // The queue observer inherits from two structs; the cast picks its progress part, to which
    // `member` belongs.
    bool queueAnswers = q && static_cast<WireProgressDelegate&>(*q).*member;
    if (!queueAnswers && !(p && (*p).*member)) return;
  }
  // The queue observer first, then the progress delegate; both read when the call runs.
  auto self = this->self();
  performOnMainThread([self, upload, member, amount] {
    std::shared_ptr<WireHTTPRequestQueueObserver> q = self->queue();
    std::shared_ptr<WireProgressDelegate> p =
        upload ? self->uploadProgressDelegate() : self->downloadProgressDelegate();
    if (q) {
      WireProgressDelegate& qp = *q;
      if (qp.*member) (qp.*member)(*self, amount);
    }
    // An object set both as queue observer and as progress delegate gets the message twice, once
    // for each role.
    if (p && (*p).*member) ((*p).*member)(*self, amount);
  });
}

void WireHTTPRequest::updateProgressIndicator(bool upload, uint64_t progress, uint64_t total) {
  // The division is done in double and narrowed afterwards: 512 of 2048 gives 0.25.
  float fraction = static_cast<float>(static_cast<double>(progress) / static_cast<double>(total));
  std::shared_ptr<WireProgressDelegate> target =
      upload ? uploadProgressDelegate() : downloadProgressDelegate();
  if (!target || !target->setProgress) return;
  std::lock_guard<std::recursive_mutex> lock(context_->progressLock);
  auto self = this->self();
  performOnMainThread([self, upload, fraction] {
    std::shared_ptr<WireProgressDelegate> p =
        upload ? self->uploadProgressDelegate() : self->downloadProgressDelegate();
    if (p && p->setProgress) p->setProgress(fraction);
  });
}

void WireHTTPRequest::updateProgressIndicators() {
  if (hasMainRequest_) return;
  // With accurate progress every call reports. Otherwise nothing goes out until the request is
  // complete, and then only while updatedProgress is unset. The flag is read once, so an upload
  // report that sets it does not stop the download report in the same pass.
  if (progress_.showAccurateProgress || (complete_ && !progress_.updatedProgress)) {
    updateUploadProgress();
    updateDownloadProgress();
  }
}

void WireHTTPRequest::updateDownloadProgress() {
  // Before the headers arrive, or during a redirect, there is no body to measure. A length of zero
  // may mean it is unknown, so that case waits for completion.
  if (!response_.responseHeaders || needsRedirect_ || (response_.contentLength == 0 && !complete_))
    return;
  // Bytes from an earlier partial download count as read. With 1000 partial bytes, 200 of 500 new
  // ones read and lastBytesRead at 1100, the amount is 100 and the indicator shows 1200 / 1500 =
  // 0.8.
  uint64_t bytesReadSoFar = response_.totalBytesRead + response_.partialDownloadSize;
  int64_t amount = 1;
  if (progress_.showAccurateProgress && response_.contentLength != 0) {
    amount = static_cast<int64_t>(bytesReadSoFar - progress_.lastBytesRead);
    if (amount == 0) return;
  } else {
    progress_.updatedProgress = true;
  }
  sendProgress(false, &WireProgressDelegate::requestDidReceiveBytes, amount);
  updateProgressIndicator(false, response_.totalBytesRead + response_.partialDownloadSize,
                          response_.contentLength + response_.partialDownloadSize);
  uint64_t total = response_.contentLength + response_.partialDownloadSize;
  callBlockOnMainThread([](const Blocks& b) { return bool(b.bytesReceived); },
                        [amount, total](Blocks& b) {
                          if (b.bytesReceived) b.bytesReceived(amount, total);
                        });
  progress_.lastBytesRead = bytesReadSoFar;
}

void WireHTTPRequest::updateUploadProgress() {
  if (isCancelled() || progress_.totalBytesSent == 0) return;
  // The first count seen, if short of the whole body, is taken as the buffer size. For a body of
  // 100000 with 32768 counted, the expected size shrinks by 32768.
  if (progress_.uploadBufferSize == 0 && progress_.totalBytesSent != postLength_) {
    // What the system took into its send buffer at once is not counted as sent.
    progress_.uploadBufferSize = progress_.totalBytesSent;
    incrementUploadSizeBy(-static_cast<int64_t>(progress_.uploadBufferSize));
  }
  int64_t amount = 0;
  if (!progress_.showAccurateProgress) {
    amount = 1;
    // This first partial count yields no amount, as it only measured the buffer. lastBytesSent is
    // read here but not advanced, unlike lastBytesRead in the download method.
    progress_.updatedProgress = true;
  } else if (progress_.totalBytesSent != postLength_ && progress_.lastBytesSent == 0) {
    amount = 0;
  } else {
    // Both counters become signed before the subtraction, so a count that fell from 500 to 300
    // gives -200 instead of wrapping round.
    amount = static_cast<int64_t>(progress_.totalBytesSent) -
             static_cast<int64_t>(progress_.lastBytesSent);
  }
  if (amount == 0) return;
  sendProgress(true, &WireProgressDelegate::requestDidSendBytes, amount);
  // The buffer is left out of both sides: 65536 sent of 100000 with a buffer of 32768 shows 32768
  // / 67232, about 0.49. The block below still gets the full body length as its total.
  updateProgressIndicator(true, progress_.totalBytesSent - progress_.uploadBufferSize,
                          postLength_ - progress_.uploadBufferSize);
  uint64_t total = postLength_;
  callBlockOnMainThread([](const Blocks& b) { return bool(b.bytesSent); },
                        [amount, total](Blocks& b) {
                          if (b.bytesSent) b.bytesSent(amount, total);
                        });
}

// `bytes` is a change to the expected size, not a new size, and is signed so that an estimate can
// be lowered too.
void WireHTTPRequest::incrementDownloadSizeBy(int64_t bytes) {
  sendProgress(false, &WireProgressDelegate::requestIncrementDownloadSizeBy, bytes);
  callBlockOnMainThread([](const Blocks& b) { return bool(b.downloadSizeIncremented); },
                        [bytes](Blocks& b) {
                          if (b.downloadSizeIncremented) b.downloadSizeIncremented(bytes);
                        });
}

void WireHTTPRequest::incrementUploadSizeBy(int64_t bytes) {
  sendProgress(true, &WireProgressDelegate::requestIncrementUploadSizeBy, bytes);
  callBlockOnMainThread([](const Blocks& b) { return bool(b.uploadSizeIncremented); },
                        [bytes](Blocks& b) {
                          if (b.uploadSizeIncremented) b.uploadSizeIncremented(bytes);
                        });
}

void WireHTTPRequest::removeUploadProgressSoFar() {
  // A negative amount takes back what observers have added up: after 4096 bytes sent they get
  // -4096, and the indicator returns to 0. The counters in progress_ are not reset here.
  int64_t amount = -static_cast<int64_t>(progress_.totalBytesSent);
  sendProgress(true, &WireProgressDelegate::requestDidSendBytes, amount);
  updateProgressIndicator(true, 0, postLength_);
  uint64_t total = postLength_;
  callBlockOnMainThread([](const Blocks& b) { return bool(b.bytesSent); },
                        [amount, total](Blocks& b) {
                          if (b.bytesSent) b.bytesSent(amount, total);
                        });
}

}  // namespace portico::http
