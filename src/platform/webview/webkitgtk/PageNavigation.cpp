#include "platform/webview/webkitgtk/PageNavigation.h"

#include <exception>
#include <utility>

#include "base/Log.h"
#include "platform/net/URLError.h"
#include "platform/webview/webkitgtk/JavaScriptText.h"
#include "platform/webview/webkitgtk/NetworkSessionFilter.h"
#include "platform/webview/webkitgtk/PageDownloads.h"
#include "platform/webview/webkitgtk/WebKitPending.h"
#include "platform/webview/webkitgtk/WebViewAllowList.h"

namespace portico::platform {
namespace {

// A web address's failure the host filter of the page's session may know the cause of: WebKit's
// network process sees only the filter, and some causes (a name that does not resolve, a proxy's
// refusal, a time-out) reach it as a closed connection or a SOCKS failure.
bool isConnectionFailure(int64_t code) {
  using namespace net;
  return code == kURLErrorCannotConnectToHost || code == kURLErrorNetworkConnectionLost ||
         code == kURLErrorNotConnectedToInternet || code == kURLErrorCannotFindHost ||
         code == kURLErrorTimedOut || code == kURLErrorUnknown;
}

// The URL error for WebKit's (libsoup's, GIO's) `error`, with the platform's code and text for
// its cause.
int64_t urlErrorCodeOf(const GError* error) {
  using namespace net;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return kURLErrorCancelled;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return kURLErrorFileDoesNotExist;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return kURLErrorUnsupportedURL;
      default:
        return kURLErrorUnknown;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return kURLErrorCancelled;
      case G_IO_ERROR_TIMED_OUT:
        return kURLErrorTimedOut;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return kURLErrorCannotConnectToHost;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return kURLErrorNotConnectedToInternet;
      // A reset connection ("Connection reset by peer"), and one that ended before its answer did
      // (libsoup's "Connection terminated unexpectedly").
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_PARTIAL_INPUT:
        return kURLErrorNetworkConnectionLost;
      case G_IO_ERROR_NOT_FOUND:
        return kURLErrorFileDoesNotExist;
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_AUTH_FAILED:
      case G_IO_ERROR_PROXY_NEED_AUTH:
      case G_IO_ERROR_PROXY_NOT_ALLOWED:
        return kURLErrorCannotConnectToHost;
      default:
        return kURLErrorUnknown;
    }
  }
  if (error->domain == G_RESOLVER_ERROR) return kURLErrorCannotFindHost;
  if (error->domain == G_TLS_ERROR) return kURLErrorSecureConnectionFailed;
  if (error->domain == SOUP_SESSION_ERROR) {
    switch (error->code) {
      case SOUP_SESSION_ERROR_PARSING:
        return kURLErrorCannotParseResponse;
      case SOUP_SESSION_ERROR_ENCODING:
        return kURLErrorCannotDecodeContentData;
      case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
        return kURLErrorHTTPTooManyRedirects;
      case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
      case SOUP_SESSION_ERROR_REDIRECT_BAD_URI:
        return kURLErrorRedirectToNonExistentLocation;
      default:
        return kURLErrorUnknown;
    }
  }
  return kURLErrorUnknown;
}

// An error of `domain` described by `description`, naming the address that failed.
base::Error errorNaming(std::string domain, int64_t code, const char* description,
                        const std::string& failingURL) {
  auto userInfo = base::Dictionary::make();
  userInfo->set(base::kLocalizedDescriptionKey, description != nullptr ? description : "");
  if (!failingURL.empty()) userInfo->set(net::kURLErrorFailingURLStringErrorKey, failingURL);
  return base::Error(std::move(domain), code, userInfo);
}

