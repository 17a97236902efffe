/*
 * Stands in for a page engine by keeping the state one would keep: a current request, a history, a
 * tree of live documents and a table of scripted answers. Loads and navigations pass through
 * offer(), which asks the delegate and, on a yes for the page itself, leaves an uncommitted load.
 * commitLoad() turns that load into a document, while failLoad(), cancelLoad() and endWebProcess()
 * end it without one. Delegate events other than load decisions go through report(), so they may
 * be heard after the state has moved on. recovery_ is told of commits, failures and process ends,
 * and starts loads again through the Host methods.
 */
#include "platform/webview/fake/FakeWebView.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/URLError.h"

namespace portico::platform {

FakeWebView::FakeWebView() {
  // Every error is recorded, and shown by the test's presenter when it has one.
  recovery_.setErrorPresenter(
      [this](const WebProcessError& error, std::function<void()> tryAgain,
             std::function<void()> wait) -> std::unique_ptr<WithdrawableAlert> {
        if (error.kind == WebProcessError::Kind::Ended) shownErrors_.push_back(error.reason);
        presented_.push_back(error);
        // Copies are kept because the originals are moved into the presenter below, so a test can
        // call them even when no presenter is set. Each error overwrites both, which empties wait_
        // when the new one offers no such choice.
        tryAgain_ = tryAgain;
        wait_ = wait;
        // A local copy, so the presenter may be replaced while it runs.
        if (auto presenter = errorPresenter_) {
          return presenter(error, std::move(tryAgain), std::move(wait));
        }
        return nullptr;
      });
}

std::shared_ptr<FakeWebView> FakeWebView::showingAPage() {
  auto view = std::make_shared<FakeWebView>();
  view->loadRequest(net::URLRequest(net::URL::parse("file:///index.html").value_or(net::URL())));
  view->finishLoad();
  // Only the record of loads is cleared: the view keeps its one history entry and its live
  // document, whose id is 1.
  view->loads_.clear();
  return view;
}

FakeWebView::~FakeWebView() {
  // The delegate hears it now, not after calls that would never come.
  viewGoing_ = true;
  calls_.dropHeld();
  if (pageDocument_ != 0) endDocument(pageDocument_, DocumentEnd::ViewGone);
  // Frames of no page (none is left once the page's document has ended).
  while (!frameDocuments_.empty())
    endDocument(frameDocuments_.begin()->first, DocumentEnd::ViewGone);
}

// The call may run after the caller has returned, so callers capture what they report by value.
void FakeWebView::report(std::function<void()> call) {
  if (viewGoing_) {
    call();
    return;
  }
  calls_.deliver(std::move(call));
}

void FakeWebView::answerDelivery(std::function<void(bool)> ran, bool done) {
  calls_.answerLater(std::move(ran), done);
}

uint64_t FakeWebView::reportCommit(uint64_t parent, std::string url, std::string origin) {
  WebDocument document;
  // Ids start at 1 and are not reused, which leaves 0 free to mean no document.
  document.id = ++lastDocument_;
  document.parent = parent;
  document.origin = std::move(origin);
  document.url = std::move(url);
  // The maps change before the delegate is told, so a delegate that asks for the live documents
  // during the call finds the new one.
  documents_[document.id] = document;
  if (parent == 0) {
    pageDocument_ = document.id;
  } else {
    frameDocuments_[document.id] = FrameDocument{parent, {}};
  }
  report([this, document] { DelegateCallQueue::call(delegate_.documentDidCommit, document); });
  return document.id;
}

// With page 1 holding frames 2 and 4, and frame 3 inside 2, ending 1 reports 4, 3, 2, 1. The
// children are collected first because the recursion erases from the map being walked.
void FakeWebView::endDocument(uint64_t document, DocumentEnd how) {
  // The frames inside it first, the newest (innermost) first.
  std::vector<uint64_t> children;
  for (const auto& [id, frame] : frameDocuments_) {
    if (frame.parent == document) children.push_back(id);
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // Only the document itself is replaced; the frames inside it are reported as Removed. Other
    // reasons pass down unchanged.
    endDocument(*it, how == DocumentEnd::Replaced ? DocumentEnd::Removed : how);
  }
  if (document == pageDocument_) {
    // An id that is neither the page's nor a live frame's stops here, so a document's end is
    // reported once at most.
    pageDocument_ = 0;
  } else if (frameDocuments_.erase(document) == 0) {
    return;
  }
  documents_.erase(document);
  report(
      [this, document, how] { DelegateCallQueue::call(delegate_.documentDidEnd, document, how); });
  // What it was handed and did not run ends with it, heard after its end.
  std::vector<Delivery> ended;
  std::erase_if(heldDeliveries_, [&](Delivery& delivery) {
    if (delivery.document != document) return false;
    ended.push_back(std::move(delivery));
    return true;
  });
  for (Delivery& delivery : ended) answerDelivery(std::move(delivery.ran), false);
}

uint64_t FakeWebView::commitFrameDocument(uint64_t parent, std::string url, std::string origin,
                                          uint64_t replacing) {
  if (parent != pageDocument_ && frameDocuments_.count(parent) == 0) return 0;
  // The old document ends before the new one is reported, so the delegate does not see both in one
  // frame. An id that is no longer live ends nothing, and the commit still goes ahead.
  if (replacing != 0) endDocument(replacing, DocumentEnd::Replaced);
  return reportCommit(parent, std::move(url), std::move(origin));
}

void FakeWebView::removeFrameDocument(uint64_t document) {
  // The page's own document is not in this map, so its id does nothing here.
  if (frameDocuments_.count(document) != 0) endDocument(document, DocumentEnd::Removed);
}

std::vector<WebDocument> FakeWebView::documents() const {
  std::vector<WebDocument> live;
  // The map is ordered by id and ids only rise, so this is the order of the commits.
  for (const auto& [id, document] : documents_) live.push_back(document);
  return live;
}

std::vector<uint64_t> FakeWebView::liveDocuments() const {
  std::vector<uint64_t> live;
  for (const auto& [id, document] : documents_) live.push_back(id);
  return live;
}

const std::vector<std::string>& FakeWebView::scriptsOfDocument(uint64_t document) const {
  // The result is a reference, so an unknown id needs an empty list that outlives the call. A
  // reference to a frame's own list is valid only until that document ends.
  static const std::vector<std::string> none;
  auto it = frameDocuments_.find(document);
  return it == frameDocuments_.end() ? none : it->second.scripts;
}

uint64_t FakeWebView::pageDocument() const { return pageDocument_; }

void FakeWebView::onScript(std::string script, std::function<std::string()> answer) {
  // Registering the same script again replaces its earlier answer.
  answers_[std::move(script)] = std::move(answer);
}

void FakeWebView::answerScript(std::string script, std::string answer) {
  onScript(std::move(script), [answer = std::move(answer)] { return answer; });
}

void FakeWebView::setScriptHandler(
    std::function<std::optional<std::string>(std::string_view)> handler) {
  handler_ = std::move(handler);
}

bool FakeWebView::offer(const net::URLRequest& offered, NavigationType type, bool userGesture) {
  // A top-level navigation is its own main document.
  net::URLRequest request = offered;
  if (request.mainDocumentURL().isEmpty()) request.setMainDocumentURL(request.url());
  NavigationFacts facts;
  // The addresses are compared as text, so even a difference in the fragment makes it a frame's
  // navigation.
  facts.mainFrame = request.mainDocumentURL().absoluteString() == request.url().absoluteString();
  facts.userGesture = userGesture;
  // Copy the decision function: it may replace the delegate while it runs.
  auto decide = delegate_.shouldStartLoadWithRequest;
  if (decide) {
    // The decision may itself start a navigation, so the outer facts are put back afterwards and
    // decidingNavigation() stays right for the outer one.
    NavigationFacts outside = std::exchange(deciding_, facts);
    bool allowed = decide(request, type);
    deciding_ = outside;
    if (!allowed) return false;
  }
  // A frame's page changes neither the page shown nor its history.
  if (!facts.mainFrame) return true;
  // Must come before current_ and the history change, since it copies them.
  keepCommittedPage();
  current_ = request;
  uncommitted_ = true;
  uncommittedPost_ = request.httpMethod() == "POST";
  // A reload shows the page it reloads again, in its place in the history.
  if (type != NavigationType::Reload || history_.empty()) {
    // Going to D from the first page of [A, B, C] cuts the list to [A], then gives [A, D] with
    // index 1.
    if (!history_.empty()) history_.resize(historyIndex_ + 1);
    history_.push_back(request);
    historyIndex_ = history_.size() - 1;
  }
  report([this] { DelegateCallQueue::call(delegate_.webViewDidStartLoad); });
  return true;
}

void FakeWebView::keepCommittedPage() {
  // Taken only when no load is pending. If A is shown and B, then C, start without committing, the
  // copy is still A's, so cancelling C returns to A and not to B.
  if (!uncommitted_) committedPage_ = {current_, history_, historyIndex_};
}

void FakeWebView::showHistoryPage(size_t index) {
  keepCommittedPage();
  // The index must be within the history; goBack() and goForward() check that first. The list
  // itself is untouched, so the pages ahead remain.
  historyIndex_ = index;
  current_ = history_[index];
  uncommitted_ = true;
  uncommittedPost_ = current_->httpMethod() == "POST";
  report([this] { DelegateCallQueue::call(delegate_.webViewDidStartLoad); });
}

void FakeWebView::goBack() {
  ++goBackCount_;
  // recovery_ is told, and the call counted, even when there is no page to move to.
  recovery_.historyMoveAsked();
  if (canGoBack()) showHistoryPage(historyIndex_ - 1);
}

void FakeWebView::goForward() {
  ++goForwardCount_;
  recovery_.historyMoveAsked();
  if (canGoForward()) showHistoryPage(historyIndex_ + 1);
}

namespace {

// Links and forms are what a user starts; other navigations come from script.
bool startedByTheUser(NavigationType type) {
  return type == NavigationType::LinkClicked || type == NavigationType::FormSubmitted;
}

}  // namespace

bool FakeWebView::navigate(const net::URLRequest& request, NavigationType type) {
  return offer(request, type, startedByTheUser(type));
}

bool FakeWebView::navigate(const net::URLRequest& request, NavigationType type, bool userGesture) {
  return offer(request, type, userGesture);
}

bool FakeWebView::navigate(std::string_view urlText, NavigationType type) {
  return navigate(urlText, type, startedByTheUser(type));
}

bool FakeWebView::navigate(std::string_view urlText, NavigationType type, bool userGesture) {
  // A text that does not parse becomes an empty URL, which is still offered to the delegate.
  net::URLRequest request(net::URL::parse(urlText).value_or(net::URL()));
  request.setMainDocumentURL(request.url());
  return offer(request, type, userGesture);
}

void FakeWebView::changeAddressInPage(std::string_view urlText, bool newEntry) {
  // The page moves within its own document: a load of another that had not committed is
  // cancelled, as an engine does.
  cancelLoad();
  net::URLRequest request(net::URL::parse(urlText).value_or(net::URL()));
  request.setMainDocumentURL(request.url());
  // The document stays: so does the method it came with.
  if (current_) request.setHTTPMethod(current_->httpMethod());
  current_ = request;
  // From index 1 of [A, B, C], address D gives [A, B, D] with index 2 as a new entry, or [A, D, C]
  // with index 1 in place.
  if (history_.empty() || newEntry) {
    if (!history_.empty()) history_.resize(historyIndex_ + 1);
    history_.push_back(request);
    historyIndex_ = history_.size() - 1;
  } else {
    history_[historyIndex_] = request;
  }
}

bool FakeWebView::postScriptMessage(std::string_view name, std::string_view body,
                                    uint64_t document) {
  // Resolved now and not at delivery, so the message stays tied to the page that posted it even if
  // another commits before its turn.
  if (document == 0) document = pageDocument_;
  if (messageHandlers_.find(name) == messageHandlers_.end()) return false;
  auto shown = documents_.find(document);
  if (shown == documents_.end()) return false;
  report([this, name = std::string(name), body = std::string(body), document] {
    // A message of a document that has ended since reaches nobody.
    if (documents_.count(document) == 0) return;
    DelegateCallQueue::call(delegate_.didReceiveScriptMessage, std::string_view(name),
                            std::string_view(body), document);
  });
  return true;
}

void FakeWebView::postUnvouchedMessage(std::string_view name) {
  const auto shown = documents_.find(pageDocument_);
  refused_.refused(name, pageDocument_,
                   shown != documents_.end() ? shown->second.origin : std::string());
}

std::string FakeWebView::originOf(const net::URL& url) {
  // Files are tested first because a file address usually has no host and would otherwise be given
  // the opaque origin.
  if (url.isFileURL()) return "file://";
  if (!url.hasAuthority() || url.host().empty()) return kOpaqueOrigin;
  std::string scheme = url.scheme();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string origin = scheme + "://" + url.host();
  if (url.port()) origin += ":" + std::to_string(*url.port());
  return origin;
}

void FakeWebView::commitLoad() {
  if (!uncommitted_) return;
  // Cleared first, so a second call for the same load does nothing.
  uncommitted_ = false;
  if (pageDocument_ != 0) endDocument(pageDocument_, DocumentEnd::Replaced);
  const net::URL url = current_ ? current_->url() : net::URL();
  // The origin set by the test serves one commit; the exchange empties it, and the next page gets
  // the origin of its address again.
  std::string origin = std::exchange(pageOrigin_, std::nullopt).value_or(originOf(url));
  reportCommit(0, url.absoluteString(), std::move(origin));
  recovery_.committed(uncommittedPost_);
}

void FakeWebView::documentContentLoaded() {
  // Comparing ids needs no reset between pages, since a new page has a new id.
  if (pageDocument_ == 0 || loadedDocument_ == pageDocument_) return;
  loadedDocument_ = pageDocument_;
  report([this, document = pageDocument_] {
    DelegateCallQueue::call(delegate_.documentDidLoad, document);
  });
}

void FakeWebView::finishLoad() {
  commitLoad();
  documentContentLoaded();
  // Reported on each call, unlike the two steps above, which skip what has already happened.
  report([this] { DelegateCallQueue::call(delegate_.webViewDidFinishLoad); });
}

void FakeWebView::failLoad(const base::Error& error) {
  uncommitted_ = false;
  recovery_.loadFailed(error);
  report([this, error] { DelegateCallQueue::call(delegate_.didFailLoadWithError, error); });
}

void FakeWebView::cancelLoad() {
  if (!uncommitted_) return;
  // Nothing of it commits: the page shown stays, with its document and its history.
  const std::string url = current_ ? current_->url().absoluteString() : std::string();
  restoreCommittedPage();
  base::Error cancelled = net::makeURLError(net::kURLErrorCancelled, url);
  recovery_.loadFailed(cancelled);
  report([this, cancelled] { DelegateCallQueue::call(delegate_.didFailLoadWithError, cancelled); });
}

void FakeWebView::restoreCommittedPage() {
  if (!uncommitted_) return;
  uncommitted_ = false;
  // A page that never committed made no entry in the history, and the page shown stays.
  current_ = committedPage_.current;
  history_ = committedPage_.history;
  historyIndex_ = committedPage_.historyIndex;
}

void FakeWebView::endWebProcess(WebProcessEnd reason) {
  // The load in progress ends with the process, unreported: a form it was sending may have
  // reached the server.
  bool formInFlight = uncommitted_ && uncommittedPost_;
  restoreCommittedPage();
  responsive_ = true;
  // Lets a synchronous evaluation that is still running notice that its page's process has ended.
  ++processEnds_;
  // The documents end before recovery_ acts, so the delegate hears of the ends before any load
  // that recovery_ starts.
  if (pageDocument_ != 0) endDocument(pageDocument_, DocumentEnd::ProcessEnded);
  // After the restore, current_ is the page that was shown, not the one whose load was
  // interrupted.
  recovery_.processEnded(reason, current_ ? current_->url().absoluteString() : std::string(),
                         formInFlight);
}

void FakeWebView::setResponsive(bool responsive) {
  if (responsive_ == responsive) return;
  responsive_ = responsive;
  recovery_.responsivenessChanged(responsive);
  settleDeliveries();
}

void FakeWebView::settleDeliveries() {
  if (!responsive_) return;
  // Taken out of the member first, because a script run here can make the page unresponsive again,
  // and the rest are then put back in heldDeliveries_ in their order. Those whose document has
  // ended meanwhile are answered false by deliverToDocument().
  std::vector<Delivery> held = std::move(heldDeliveries_);
  heldDeliveries_.clear();
  for (Delivery& delivery : held) {
    deliverToDocument(delivery.document, delivery.script, std::move(delivery.ran));
  }
}

void FakeWebView::endProcess() { endWebProcess(WebProcessEnd::TerminatedByAPI); }

void FakeWebView::reload() {
  ++reloadCount_;
  (void)recovery_.reloadAsked();  // the fake reloads nothing else
}

bool FakeWebView::ownerTakesOver(WebProcessEnd reason) {
  // Without this callback, the false answer leaves recovery_ to handle the end itself.
  if (!delegate_.webContentProcessDidTerminate) return false;
  report(
      [this, reason] { DelegateCallQueue::call(delegate_.webContentProcessDidTerminate, reason); });
  return true;
}

void FakeWebView::loadAgain(const WebProcessRecovery::Load& load) {
  // A request takes precedence, and the HTML text is passed on only when there is none.
  startLoad(
      Load{load.request, load.request ? std::nullopt : std::optional(load.html), load.baseURL});
}

void FakeWebView::reloadCurrentEntry(bool /*resendAgreed*/) {
  if (history_.empty()) return;
  // Goes straight to offer(), so loads_ gains nothing, and the Reload type keeps the entry's place
  // in the history.
  offer(history_[historyIndex_], NavigationType::Reload, true);
}

void FakeWebView::loadEntryWithoutForm() {
  if (history_.empty()) return;
  // The request is built from the address alone, so the form's method and body are left behind.
  startLoad(Load{net::URLRequest(history_[historyIndex_].url()), std::nullopt, {}});
}

void FakeWebView::startLoad(const Load& load) {
  // Recorded before the delegate is asked, so a refused load is listed too.
  loads_.push_back(load);
  net::URLRequest page =
      load.request ? *load.request
                   : net::URLRequest(load.baseURL.isEmpty()
                                         ? net::URL::parse("about:blank").value_or(net::URL())
                                         : load.baseURL);
  // The application's own load, of the page.
  page.setMainDocumentURL(page.url());
  // A refused load will neither commit nor fail, so recovery_ is told here that it is over.
  if (!offer(page, NavigationType::Other, true)) recovery_.loadEnded();
}

void FakeWebView::loadRequest(const net::URLRequest& request) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // recovery_ must know of the load before it starts, since startLoad() may report its end at
  // once.
  recovery_.loadAsked({request, {}, {}});
  startLoad(Load{request, std::nullopt, {}});
}

