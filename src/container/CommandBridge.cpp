#include "container/CommandBridge.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "container/ContainerLog.h"
#include "container/InvokedUrlCommand.h"
#include "container/PageDocuments.h"
#include "container/PluginResult.h"
#include "platform/webview/WebView.h"

namespace portico::container {

CommandBridge::~CommandBridge() {
  documentsObserver_.reset();
  alive_.invalidate();
}

void CommandBridge::setDocuments(std::shared_ptr<PageDocuments> documents, Admit admit) {
  documents_ = std::move(documents);
  admit_ = std::move(admit);
  admitted_.clear();
  documentsObserver_.reset();
  if (!documents_) return;
  PageDocuments::Observer observer;
  observer.committed = [this](PageDocument&) { documentReported(); };
  observer.ended = [this](PageDocument& document) {
    documentEnded(document.id());
    documentReported();
  };
  documentsObserver_ = documents_->observe(std::move(observer));
}

void CommandBridge::flushCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                                      const std::shared_ptr<platform::RunLoop>& loop) {
  readsPage_ = true;
  startDrain(webView, loop);
}

void CommandBridge::receiveCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                                        const std::shared_ptr<platform::RunLoop>& loop,
                                        std::string_view queueText, uint64_t document) {
  // The page handed its calls over with the post. Calls it queues while the flag is set are
  // posted again when the flag is cleared.
  receivedQueues_.push_back({std::string(queueText), document});
  startDrain(webView, loop);
}

void CommandBridge::startDrain(const std::shared_ptr<platform::WebView>& webView,
                               const std::shared_ptr<platform::RunLoop>& loop) {
  view_ = webView;
  loop_ = loop;
  if (draining_) return;  // the running drain takes it before it ends
  draining_ = true;
  // Nobody reads the flags' answers: they are not waited for, and keep their order with the
  // synchronous reads of the queue in between.
  webView->evaluateJavaScript("Portico.commandQueueFlushing = true", platform::ScriptSyntax::Valid);
  runSlice(webView, loop);
}

void CommandBridge::runSlice(const std::shared_ptr<platform::WebView>& webView,
                             const std::shared_ptr<platform::RunLoop>& loop) {
  platform::TimePoint end = loop->now() + limits_.time;
  for (size_t done = 0; done < limits_.commands && loop->now() < end; ++done) {
    if (pending_.empty() && !refill(*webView)) {
      endDrain(webView.get());
      return;
    }
    Pending call = std::move(pending_.front());
    pending_.pop_front();
    settle(call, turnOf(call), *webView);
  }
  postSlice(webView, loop);
}

void CommandBridge::settle(const Pending& call, Turn turn, platform::WebView& webView) {
  ++callsTaken_;
  switch (turn) {
    case Turn::Run:
      run(call.entry, webView);
      break;
    case Turn::Refuse:
      refuse(call.entry, webView);
      break;
    case Turn::Drop:
      break;
  }
}

void CommandBridge::postSlice(const std::shared_ptr<platform::WebView>& webView,
                              const std::shared_ptr<platform::RunLoop>& loop) {
  // The rest waits for the loop's next turn; the drain ends with the page or the bridge.
  loop->post(alive_.bind([weakView = std::weak_ptr<platform::WebView>(webView),
                          weakLoop = std::weak_ptr<platform::RunLoop>(loop)](CommandBridge& self) {
    self.goOn(weakView, weakLoop);
  }));
}

void CommandBridge::goOn(const std::weak_ptr<platform::WebView>& webView,
                         const std::weak_ptr<platform::RunLoop>& loop) {
  std::shared_ptr<platform::WebView> view = webView.lock();
  std::shared_ptr<platform::RunLoop> nextLoop = loop.lock();
  if (!view || !nextLoop) {
    endDrain(nullptr);
    return;
  }
  runSlice(view, nextLoop);
}