base::Error errorFromGError(WebKitWebView* view, const GError* error,
                            const std::string& failingURL) {
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return errorNaming(kWebKitErrorDomain, error->code, error->message, failingURL);
  }
  const int64_t code = urlErrorCodeOf(error);
  if (isConnectionFailure(code)) {
    if (std::optional<net::URL> url = net::URL::parse(failingURL)) {
      if (std::optional<base::Error> known =
              NetworkSessionFilter::failureFor(webkit_web_view_get_context(view), *url)) {
        return *known;
      }
    }
  }
  if (code == net::kURLErrorUnknown) {
    // A cause the platform has no code for: its own words, and the address, are kept.
    return errorNaming(g_quark_to_string(error->domain), error->code, error->message, failingURL);
  }
  return net::makeURLError(code, failingURL);
}

// Whether `uri` is `page` with another fragment.
bool isFragmentOf(const std::string& uri, const char* page) {
  if (page == nullptr) return false;
  size_t hash = uri.find('#');
  if (hash == std::string::npos) return false;
  std::string_view shown(page);
  return shown.substr(0, shown.find('#')) == std::string_view(uri).substr(0, hash);
}

std::optional<net::URL> parseURI(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  return net::URL::parse(uri);
}

}  // namespace

// A navigation decision kept until the delegate has answered; one that is dropped unanswered
// (the web view went away first, or what started the navigation has gone) is refused.
class PageNavigation::HeldDecision {
 public:
  explicit HeldDecision(WebKitPolicyDecision* decision)
      : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  ~HeldDecision() {
    if (!decided_) webkit_policy_decision_ignore(decision_);
    g_object_unref(decision_);
  }
  HeldDecision(const HeldDecision&) = delete;
  HeldDecision& operator=(const HeldDecision&) = delete;

  void decide(bool allow) {
    decided_ = true;
    if (allow) {
      webkit_policy_decision_use(decision_);
    } else {
      webkit_policy_decision_ignore(decision_);
    }
  }

 private:
  WebKitPolicyDecision* decision_;
  bool decided_ = false;
};

PageNavigation::PageNavigation(WebKitWebView* view, DelegateCallQueue& calls,
                               WebKitDocuments& documents, PageScripts& scripts,
                               PageDialogs& dialogs, WebProcessRecovery& recovery,
                               const WebViewDelegate& delegate)
    : view_(view),
      calls_(calls),
      documents_(documents),
      scripts_(scripts),
      dialogs_(dialogs),
      recovery_(recovery),
      delegate_(delegate),
      drops_(view) {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageNavigation::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageNavigation::onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&PageNavigation::onLoadFailed), this);
}

PageNavigation::~PageNavigation() {
  g_signal_handlers_disconnect_by_data(view_, this);
  cancelTimeout();
  dropResendQuestion();
}

// ---- The load decision.

bool PageNavigation::askDelegate(const std::string& uri, NavigationType type,
                                 NavigationFacts facts) {
  if (!delegate_.shouldStartLoadWithRequest) return true;
  std::optional<net::URL> url = parseURI(uri.c_str());
  if (!url) {
    base::log("WebView: refusing a navigation to an address that does not parse: " +
              base::logURL(uri));
    return false;
  }
  net::URLRequest request(*url);
  if (facts.mainFrame) {
    request.setMainDocumentURL(*url);
  } else if (std::optional<net::URL> page = parseURI(webkit_web_view_get_uri(view_))) {
    request.setMainDocumentURL(*page);
  }
  NavigationFacts outside = std::exchange(deciding_, facts);
  bool allowed = false;
  try {
    // A copy: the delegate may replace itself while it decides.
    auto decide = delegate_.shouldStartLoadWithRequest;
    allowed = decide(request, type);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: the load decision failed: ") + e.what());
  }
  deciding_ = outside;
  return allowed;
}

void PageNavigation::keepUncertain(UncertainNavigation navigation) {
  // A frame's navigation is forgotten once it can no longer be mistaken for the page's: a few are
  // kept at most (frames moving by script many times a second load only the last).
  constexpr size_t kKept = 16;
  uncertainNavigations_.push_back(std::move(navigation));
  if (uncertainNavigations_.size() > kKept) uncertainNavigations_.pop_front();
}

void PageNavigation::forgetUncertain(const std::string& uri) {
  std::erase_if(uncertainNavigations_,
                [&uri](const UncertainNavigation& navigation) { return navigation.uri == uri; });
}