void FakeWebView::loadHTMLString(std::string_view html, const net::URL& baseURL) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  recovery_.loadAsked({std::nullopt, std::string(html), baseURL});
  startLoad(Load{std::nullopt, std::string(html), baseURL});
}

std::string FakeWebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // The view waits for the page: what the page or the engine does meanwhile reaches the delegate
  // after the wait (see DelegateCallQueue), and a page whose process ends meanwhile answers empty.
  DelegateCallQueue::Hold hold(calls_);
  // A count is compared instead of asking pageGone(), because a new page may already have
  // committed by the time the answer returns.
  const unsigned ends = processEnds_;
  std::string text = answer(script);
  return processEnds_ == ends ? text : std::string();
}

std::string FakeWebView::answer(std::string_view script) {
  if (recovery_.pageGone()) {
    // Kept even when script recording is off, and not added to scripts_.
    scriptsForNoPage_.emplace_back(script);
    return {};
  }
  if (recordsScripts_) scripts_.emplace_back(script);
  return scriptedAnswer(script);
}

std::string FakeWebView::scriptedAnswer(std::string_view script) {
  if (auto it = answers_.find(script); it != answers_.end()) {
    auto answer = it->second;  // the answer may register further answers
    return answer();
  }
  if (handler_) {
    // Copied, since the handler may replace itself while it runs.
    auto handler = handler_;
    return handler(script).value_or(std::string());
  }
  return {};
}