bool CommandBridge::refill(platform::WebView& webView) {
  while (pending_.empty()) {
    if (!receivedQueues_.empty()) {
      ReceivedQueue queue = std::move(receivedQueues_.front());
      receivedQueues_.pop_front();
      (void)take(queue.text, queue.document);
      continue;
    }
    if (!readsPage_) return false;
    // The page drops what it was told the bridge took before it answers the read.
    sendTaken(webView);
    QueueRead read = readQueue(webView);
    if (read.document == 0) {
      // Nothing answered in time (a busy page, a page that went): the page keeps its calls and
      // signals again once the flag's end reaches it. Only a bridge script that empties its
      // queue when read has lost them.
      if (!read.text.empty() && read.text != "[]") {
        containerLog(
            "ERROR: the command queue was read while no document answered; a page whose "
            "bridge script does not keep its calls loses them");
      }
      return false;
    }
    if (takeRead(read) == 0) return false;
  }
  return true;
}

size_t CommandBridge::take(std::string_view queueText, std::optional<uint64_t> document) {
  uint64_t takenThrough = 0;
  // A document that has ended keeps no record: its calls are dropped.
  const bool recorded =
      document && (!documents_ || documents_->state(*document) != PageDocuments::State::Ended);
  if (recorded) {
    auto known = takenThrough_.find(*document);
    if (known != takenThrough_.end()) takenThrough = known->second;
  }
  std::string problem;
  std::vector<QueuedCommand> entries =
      decodeCommandQueue(queueText, &problem, document, takenThrough);
  if (!problem.empty()) containerLog("ERROR: " + problem);
  if (entries.empty()) return 0;
  const uint64_t queue = ++lastQueue_;
  uint64_t last = takenThrough;
  std::vector<Pending> calls;
  calls.reserve(entries.size());
  for (QueuedCommand& entry : entries) {
    if (entry.number && *entry.number > last) last = *entry.number;
    calls.push_back({std::move(entry), document, queue});
  }
  if (recorded && last > takenThrough) takenThrough_[*document] = last;
  const size_t count = calls.size();
  if (document && awaits(*document)) {
    // Taken all the same (the page is told, and does not hand them over again) when they are
    // dropped: what a document does before the view reports it is bounded.
    (void)hold(*document, std::move(calls), queueText.size());
    return count;
  }
  for (Pending& call : calls) pending_.push_back(std::move(call));
  return count;
}

bool CommandBridge::awaits(uint64_t document) const {
  return documents_ && (awaited_.count(document) != 0 ||
                        documents_->state(document) == PageDocuments::State::NotYetReported);
}

bool CommandBridge::hold(uint64_t document, std::vector<Pending> calls, size_t bytes) {
  std::shared_ptr<platform::RunLoop> loop = loop_.lock();
  const bool fits = awaitedCalls_ + calls.size() <= limits_.awaitedCalls &&
                    awaitedBytes_ + bytes <= limits_.awaitedBytes;
  if (!loop || !fits) {
    // Without the loop nothing could run them, nor end their wait.
    callsTaken_ += calls.size();
    if (!fits) {
      containerLog(
          "ERROR: too many calls wait for documents the web view has not reported; the calls of "
          "a queue are dropped.",
          "too many calls wait for documents");
    }
    return false;
  }
  auto [entry, added] = awaited_.try_emplace(document);
  Awaited& held = entry->second;
  if (added) held.since = loop->now();
  held.bytes += bytes;
  awaitedBytes_ += bytes;
  awaitedCalls_ += calls.size();
  for (Pending& call : calls) held.calls.push_back(std::move(call));
  if (added) armWaitLimit();
  return true;
}

CommandBridge::QueueRead CommandBridge::readQueue(platform::WebView& webView) {
  // The read waits for the page, and a document may commit meanwhile: the view says which
  // document answered.
  platform::WebView::PageAnswer answer = webView.evaluateJavaScriptInPage(kReadQueueScript);
  return {std::move(answer.text), answer.document};
}

size_t CommandBridge::takeRead(const QueueRead& read) {
  const size_t count = take(read.text, read.document);
  // The document is told what the bridge has taken of it before the next read and at the drain's
  // end; also when this read brought only calls taken before (the page still keeps them).
  if (read.text != "[]") {
    auto known = takenThrough_.find(read.document);
    if (known != takenThrough_.end()) untold_[read.document] = known->second;
  }
  return count;
}