bool PageNavigation::takeUncertain(const char* uri) {
  if (uri == nullptr) return false;
  for (auto it = uncertainNavigations_.rbegin(); it != uncertainNavigations_.rend(); ++it) {
    if (it->uri != uri) continue;
    pagesOwn_ = std::move(*it);
    uncertainNavigations_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void PageNavigation::decidePagesOwn(const UncertainNavigation& own,
                                    std::shared_ptr<HeldDecision> response,
                                    WebKitDocuments::Source source) {
  calls_.deliver([this, own, response, source] {
    if (!documents_.holds(source)) return;
    NavigationFacts facts;
    facts.userGesture = own.userGesture;
    bool allow = askDelegate(own.uri, own.type, facts);
    if (!response) return;
    if (!allow) {
      refusedPagesOwn_ = true;
      response->decide(false);
      return;
    }
    response->decide(true);
    allowedMainFrameLoad();
    allowedPost_ = own.post;
    DelegateCallQueue::call(delegate_.webViewDidStartLoad);
  });
}

void PageNavigation::releaseStart() {
  if (!std::exchange(startHeld_, false)) return;
  calls_.deliver([this] { DelegateCallQueue::call(delegate_.webViewDidStartLoad); });
}

gboolean PageNavigation::decideResponse(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // What a frame would save rather than show is neither (see PageDownloads).
  if (page_downloads::ignoreUnshowable(response)) return TRUE;
  if (!startHeld_ ||
      webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) {
    return FALSE;  // WebKit's own handling
  }
  try {
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!takeUncertain(uri)) {
      releaseStart();
      return FALSE;
    }
    startHeld_ = false;
    UncertainNavigation own = std::move(*pagesOwn_);
    pagesOwn_.reset();
    decidePagesOwn(own, std::make_shared<HeldDecision>(decision), documents_.page());
  } catch (const std::exception& e) {
    base::log(std::string("WebView: refusing a page's load: ") + e.what());
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

namespace {

// The page's answer, in its own script, to whether one of its frame elements (at any depth it can
// look into) loads `uri`: "frame" or "page". A frame element's own document (about:srcdoc) is
// loaded by an element with a srcdoc attribute, whatever its src.
std::string frameQuery(const std::string& uri) {
  return "(function (address) {"
         "  function loads(frame) {"
         "    return address === 'about:srcdoc' ? frame.hasAttribute('srcdoc')"
         "                                      : frame.src === address;"
         "  }"
         "  function within(doc) {"
         "    var frames = doc.querySelectorAll('iframe, frame');"
         "    for (var i = 0; i < frames.length; i++) {"
         "      if (loads(frames[i])) return true;"
         "      try {"
         "        if (frames[i].contentDocument && within(frames[i].contentDocument)) return true;"
         "      } catch (e) {}"
         "    }"
         "    return false;"
         "  }"
         "  return within(document) ? 'frame' : 'page';"
         "})(\"" +
         javaScriptStringText(uri) + "\")";
}

// What the page's answer to frameQuery() says: true for a frame's, false for the page's; none for
// no answer.
std::optional<bool> framesOwnFrom(std::string_view answer) {
  if (answer == "frame") return true;
  if (answer == "page") return false;
  return std::nullopt;
}

bool isAboutAddress(const std::string& uri) {
  const char* scheme = g_uri_peek_scheme(uri.c_str());
  return scheme != nullptr && std::string_view(scheme) == "about";
}

}  // namespace

std::optional<bool> PageNavigation::framesNavigation(const std::string& uri) {
  if (!hasCommittedDocument_) return false;
  // No answer: the page is busy, or has not answered in time in this turn.
  return framesOwnFrom(scripts_.evaluateNow(frameQuery(uri)));
}

// A question about a navigation's frame to a page that did not answer at once, asked again without
// the main loop waiting for the answer.
struct PageNavigation::FrameQuestion {
  PageNavigation* navigation = nullptr;
  std::function<void(std::optional<bool> framesOwn)> answered;  // emptied once called
  guint deadline = 0;

  ~FrameQuestion() {
    if (deadline != 0) g_source_remove(deadline);
  }
};

void PageNavigation::askAboutFramesLater(const std::string& uri,
                                         std::function<void(std::optional<bool>)> answered) {
  auto question = std::make_shared<FrameQuestion>();
  question->navigation = this;
  question->answered = std::move(answered);
  questions_.push_back(question);
  // Each of the two ways an answer comes holds the question weakly: it is gone once answered, or
  // with this object.
  using Weak = std::weak_ptr<FrameQuestion>;
  auto freeWeak = [](gpointer data) noexcept { delete static_cast<Weak*>(data); };
  question->deadline = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kFrameAnswerPatience.count()),
      [](gpointer data) noexcept -> gboolean {
        if (std::shared_ptr<FrameQuestion> asked = static_cast<Weak*>(data)->lock()) {
          asked->deadline = 0;
          asked->navigation->answerQuestion(asked, std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(question), freeWeak);
  const std::string script = frameQuery(uri);
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        g_clear_error(&error);
        std::optional<bool> framesOwn;
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            framesOwn = framesOwnFrom(text != nullptr ? text : "");
            g_free(text);
          }
          g_object_unref(value);
        }
        if (std::shared_ptr<FrameQuestion> asked = weak->lock()) {
          asked->navigation->answerQuestion(asked, framesOwn);
        }
      },
      new Weak(question));
}