void FakeWebView::evaluateJavaScript(std::string_view script, ScriptSyntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (recovery_.pageGone()) {
    scriptsForNoPage_.emplace_back(script);
    return;
  }
  // answer() adds the script to scripts_ as well, so it appears in both lists.
  if (recordsScripts_) notWaitedFor_.emplace_back(script);
  // Nobody waits for the answer of a script evaluated this way.
  (void)answer(script);
}

void FakeWebView::evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                               ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  // pageDocument_ is 0 while no page shows, so without the first test an id of 0 would match it.
  if (document != 0 && document == pageDocument_) {
    evaluateJavaScript(script, syntax);
    return;
  }
  auto frame = frameDocuments_.find(document);
  if (frame == frameDocuments_.end()) {
    scriptsForOtherPages_.emplace_back(script);
    return;
  }
  // Only recorded: no scripted answer is called, unlike for a frame in deliverToDocument().
  frame->second.scripts.emplace_back(script);
}

void FakeWebView::deliverToDocument(uint64_t document, std::string_view script,
                                    std::function<void(bool taken)> taken) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  const bool live = document != 0 && (document == pageDocument_ || frameDocuments_.count(document));
  // Tested before responsiveness, so a script for an ended document is answered false and not
  // held.
  if (!live) {
    scriptsForOtherPages_.emplace_back(script);
    answerDelivery(std::move(taken), false);
    return;
  }
  if (!responsive_) {
    heldDeliveries_.push_back({document, std::string(script), std::move(taken)});
    return;
  }
  std::string value;
  if (document == pageDocument_) {
    if (recordsScripts_) notWaitedFor_.emplace_back(script);
    value = answer(script);
  } else {
    // The frame is known to be live here, so the lookup adds no entry.
    frameDocuments_[document].scripts.emplace_back(script);
    value = scriptedAnswer(script);
  }
  // Only the exact text "false" is a refusal: an empty answer, as from a script with nothing
  // registered, counts as taken.
  answerDelivery(std::move(taken), value != "false");
}

WebView::PageAnswer FakeWebView::evaluateJavaScriptInPage(std::string_view script) {
  std::string text = stringByEvaluatingJavaScriptFromString(script);
  // The page's document that answered: the one shown once the answer is made (a commit the page
  // made before it answered is the new document's), none when its process ended meanwhile.
  if (recovery_.pageGone() || pageDocument_ == 0) return {};
  // If document 4 is asked and commits 5 while answering, the text is returned with 5.
  return {std::move(text), pageDocument_};
}

}  // namespace portico::platform