void CommandBridge::sendTaken(platform::WebView& webView) {
  for (const auto& [document, number] : untold_) {
    // A document that has ended by the time it would run it drops it: there is nothing to keep.
    webView.evaluateJavaScriptInDocument(
        document, std::string(kQueueTakenScriptHead) + std::to_string(number) + ")",
        platform::ScriptSyntax::Valid);
  }
  untold_.clear();
}

CommandBridge::Turn CommandBridge::turnOf(const Pending& call) {
  if (!documents_ || !call.document) return Turn::Run;
  switch (documents_->state(*call.document)) {
    case PageDocuments::State::NotYetReported:
      // Never: such calls wait apart (take) until the table hears of their document.
    case PageDocuments::State::Ended:
      if (loggedQueue_ != call.queue) {
        loggedQueue_ = call.queue;
        containerLog("Dropping the calls of a page or frame that has gone.");
      }
      return Turn::Drop;
    case PageDocuments::State::Live:
      break;
  }
  if (!admit_) return Turn::Run;
  auto known = admitted_.find(*call.document);
  if (known == admitted_.end()) {
    std::shared_ptr<PageDocument> document = documents_->find(*call.document);
    // Live (above): the table ends it, and the answer with it (documentEnded).
    known = admitted_.emplace(*call.document, document && admit_(*document)).first;
  }
  return known->second ? Turn::Run : Turn::Refuse;
}

void CommandBridge::documentReported() {
  if (awaited_.empty() || releasePosted_) return;
  std::shared_ptr<platform::RunLoop> loop = loop_.lock();
  if (!loop) return;
  releasePosted_ = true;
  // The calls go on from the loop, after everything the view reports with the commit (the end of
  // the document before, the frames' documents).
  loop->post(alive_.bind([](CommandBridge& self) {
    self.releasePosted_ = false;
    self.releaseReported();
  }));
}

void CommandBridge::releaseReported() {
  std::deque<Pending> released;
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    if (documents_ && documents_->state(it->first) == PageDocuments::State::NotYetReported) {
      ++it;
      continue;
    }
    awaitedCalls_ -= it->second.calls.size();
    awaitedBytes_ -= it->second.bytes;
    for (Pending& call : it->second.calls) released.push_back(std::move(call));
    it = awaited_.erase(it);
  }
  if (released.empty()) return;
  armWaitLimit();
  // Before the calls taken since: a document's calls keep their order.
  pending_.insert(pending_.begin(), std::make_move_iterator(released.begin()),
                  std::make_move_iterator(released.end()));
  if (draining_) return;  // the running drain runs them next
  std::shared_ptr<platform::WebView> view = view_.lock();
  std::shared_ptr<platform::RunLoop> loop = loop_.lock();
  if (!view || !loop) {
    callsTaken_ += pending_.size();
    pending_.clear();
    return;
  }
  startDrain(view, loop);
}

void CommandBridge::armWaitLimit() {
  waitLimit_.reset();
  std::shared_ptr<platform::RunLoop> loop = loop_.lock();
  if (awaited_.empty() || !loop) return;
  platform::TimePoint first = awaited_.begin()->second.since;
  for (const auto& [document, held] : awaited_) first = std::min(first, held.since);
  const platform::Duration left =
      std::max(platform::Duration::zero(), first + kMaxWaitForDocument - loop->now());
  // The limit's end is handled on the loop's next turn, outside the timer's own call: handling it
  // replaces the timer.
  waitLimit_ = loop->postDelayed(
      left, alive_.bind([weakLoop = std::weak_ptr<platform::RunLoop>(loop)](CommandBridge& self) {
        if (std::shared_ptr<platform::RunLoop> next = weakLoop.lock()) {
          next->post(self.alive_.bind([](CommandBridge& bridge) { bridge.waitExpired(); }));
        }
      }));
}

void CommandBridge::waitExpired() {
  std::shared_ptr<platform::RunLoop> loop = loop_.lock();
  if (!loop) return;
  const platform::TimePoint now = loop->now();
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    if (it->second.since + kMaxWaitForDocument > now) {
      ++it;
      continue;
    }
    // The view never reported the document: its calls cannot be bound to a life.
    containerLog(
        "ERROR: the web view never reported the document of calls read from it; they are "
        "dropped.");
    awaitedCalls_ -= it->second.calls.size();
    awaitedBytes_ -= it->second.bytes;
    callsTaken_ += it->second.calls.size();
    it = awaited_.erase(it);
  }
  armWaitLimit();
}