void PageNavigation::answerQuestion(const std::shared_ptr<FrameQuestion>& question,
                                    std::optional<bool> framesOwn) {
  std::erase(questions_, question);
  if (question->deadline != 0) g_source_remove(question->deadline);
  question->deadline = 0;
  auto answered = std::move(question->answered);
  question->answered = nullptr;
  // Nothing of this object is touched after the call: it may end the view.
  if (answered) answered(framesOwn);
}

gboolean PageNavigation::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* navigation = static_cast<PageNavigation*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return navigation->decideResponse(decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  try {
    return navigation->decideNavigation(decision,
                                        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: refusing a navigation: ") + e.what());
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

OfferedNavigation PageNavigation::describe(WebKitNavigationAction* action, bool newWindow) const {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  OfferedNavigation navigation;
  const char* uri = webkit_uri_request_get_uri(request);
  // A navigation the page extension sent to the refusal scheme (a redirect to a refused host) is
  // decided on the address it stands for.
  navigation.uri = WebViewAllowList::refusedOriginal(uri != nullptr ? uri : "");
  navigation.type =
      static_cast<NavigationType>(webkit_navigation_action_get_navigation_type(action));
  navigation.newWindow = newWindow;
  navigation.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  const char* method = webkit_uri_request_get_http_method(request);
  navigation.post = method != nullptr && g_ascii_strcasecmp(method, "POST") == 0;
  navigation.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (referrer != nullptr) navigation.referrer = referrer;
  const char* shown = webkit_web_view_get_uri(view_);
  if (shown != nullptr) navigation.pageURI = shown;
  return navigation;
}

gboolean PageNavigation::decideNavigation(WebKitPolicyDecision* decision, bool newWindow) {
  // What the page did before it is the page's (a document it started showing).
  documents_.settle();
  const OfferedNavigation navigation =
      describe(webkit_navigation_policy_decision_get_navigation_action(
                   WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
               newWindow);
  const std::string& uri = navigation.uri;
  // The rules, in their order (see NavigationRules). 1: whose load it is. The reload after the
  // process's end is the first top-level decision after the view asked for it.
  const bool reloadAfterEnd = !newWindow && std::exchange(reloading_, false);
  const bool resendAgreed = !newWindow && std::exchange(resendAgreed_, false);
  const LoadOwner owner =
      whoseLoad(navigation, reloadAfterEnd, requestedURI_.value_or(""), approvedURI_.value_or(""));
  const NavigationType type = typeFor(navigation, owner);
  // 2: drops. Nothing dropped on a page is loaded by the engine, in any view (see PageDrops).
  if (dropRule(navigation, owner, drops_.dropped(uri)) == Verdict::Refuse) {
    base::log("WebView: what was dropped on the page is not loaded: " + base::logURL(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // 3: a form sent again waits for the person's word.
  if (formSentAgainRule(navigation, owner, resendAgreed) == Verdict::Hold) {
    askBeforeResending(std::make_shared<HeldDecision>(decision), uri, type, navigation.post,
                       owner == LoadOwner::Recovery);
    return TRUE;
  }
  // 4: a load of the view's own that the delegate has allowed already.
  if (allowedAlreadyRule(navigation, approvedURI_.value_or("")) == Verdict::Load) {
    approvedURI_.reset();
    forgetUncertain(uri);
    allowedPost_ = false;
    awaitingDecision_ = false;
    allowedMainFrameLoad();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // 5: frames. A move to a fragment of the page shown (location.hash) is the page's own: WebKit
  // holds the page until it is decided, so the page could not be asked about its frames.
  const bool pageFragment = !newWindow && isFragmentOf(uri, webkit_web_view_get_uri(view_));
  const FrameGuess guess = frameGuess(navigation, owner, pageFragment, hasCommittedDocument_);
  const bool uncertain = guess == FrameGuess::Frame;
  // 6: the allow-list, the delegate's load decision, once whose document it is is known. The
  // load the application asked for is its own, whatever page shows meanwhile; any other is the
  // page's (its document's, or one of its frames').
  auto held = std::make_shared<HeldDecision>(decision);
  const WebKitDocuments::Source source =
      owner == LoadOwner::Application ? documents_.application() : documents_.page();
  // A load the application asked for counts as the user's: the page did not start it.
  const bool userGesture = navigation.userGesture || owner != LoadOwner::Page;
  const bool post = navigation.post;
  auto decide = [this, held, uri, type, newWindow, userGesture, post, uncertain](bool mainFrame) {
    NavigationFacts facts;
    facts.userGesture = userGesture;
    facts.mainFrame = mainFrame;
    bool allow = askDelegate(uri, type, facts);
    if (newWindow) {
      // The page asked for a new window: this web view has only one page, so an allowed request
      // is shown here instead.
      held->decide(false);
      if (allow) {
        approvedURI_ = uri;
        webkit_web_view_load_uri(view_, uri.c_str());
      }
      return;
    }
    const bool timedOut = awaitingDecision_ && timedOutAwaitingDecision_;
    awaitingDecision_ = false;
    timedOutAwaitingDecision_ = false;
    if (timedOut && allow) {
      held->decide(false);
      requestedURI_.reset();
      reportFailure(net::makeURLError(net::kURLErrorTimedOut, timeoutURL_));
      return;
    }
    // Known before WebKit hears the decision: it may start the load at once.
    if (allow && uncertain) keepUncertain({uri, type, userGesture, post});
    // A load of this address that starts now is this one, whatever a frame did before.
    if (allow && facts.mainFrame) forgetUncertain(uri);
    held->decide(allow);
    if (allow && facts.mainFrame) {
      allowedMainFrameLoad();
      allowedPost_ = post;
    }
    if (!allow && facts.mainFrame) dialogs_.ownerStays();
    if (!allow && requestedURI_ == uri) {
      requestedURI_.reset();
      cancelTimeout();
      recovery_.loadEnded();
    }
  };
  calls_.deliver([this, uri, guess, source, decide] {
    // A navigation of what has gone since (its document ended, or for the application's load, the
    // page's process) is refused unasked: it is checked when its turn comes, and again after the
    // page has said whose it is, which lets WebKit's events run.
    if (!documents_.holds(source)) return;
    if (guess != FrameGuess::AskThePage) {
      decide(guess == FrameGuess::Page);
      return;
    }
    // Script moved the page or one of its frames; WebKit does not say which, the page does.
    std::optional<bool> framesOwn = framesNavigation(uri);
    if (!documents_.holds(source)) return;
    if (framesOwn || !isAboutAddress(uri)) {
      // A page that does not answer in time has it decided as a frame's: a frame hands nothing to
      // other applications, so that guess loses nothing the user asked for.
      decide(!framesOwn.value_or(true));
      return;
    }
    // A frame loads the documents a page writes into it (about:blank, about:srcdoc), which the
    // page itself may not show: no guess serves. The decision waits for the page's answer,
    // without the main loop waiting for it: a page that is busy cannot move anything meanwhile.
    // One that never answers has it decided as the page's.
    askAboutFramesLater(uri, [this, source, decide](std::optional<bool> framesOwn) {
      calls_.deliver([this, source, decide, framesOwn] {
        if (documents_.holds(source)) decide(!framesOwn.value_or(false));
      });
    });
  });
  return TRUE;
}

void PageNavigation::askBeforeResending(std::shared_ptr<HeldDecision> held, std::string uri,
                                        NavigationType type, bool post, bool afterEnd) {
  // One question at a time: a newer navigation that would send a form replaces the one asked
  // about, which is refused.
  dropResendQuestion();
  resending_ = held;
  const WebKitDocuments::Source source = documents_.page();
  std::weak_ptr<HeldDecision> weak = held;
  // The question is withdrawn, unanswered, before this object goes (see dropResendQuestion).
  recovery_.askToResendForm([this, weak, uri, type, post, source, afterEnd](bool send) {
    std::shared_ptr<HeldDecision> asked = weak.lock();
    if (!asked || asked != resending_) return;
    resending_.reset();
    if (!send) {
      // Refused (as `asked` goes): the page stays as it is, usable. After the process's end no
      // page is left to stay: the one shown before it comes back, by GET.
      dialogs_.ownerStays();
      if (afterEnd) {
        asked.reset();
        recovery_.loadEnded();
        loadEntryWithoutForm();
      }
      return;
    }
    calls_.deliver([this, asked, uri, type, post, source] {
      if (!documents_.holds(source)) return;
      // The user's own: they have just said to send it.
      NavigationFacts facts;
      facts.userGesture = true;
      const bool allow = askDelegate(uri, type, facts);
      asked->decide(allow);
      if (allow) {
        allowedMainFrameLoad();
        allowedPost_ = post;
      } else {
        dialogs_.ownerStays();
      }
    });
  });
}

void PageNavigation::loadEntryWithoutForm() {
  if (shownURI_.empty()) {
    base::log("WebView: no page to show instead of the form not sent again; the view stays empty");
    return;
  }
  // The page the person saw, allowed when it was shown: loaded again as the application's own.
  approvedURI_ = shownURI_;
  webkit_web_view_load_uri(view_, shownURI_.c_str());
}

void PageNavigation::dropResendQuestion() {
  recovery_.withdrawResendQuestion();
  resending_.reset();  // refuses the navigation it held
}

// ---- Load events.

void PageNavigation::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  try {
    static_cast<PageNavigation*>(data)->loadChanged(event);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a load event was lost: ") + e.what());
  }
}

void PageNavigation::loadChanged(WebKitLoadEvent event) {
  if (timedOut_.active) {
    // Only a load allowed after the time-out starts afresh; any other event is the stopped load's,
    // whose end has been reported, and its "finished" is the last of them. Nothing of the current
    // load (its time-out included) is touched meanwhile.
    if (event != WEBKIT_LOAD_STARTED || !timedOut_.nextLoadAllowed) {
      if (event == WEBKIT_LOAD_FINISHED) timedOut_ = {};
      return;
    }
    timedOut_ = {};
  }
  if (event == WEBKIT_LOAD_STARTED) {
    dialogs_.ownerStays();
    requestedURI_.reset();
    reloading_ = false;
    awaitingDecision_ = false;
    loadFailed_ = false;
    refusedPagesOwn_ = false;
    // Only the page's main frame starts loads, but WebKit names the address only at the load's
    // response: while an uncertain navigation may be the one that started, the delegate hears of
    // the start once it is known not to be, or has been decided as the page's (see
    // decideResponse).
    startHeld_ = !uncertainNavigations_.empty();
    if (!startHeld_)
      calls_.deliver([this] { DelegateCallQueue::call(delegate_.webViewDidStartLoad); });
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    releaseStart();
    hasCommittedDocument_ = true;
    // The time-out covers getting the document: the document's pictures, scripts and frames load
    // for as long as they take.
    cancelTimeout();
    // The page's document ends with the commit: the next one starts (see WebKitDocuments).
    const char* shown = webkit_web_view_get_uri(view_);
    documents_.pageCommitted(shown);
    shownURI_ = shown != nullptr ? shown : "";
    // The frames of the page before it have gone with it.
    uncertainNavigations_.clear();
    // The page that opened them has gone (the owner loaded another while one was open).
    dialogs_.close();
    // So has the page a question to send a form again was about.
    dropResendQuestion();
    recovery_.committed(std::exchange(allowedPost_, false));
  } else if (event == WEBKIT_LOAD_FINISHED) {
    cancelTimeout();
    // WebKit ends a failed load with "finished" too; the delegate hears only the failure.
    if (loadFailed_) return;
    documents_.settle();
    calls_.deliver([this] { DelegateCallQueue::call(delegate_.webViewDidFinishLoad); });
  }
}

gboolean PageNavigation::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI,
                                      GError* error, gpointer data) noexcept {
  try {
    static_cast<PageNavigation*>(data)->loadFailed(failingURI, error);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a load failure was lost: ") + e.what());
  }
  // No error page of WebKit's own: the delegate decides what the user sees.
  return TRUE;
}

void PageNavigation::loadFailed(const char* failingURI, const GError* error) {
  if (timedOut_.active) {
    // The stopped load's end (its cancellation, or whatever else ended it meanwhile): the time-out
    // has been reported for it. A load allowed since has not started yet, so this cannot be its
    // failure. WebKit's "finished" still follows and ends the state.
    return;
  }
  if (std::exchange(refusedPagesOwn_, false) || (startHeld_ && takeUncertain(failingURI))) {
    // The page's own navigation, refused as the page's (or ended before its response, and decided
    // as the page's now): its end is no failure of a load of the page's.
    loadFailed_ = true;
    startHeld_ = false;
    if (std::optional<UncertainNavigation> own = std::exchange(pagesOwn_, std::nullopt)) {
      decidePagesOwn(*own, nullptr, documents_.page());
    }
    return;
  }
  releaseStart();
  cancelTimeout();
  std::string uri = failingURI ? failingURI : "";
  reportFailure(error ? errorFromGError(view_, error, uri)
                      : net::makeURLError(net::kURLErrorUnknown, uri));
}

void PageNavigation::reportFailure(const base::Error& error) {
  loadFailed_ = true;
  recovery_.loadFailed(error);
  documents_.settle();
  calls_.deliver([this, error] { DelegateCallQueue::call(delegate_.didFailLoadWithError, error); });
}

void PageNavigation::allowedMainFrameLoad() {
  // Once a load stopped at its time-out has been reported, the next start is this load's.
  if (timedOut_.active) timedOut_.nextLoadAllowed = true;
}

void PageNavigation::cancelTimeout() {
  if (timeoutSource_ != 0) g_source_remove(timeoutSource_);
  timeoutSource_ = 0;
  awaitingDecision_ = false;
  timedOutAwaitingDecision_ = false;
}

gboolean PageNavigation::onTimeout(gpointer data) noexcept {
  auto* navigation = static_cast<PageNavigation*>(data);
  navigation->timeoutSource_ = 0;
  if (navigation->awaitingDecision_) {
    navigation->timedOutAwaitingDecision_ = true;
    return G_SOURCE_REMOVE;
  }
  try {
    // What WebKit says of the stopped load from now on is not reported: the time-out is.
    navigation->timedOut_ = {true, false};
    navigation->loadFailed_ = true;
    webkit_web_view_stop_loading(navigation->view_);
    navigation->reportFailure(net::makeURLError(net::kURLErrorTimedOut, navigation->timeoutURL_));
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a load time-out was lost: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// ---- What the view is asked for.

void PageNavigation::leavePage() {
  // The page's process waits for the answer to a dialog, and would start the owner's load only
  // once the user had answered.
  scripts_.sendAll();
  dialogs_.ownerLeaves();
  // The owner's own navigation replaces one the user was being asked about.
  dropResendQuestion();
}

void PageNavigation::load(const net::URLRequest& request) {
  leavePage();
  cancelTimeout();
  reloading_ = false;
  const std::string& uri = request.url().absoluteString();
  GObjectPtr<WebKitURIRequest> webRequest(webkit_uri_request_new(uri.c_str()));
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webRequest.get())) {
    for (const auto& [name, value] : request.allHTTPHeaderFields().entries()) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
  }
  double seconds =
      request.timeoutInterval() > 0 ? request.timeoutInterval() : net::kDefaultTimeoutInterval;
  timeoutURL_ = uri;
  timeoutSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
                                      &PageNavigation::onTimeout, this, nullptr);
  awaitingDecision_ = true;
  webkit_web_view_load_request(view_, webRequest.get());
  const char* requested = webkit_web_view_get_uri(view_);
  requestedURI_ = requested != nullptr ? std::string(requested) : uri;
}

void PageNavigation::loadHTML(std::string_view html, const net::URL& baseURL) {
  leavePage();
  cancelTimeout();
  reloading_ = false;
  requestedURI_.reset();
  std::string text(html);
  const std::string& base = baseURL.absoluteString();
  webkit_web_view_load_html(view_, text.c_str(), base.empty() ? nullptr : base.c_str());
}

void PageNavigation::goBack() {
  recovery_.historyMoveAsked();
  leavePage();
  if (webkit_web_view_can_go_back(view_)) {
    webkit_web_view_go_back(view_);
  } else {
    dialogs_.ownerStays();  // the page stays
  }
}

void PageNavigation::goForward() {
  recovery_.historyMoveAsked();
  leavePage();
  if (webkit_web_view_can_go_forward(view_)) {
    webkit_web_view_go_forward(view_);
  } else {
    dialogs_.ownerStays();  // the page stays
  }
}

void PageNavigation::reload() {
  // After the process's end, the page it took away, as the end would have loaded it.
  if (recovery_.reloadAsked()) return;
  leavePage();
  webkit_web_view_reload(view_);
}

void PageNavigation::stopLoading() {
  dialogs_.ownerStays();
  cancelTimeout();
  webkit_web_view_stop_loading(view_);
}

void PageNavigation::reloadCurrentEntry(bool resendAgreed) {
  scripts_.sendAll();
  reloading_ = true;
  resendAgreed_ = resendAgreed;
  // After a reload since the end that showed nothing (it failed, or was refused), the page's new
  // process has no document, and WebKit's reload would reload that empty one: the current history
  // entry is loaded instead, as WebKit's first reload after an end does.
  WebKitBackForwardListItem* entry =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  if (std::exchange(reloadedSinceEnd_, true) && entry != nullptr) {
    webkit_web_view_go_to_back_forward_list_item(view_, entry);
  } else {
    webkit_web_view_reload(view_);
  }
}

bool PageNavigation::processEnded() {
  // A form the page was sending (its navigation allowed, neither committed nor failed) may have
  // reached the server; its answer is lost with the process.
  const bool formInFlight = allowedPost_ && !loadFailed_;
  // The load in progress, if any, ended with the process; WebKit reports nothing more of it.
  cancelTimeout();
  timedOut_ = {};
  approvedURI_.reset();
  requestedURI_.reset();
  loadFailed_ = false;
  reloading_ = false;
  resendAgreed_ = false;
  allowedPost_ = false;
  uncertainNavigations_.clear();
  pagesOwn_.reset();
  refusedPagesOwn_ = false;
  startHeld_ = false;
  reloadedSinceEnd_ = false;
  dialogs_.ownerStays();
  dropResendQuestion();
  return formInFlight;
}

}  // namespace portico::platform