void CommandBridge::documentEnded(uint64_t document) {
  takenThrough_.erase(document);
  untold_.erase(document);
  admitted_.erase(document);
}

void CommandBridge::run(const QueuedCommand& entry, platform::WebView& webView) {
  if (entry.command) {
    // A command naming no plug-in or action has been logged by execute(); the drain goes on.
    (void)execute_(*entry.command);
    return;
  }
  if (!entry.skipReason.empty()) containerLog("ERROR: " + entry.skipReason, entry.skipKind);
  if (entry.skippedCallbackId) {
    // The page would otherwise wait for an answer that never comes.
    answerPage(
        webView, *entry.skippedCallbackId,
        PluginResult::resultWithStatus(CommandStatus::JSONError, base::Value(entry.skipReason)),
        AnswerKind::Error, Answer::Now);
  }
}

void CommandBridge::refuse(const QueuedCommand& entry, platform::WebView& webView) {
  std::optional<std::string_view> id;
  if (entry.command) {
    const base::ArrayRef& arguments = entry.command->arguments();
    if (arguments->count() > 0) id = arguments->at(0).asString();
  } else if (entry.skippedCallbackId) {
    id = *entry.skippedCallbackId;
  }
  if (!id) return;
  // Bound to its document, the error reaches that document only; its callback runs on the page's
  // next turn, as a frame without a bridge fails its own calls.
  answerPage(webView, *id,
             PluginResult::resultWithStatus(CommandStatus::Error, base::Value(kNoBridgeMessage)),
             AnswerKind::Error, Answer::NextTurn);
}

void CommandBridge::endDrain(platform::WebView* webView) {
  if (webView != nullptr) {
    // The page drops what the bridge took before it hears the drain's end: what it still keeps
    // then, it signals again.
    sendTaken(*webView);
    webView->evaluateJavaScript("Portico.commandQueueFlushing = false",
                                platform::ScriptSyntax::Valid);
  }
  draining_ = false;
  readsPage_ = false;
  // What is left when the view or the loop has gone is dropped; the calls that wait for their
  // documents stay until they are reported or their wait ends.
  callsTaken_ += pending_.size();
  pending_.clear();
  receivedQueues_.clear();
}

size_t CommandBridge::executeQueuedCommands(platform::WebView& webView) {
  sendTaken(webView);
  QueueRead read = readQueue(webView);
  if (read.document == 0) return 0;
  if (documents_ && documents_->state(read.document) == PageDocuments::State::NotYetReported) {
    // Nothing waits here for the document's report: the page keeps the calls for the next drain.
    std::vector<QueuedCommand> unread = decodeCommandQueue(read.text);
    if (!unread.empty() && !unread.front().number) {
      containerLog("ERROR: calls of a document not reported yet are dropped");
    }
    return 0;
  }
  // The batch is the caller's alone: a drain that runs keeps its own calls.
  std::deque<Pending> running = std::move(pending_);
  pending_.clear();
  size_t count = takeRead(read);
  std::swap(running, pending_);
  sendTaken(webView);
  for (Pending& call : running) settle(call, turnOf(call), webView);
  return count;
}

void CommandBridge::callAction(const std::string& serviceName, const std::string& actionName,
                               Action action, base::Array& arguments, base::Dictionary& options) {
  // The action is a copy: it may change its plug-in's action table while it runs.
  try {
    action(arguments, options);
  } catch (const base::Exception& e) {
    containerLog("ERROR: Plugin '" + base::logField(serviceName) + "' action '" +
                 base::logField(actionName) + "' raised " + e.name() + ": " +
                 base::logField(e.reason()));
  } catch (const std::exception& e) {
    // A fault of the plug-in's own (a library exception on page input) ends its call only: let
    // through, it would leave the drain unfinished and the page's bridge blocked for good.
    containerLog("ERROR: Plugin '" + base::logField(serviceName) + "' action '" +
                 base::logField(actionName) + "' failed: " + base::logField(e.what()));
  }
}

}  // namespace portico::container
