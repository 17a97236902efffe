// Authentication: the pre-emptive header, the challenge sequence for servers and proxies, the
// credential searches, the session stores, and asking the delegate.

#include <algorithm>

#include "base/Text.h"
#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/storage/URLCredentialStorage.h"

namespace portico::http {

using base::DictionaryRef;
using platform::net::HTTPAuthentication;
using platform::net::URL;

namespace {

// Answers authentication demands from servers and proxies, and adds credentials ahead of a demand
// where it can. Before sending, applyAuthorizationHeader works on the outgoing request; after a
// challenge, applyCredentialsAndResume reads the response head, tries the session store, the
// request's own credentials and the permanent storage, then the delegate or a dialog, and restarts
// or fails the request. While a person is being asked, the request stays pending until
// retryUsingSuppliedCredentials or cancelAuthentication posts back to the request loop.
// Credentials that applyCredentialsFor manages to apply feed the session stores in the context,
// where later lookups find them under sessionCredentialLock.
constexpr const char* kBasic = platform::net::kCFHTTPAuthenticationSchemeBasic;
constexpr const char* kNTLM = platform::net::kCFHTTPAuthenticationSchemeNTLM;

DictionaryRef makeCredentials(const std::string& user, const std::string& password) {
  return base::Dictionary::make(
      {{platform::net::kCFHTTPAuthenticationUsername, base::Value(user)},
       {platform::net::kCFHTTPAuthenticationPassword, base::Value(password)}});
}

// Gives an empty string for a null dictionary, a missing key or a value that is not a string, so
// callers can't tell these cases from a stored empty string.
std::string stringIn(const DictionaryRef& d, const char* key) {
  const base::Value* v = d ? d->find(key) : nullptr;
  return v && v->asString() ? std::string(*v->asString()) : std::string();
}

}  // namespace

// --- The session stores. ---

WireSessionCredentialsRef WireHTTPRequest::findSessionAuthenticationCredentials() {
  // An entry for the very same URL wins at once; otherwise the first acceptable entry with the
  // same host, port and scheme is kept as a fallback. With entries for /b and then /a on one
  // server, a request for /a first notes /b as candidate and then returns the /a entry.
  std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
  if (!url_) return nullptr;
  WireSessionCredentialsRef candidate;
  for (const auto& e : context_->sessionCredentialsStore) {
    if (!e->url) continue;
    bool exact = *e->url == *url_;
    if (!exact && (candidate || !isSameHostPortScheme(*e->url, *url_))) continue;
    // Realms are compared only when both are known. Before a challenge the request may have no
    // realm yet, and the entry must still be usable then.
    if (auth_.authenticationRealm && e->authenticationRealm &&
        *auth_.authenticationRealm != *e->authenticationRealm) {
      continue;
    }
    // A request with its own complete user name and password takes only an entry holding that same
    // pair, so it never goes out under another user's session.
    if (auth_.username && auth_.password &&
        (stringIn(e->credentials, platform::net::kCFHTTPAuthenticationUsername) !=
             *auth_.username ||
         stringIn(e->credentials, platform::net::kCFHTTPAuthenticationPassword) !=
             *auth_.password)) {
      continue;
    }
    if (exact) return e;
    candidate = e;
  }
  return candidate;
}

WireSessionCredentialsRef WireHTTPRequest::findSessionProxyAuthenticationCredentials() {
  std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
  for (const auto& e : context_->sessionProxyCredentialsStore) {
    // Without a proxy host nothing matches, and the result is null. The realm plays no part here:
    // host and port alone identify a proxy entry.
    if (proxy_.proxyHost && e->host == *proxy_.proxyHost && e->port == proxy_.proxyPort) return e;
  }
  return nullptr;
}

// --- The permanent credential storage. ---

platform::URLProtectionSpace wireServerSpace(const std::string& host, int32_t port,
                                             const std::string& protocol,
                                             const std::optional<std::string>& realm) {
  // Lower-casing the protocol makes "HTTPS" and "https" name the same space. Saving and looking up
  // both build their key here, so a change to the fields must serve both or stored credentials are
  // no longer found.
  return {host, port, base::text::toLower(protocol), realm, false};
}
platform::URLProtectionSpace wireProxySpace(const std::string& host, int32_t port,
                                            const std::optional<std::string>& realm) {
  return {host, port, "", realm, true};
}

std::optional<platform::URLCredential> WireHTTPRequest::savedCredentials(bool proxy) const {
  const auto& s = context_->services().credentialStorage;
  if (!s) return std::nullopt;
  if (proxy) {
    // Without a proxy host there is no space to look in, so this counts as nothing saved.
    if (!proxy_.proxyHost) return std::nullopt;
    return s->defaultCredential(
        wireProxySpace(*proxy_.proxyHost, proxy_.proxyPort, auth_.proxyAuthenticationRealm));
  }
  if (!url_) return std::nullopt;
  return s->defaultCredential(wireServerSpace(url_->host(), url_->port().value_or(0),
                                              url_->scheme(), auth_.authenticationRealm));
}

void WireHTTPRequest::saveCredentialsToKeychain(bool proxy, const DictionaryRef& credentials) {
  const auto& s = context_->services().credentialStorage;
  // Having no storage or no credentials is not an error; the call then does nothing.
  if (!s || !credentials) return;
  platform::URLCredential c{stringIn(credentials, platform::net::kCFHTTPAuthenticationUsername),
                            stringIn(credentials, platform::net::kCFHTTPAuthenticationPassword)};
  platform::URLProtectionSpace space =
      proxy ? wireProxySpace(proxy_.proxyHost.value_or(""), proxy_.proxyPort,
                             auth_.proxyAuthenticationRealm)
            : wireServerSpace(url_ ? url_->host() : "", url_ ? url_->port().value_or(0) : 0,
                              url_ ? url_->scheme() : "", auth_.authenticationRealm);
  // Failing to keep the credential does not fail the request it just worked for.
  (void)s->setDefaultCredential(c, space);
}

// --- Credentials before any challenge. ---

bool isSameOrigin(const URL& a, const URL& b) {
  // Scheme and host are compared without regard to case, and the port through effectivePort. This
  // test decides whether the request's own credentials may be sent after a redirect.
  return base::text::equalsIgnoringCase(a.scheme(), b.scheme()) &&
         base::text::equalsIgnoringCase(a.host(), b.host()) &&
         a.effectivePort() == b.effectivePort();
}

bool isSameHostPortScheme(const URL& a, const URL& b) {
  // Stricter than isSameOrigin: case counts, and a URL without a port equals only another one
  // without a port. It picks fallback entries in the session store, where a mismatch just means
  // that the entry is not reused.
  return a.host() == b.host() && a.port() == b.port() && a.scheme() == b.scheme();
}

bool WireHTTPRequest::isAtOriginalOrigin() const {
  // With either URL unset there is no redirect to compare against, so the request counts as still
  // at home.
  if (!originalURL_ || !url_) return true;
  return isSameOrigin(*originalURL_, *url_);
}

void WireHTTPRequest::addBasicAuthenticationHeaderWithUsername(const std::string& username,
                                                               const std::string& password) {
  // Basic authentication joins both parts with a colon before the base64 step: "ann" and "pw"
  // become "ann:pw", sent as "Basic YW5uOnB3".
  std::string plain = username + ":" + password;
  addRequestHeader("Authorization",
                   "Basic " + base64forData(base::Bytes(plain.begin(), plain.end())));
  auth_.authenticationScheme = kBasic;
}

void WireHTTPRequest::applyAuthorizationHeader() {
  // Cleared on each call, so that a mark left by an earlier attempt can't make
  // noteAcceptedBasicCredentials store credentials this attempt did not send.
  auth_.sentPreemptiveBasic = false;
  if (!auth_.shouldPresentCredentialsBeforeChallenge) return;
  // An Authorization header that is already among the request's headers is left alone, and no
  // server credentials are looked up.
  if (!requestHeaders_ || !requestHeaders_->contains("Authorization")) {
    // The request's own credentials go only to the origin it was made for, never to the target
    // of a redirect to another scheme, host or port.
    if (auth_.username && auth_.password && auth_.authenticationScheme == std::string(kBasic) &&
        isAtOriginalOrigin()) {
      addBasicAuthenticationHeaderWithUsername(*auth_.username, *auth_.password);
      auth_.sentPreemptiveBasic = true;
    } else if (auth_.useSessionPersistence) {
      if (WireSessionCredentialsRef entry = findSessionAuthenticationCredentials()) {
        // Entries stored by noteAcceptedBasicCredentials have no authentication object, because no
        // challenge was ever seen. Their header has to be built from the user name and password.
        if (!entry->authentication) {
          addBasicAuthenticationHeaderWithUsername(
              stringIn(entry->credentials, platform::net::kCFHTTPAuthenticationUsername),
              stringIn(entry->credentials, platform::net::kCFHTTPAuthenticationPassword));
        } else if (entry->authentication->applyCredentials(request_, *entry->credentials)) {
          auth_.authenticationScheme = entry->authenticationScheme;
        } else {
          // Credentials that the stored object can't apply are taken out of the store, so that
          // following requests don't try them again.
          context_->removeSessionCredentials(false, entry->credentials);
        }
      }
    }
  }
  // This stands outside the Authorization test because proxy credentials are separate: a request
  // with its own Authorization header can still need them.
  if (auth_.useSessionPersistence) {
    if (WireSessionCredentialsRef entry = findSessionProxyAuthenticationCredentials()) {
      if (!entry->authentication->applyCredentials(request_, *entry->credentials)) {
        context_->removeSessionCredentials(true, entry->credentials);
      }
    }
  }
}

void WireHTTPRequest::noteAcceptedBasicCredentials() {
  // Credentials sent pre-emptively and accepted are remembered for the session, but only for a
  // response to the request that carried them.
  if (auth_.authenticationNeeded != 0 || auth_.requestAuthentication ||
      !auth_.sentPreemptiveBasic || auth_.authenticationScheme != std::string(kBasic) ||
      !auth_.username || !auth_.password || !auth_.useSessionPersistence || !url_) {
    return;
  }
  // The authentication object and the realm of this entry stay unset. The first makes
  // applyAuthorizationHeader build the header itself, the second lets the entry pass the realm
  // check in findSessionAuthenticationCredentials.
  auto entry = std::make_shared<WireSessionCredentials>();
  entry->credentials = makeCredentials(*auth_.username, *auth_.password);
  entry->url = *url_;
  entry->authenticationScheme = kBasic;
  context_->storeSessionCredentials(false, std::move(entry));
}

// --- The challenge sequence. ---

void WireHTTPRequest::attemptToApplyCredentialsAndResume() {
  if (error_ || isCancelled()) return;
  // The value 2 sends the challenge down the proxy path; any other value is handled as a server
  // challenge.
  if (auth_.authenticationNeeded == 2) {
    attemptToApplyProxyCredentialsAndResume();
    return;
  }
  applyCredentialsAndResume(false);
}

void WireHTTPRequest::attemptToApplyProxyCredentialsAndResume() {
  if (error_ || isCancelled()) return;
  applyCredentialsAndResume(true);
}

void WireHTTPRequest::applyCredentialsAndResume(bool proxy) {
  // Holds the request until this method returns, since failing or restarting it may release the
  // last other reference.
  auto keep = self();
  // These references let one body serve both kinds of challenge. Assigning through them changes
  // auth_ itself, so resetting `auth` or `applied` below clears the request's own state.
  std::shared_ptr<HTTPAuthentication>& auth =
      proxy ? auth_.proxyAuthentication : auth_.requestAuthentication;
  std::optional<std::string>& scheme =
      proxy ? auth_.proxyAuthenticationScheme : auth_.authenticationScheme;
  std::optional<std::string>& realm =
      proxy ? auth_.proxyAuthenticationRealm : auth_.authenticationRealm;
  DictionaryRef& applied = proxy ? auth_.proxyCredentials : auth_.requestCredentials;
  const std::string applyFailure = proxy ? "Failed to apply proxy credentials to request"
                                         : "Failed to apply credentials to request";
  // True only if an entry was found and also applied to the request. A found entry raises the
  // retry count through applyCredentialsFor, even when it can't be applied.
  auto tryTheSessionStore = [&] {
    if (!auth_.useSessionPersistence) return false;
    WireSessionCredentialsRef entry = proxy ? findSessionProxyAuthenticationCredentials()
                                            : findSessionAuthenticationCredentials();
    return entry && applyCredentialsFor(proxy, entry->credentials);
  };

  // The challenge of this response: a new object, or the next step of the current exchange.
  const platform::net::HTTPResponseHead* head = readStream_ ? readStream_->responseHead() : nullptr;
  if (!auth) {
    if (head) auth = HTTPAuthentication::createFromResponse(*head);
    if (auth) scheme = auth->method();
  } else if (head && auth_.authenticationResponseSeen != auth_.attemptNumber) {
    // One response may advance the exchange only once. If the delegate answers the challenge of
    // attempt 1, this method runs again with attemptNumber still 1; authenticationResponseSeen is
    // then 1 too, and the update is skipped.
    auth->updateFromResponse(*head);
  }
  auth_.authenticationResponseSeen = auth_.attemptNumber;
  // Either there was no response head or no authentication object could be made from it. Without
  // one no credentials can be applied, so the request ends here.
  if (!auth) {
    cancelLoad();
    failWithError(wireError(kInternalErrorWhileApplyingCredentialsType,
                            "Failed to get authentication object from response headers"));
    return;
  }
  // Cleared on each pass so that no realm of an earlier challenge survives. For a scheme that
  // needs an account domain it stays unset.
  realm.reset();
  if (!auth->requiresAccountDomain()) realm = auth->realm();

  if (!auth->isValid()) {
    // The error is copied before the object is released, because it is still needed below. With
    // `auth` empty, the next pass creates a new object instead of updating the rejected one.
    base::Error reason = *auth->error();
    auth.reset();
    if (reason.domain() == platform::net::kCFStreamErrorDomainHTTP &&
        (reason.code() == platform::net::kCFStreamErrorHTTPAuthenticationBadUserName ||
         reason.code() == platform::net::kCFStreamErrorHTTPAuthenticationBadPassword)) {
      std::unique_lock<std::recursive_mutex> lock(context_->delegateAuthenticationLock);
      // The credentials the server or proxy has just refused leave both the session store and the
      // request, so that neither offers them again.
      context_->removeSessionCredentials(proxy, applied);
      applied.reset();
      // Waiting for the lock can take a while, and the request may have failed or been cancelled
      // in the meantime.
      if (error_ || isCancelled()) return;
      if (tryTheSessionStore()) {
        lock.unlock();
        startRequest();
        return;
      }
      // Nobody waits for a time-out while the user types.
      lastActivityTime_.reset();
      // True from either call means that somebody has been asked. The request is then left neither
      // failed nor restarted, and the answer resumes it.
      if (willAskDelegateForCredentials(proxy) || showAuthenticationDialog(proxy)) return;
    }
    // Reached for any reason other than a bad user name or password, and also when there is nobody
    // to ask.
    cancelLoad();
    failWithError(authenticationError());
    return;
  }

  cancelLoad();
  // An NTLM handshake is bound to its connection: the next leg goes out on this one.
  if (auth->method() == kNTLM) auth_.keepConnectionForAuthentication = true;
  // No credentials have been applied for this challenge yet. The sources are tried from cheapest
  // to most intrusive: session store, the request and saved credentials, delegate, dialog.
  if (!applied) {
    if (!auth->requiresUserNameAndPassword()) {
      // No supported scheme works without credentials; nothing may be left hanging.
      failWithError(authenticationError());
      return;
    }
    std::unique_lock<std::recursive_mutex> lock(context_->delegateAuthenticationLock);
    if (error_ || isCancelled()) return;
    // Searching under the lock lets a request that waited here pick up what another one stored
    // meanwhile, rather than ask again. The lock is released before the restart so that others
    // need not wait for it.
    if (tryTheSessionStore()) {
      lock.unlock();
      startRequest();
      return;
    }
    DictionaryRef found = proxy ? findProxyCredentials() : findCredentials();
    if (found) {
      bool ok = applyCredentialsFor(proxy, found);
      lock.unlock();
      if (ok) {
        startRequest();
      } else {
        failWithError(wireError(kInternalErrorWhileApplyingCredentialsType, applyFailure));
      }
      return;
    }
    if (willAskDelegateForCredentials(proxy) || showAuthenticationDialog(proxy)) return;
    lock.unlock();
    failWithError(authenticationError());
    return;
  }
  // Credentials are already applied, so this is a further step of the exchange. For NTLM the first
  // application raises the count to 1 and the next leg to 2; a further challenge finds 2 and
  // stops, which keeps a refused login from looping.
  int32_t count = proxy ? auth_.proxyAuthenticationRetryCount : auth_.authenticationRetryCount;
  bool ntlm = auth->method() == kNTLM;
  if ((ntlm && count >= 2) || !applyCredentialsFor(proxy, applied)) {
    // `count` was read before applyCredentialsFor could raise it, so 2 means the handshake was
    // used up: an authentication failure. A leg that could not be applied at count 1 is reported
    // as an internal error instead.
    if (ntlm && count == 2) {
      failWithError(authenticationError());
    } else {
      failWithError(wireError(kInternalErrorWhileApplyingCredentialsType, applyFailure));
    }
    return;
  }
  startRequest();
}

bool WireHTTPRequest::applyCredentials(const DictionaryRef& credentials) {
  return applyCredentialsFor(false, credentials);
}

bool WireHTTPRequest::applyProxyCredentials(const DictionaryRef& credentials) {
  return applyCredentialsFor(true, credentials);
}

bool WireHTTPRequest::applyCredentialsFor(bool proxy, const DictionaryRef& credentials) {
  // Counted before any check, so failed tries count as well. The NTLM limit in
  // applyCredentialsAndResume depends on this.
  ++(proxy ? auth_.proxyAuthenticationRetryCount : auth_.authenticationRetryCount);
  const std::shared_ptr<HTTPAuthentication>& auth =
      proxy ? auth_.proxyAuthentication : auth_.requestAuthentication;
  // Needs credentials, a challenge object and a built request; without any one of them nothing is
  // changed but the count.
  if (!credentials || !auth || !haveRequest_) return false;
  if (!auth->applyCredentials(request_, *credentials)) {
    context_->removeSessionCredentials(proxy, credentials);
    return false;
  }
  if (auth_.useKeychainPersistence) saveCredentialsToKeychain(proxy, credentials);
  auto entry = std::make_shared<WireSessionCredentials>();
  // The entry shares the authentication object with this request. That is what lets
  // applyAuthorizationHeader answer for a later request without waiting for a challenge.
  entry->authentication = auth;
  entry->credentials = credentials;
  if (proxy) {
    entry->host = proxy_.proxyHost.value_or("");
    entry->port = proxy_.proxyPort;
    entry->authenticationScheme = auth_.proxyAuthenticationScheme.value_or("");
  } else {
    entry->url = url_;
    entry->authenticationScheme = auth_.authenticationScheme.value_or("");
    // Kept so that findSessionAuthenticationCredentials can tell apart areas of one server that
    // want different credentials.
    entry->authenticationRealm = auth_.authenticationRealm;
  }
  // Without session persistence the entry is simply dropped. The credentials still stay on this
  // request, where the next step of the exchange finds them.
  if (auth_.useSessionPersistence) context_->storeSessionCredentials(proxy, std::move(entry));
  (proxy ? auth_.proxyCredentials : auth_.requestCredentials) = credentials;
  return true;
}

// --- The credential searches. ---

namespace {

// Fills the account domain of an NTLM credentials dictionary: the given domain, else the part
// before the one backslash of "DOMAIN\user" (the user name then loses it), else `fallback`.
void putDomain(base::Dictionary& c, std::string& user, const std::optional<std::string>& domain,
               const std::optional<std::string>& fallback) {
  std::string d;
  if (domain && !domain->empty()) {
    // A domain given explicitly wins, and the user name is then left as it is, even if it contains
    // a backslash.
    d = *domain;
  } else {
    // "CORP\ann" gives the domain "CORP" and the user "ann". "a\b\c" has two backslashes, so it is
    // not split and the fallback applies.
    size_t slash = user.find('\\');
    if (slash != std::string::npos && user.find('\\', slash + 1) == std::string::npos) {
      d = user.substr(0, slash);
      user = user.substr(slash + 1);
    } else {
      d = fallback.value_or("");
    }
  }
  // Set in every case, possibly to an empty string, so the key is present whenever a domain is
  // required.
  c.set(platform::net::kCFHTTPAuthenticationAccountDomain, base::Value(d));
}

}  // namespace

DictionaryRef WireHTTPRequest::findCredentials() {
  std::optional<std::string> user, password;
  auto take = [&](const std::optional<std::string>& u, const std::optional<std::string>& p) {
    // Takes user name and password as a pair, and only while the pair is incomplete. If one source
    // gives just a user name, the next replaces both, so parts of two sources never mix.
    if (!user || !password) {
      user = u;
      password = p;
    }
  };
  // Credentials written in the URL come first and need no origin check, as they belong to the
  // current URL itself. The user name must not be empty, but an empty password is accepted if one
  // is present.
  if (url_ && !url_->user().empty() && url_->hasPassword()) {
    take(url_->user(), url_->password());
  }
  // The user name and password set on the request are for the origin it was made for, not for
  // the target of a redirect to another scheme, host or port.
  const bool ownOrigin = isAtOriginalOrigin();
  // The main request is held weakly and may be gone; its credentials are then skipped. If it
  // exists, they take precedence over this request's own.
  if (auto main = mainRequest_.lock(); main && ownOrigin && (!user || !password)) {
    take(main->auth_.username, main->auth_.password);
  }
  if (ownOrigin && (!user || !password)) take(auth_.username, auth_.password);
  if ((!user || !password) && auth_.useKeychainPersistence && url_) {
    if (auto saved = savedCredentials(false)) take(saved->user, saved->password);
  }
  // Null tells applyCredentialsAndResume to go on to the delegate. Only presence is tested, so an
  // empty password still counts as one.
  if (!user || !password) return nullptr;
  DictionaryRef c = makeCredentials(*user, *password);
  if (auth_.requestAuthentication && auth_.requestAuthentication->requiresAccountDomain()) {
    // putDomain may cut the domain off the name, so it works on a copy and the result is written
    // back to the dictionary.
    std::string u = *user;
    putDomain(*c, u, auth_.domain, std::nullopt);
    c->set(platform::net::kCFHTTPAuthenticationUsername, base::Value(u));
  }
  return c;
}

DictionaryRef WireHTTPRequest::findProxyCredentials() {
  std::optional<std::string> user, password;
  if (auto main = mainRequest_.lock()) {
    user = main->auth_.proxyUsername;
    password = main->auth_.proxyPassword;
  }
  // Both values are replaced together, so an incomplete pair from the main request is discarded
  // rather than completed from here.
  if (!user || !password) {
    user = auth_.proxyUsername;
    password = auth_.proxyPassword;
  }
  // Only for NTLM do the server's user name and password stand in for missing proxy ones.
  if ((!user || !password) && auth_.proxyAuthenticationScheme == std::string(kNTLM)) {
    user = auth_.username;
    password = auth_.password;
  }
  if (!user || !password) {
    if (auto saved = savedCredentials(true)) {
      user = saved->user;
      password = saved->password;
    }
  }
  if (!user || !password) return nullptr;
  DictionaryRef c = makeCredentials(*user, *password);
  if (auth_.proxyAuthentication && auth_.proxyAuthentication->requiresAccountDomain()) {
    std::string u = *user;
    // The server domain is the last resort: it is used only when there is no proxy domain and the
    // user name doesn't carry exactly one.
    putDomain(*c, u, auth_.proxyDomain, auth_.domain);
    c->set(platform::net::kCFHTTPAuthenticationUsername, base::Value(u));
  }
  return c;
}

// --- Asking the delegate, answers. ---

bool WireHTTPRequest::willAskDelegateForCredentials(bool proxy) {
  // A synchronous request is never left pending for an answer, so it goes on to fail with an
  // authentication error.
  if (isSynchronous_) return false;
  auto member = proxy ? &WireHTTPRequestDelegate::proxyAuthenticationNeededForRequest
                      : &WireHTTPRequestDelegate::authenticationNeededForRequest;
  auto blockOf = [proxy](const Blocks& b) -> const Block& {
    return proxy ? b.proxyAuthenticationNeeded : b.authenticationNeeded;
  };
  auto pick = [this, member]() -> WireHTTPRequestDelegate* {
    Observers o = observers();
    // The queue is considered only when there is no delegate. A delegate without this handler does
    // not pass the question on to the queue.
    WireHTTPRequestDelegate* target = o.delegate ? o.delegate.get() : o.queue.get();
    return target && target->*member ? target : nullptr;
  };
  {
    Observers o = observers();
    // Checked before anything is scheduled, so that the caller can fall back to the dialog when
    // neither a handler nor a block is set.
    if (!pick() && !(o.blocks && blockOf(*o.blocks))) return false;
  }
  // The target is picked again on the main loop, because the observers may have changed since the
  // check. The captured reference keeps the request alive until then.
  WireMainThreadBatch::run(mainLoop(), [keep = self(), pick, member, blockOf] {
    Observers o = keep->observers();  // holds the delegate while it is called
    if (WireHTTPRequestDelegate* target = pick()) {
      (target->*member)(*keep);
    } else if (o.blocks && blockOf(*o.blocks)) {
      blockOf (*o.blocks)();
    }
  });
  // Says only that the question was put, not that it was answered.
  return true;
}

bool WireHTTPRequest::showAuthenticationDialog(bool proxy) {
  if (isSynchronous_) return false;
  if (!(proxy ? auth_.shouldPresentProxyAuthenticationDialog
              : auth_.shouldPresentAuthenticationDialog)) {
    return false;
  }
  auto presenter = context_->authenticationDialogPresenter();
  // With no presenter installed there is nobody to ask, and the caller fails the request.
  if (!presenter) return false;
  WireMainThreadBatch::run(mainLoop(), [keep = self(), presenter] { presenter(keep); });
  return true;
}

void WireHTTPRequest::retryUsingSuppliedCredentials() {
  auto request = self();
  // Posted so that the challenge sequence continues on the request loop, whichever thread gives
  // the answer. If no request has been built yet, there is no exchange to resume and main() starts
  // from the beginning.
  requestLoop().post([request] {
    if (!request->haveRequest_) {
      request->main();
    } else {
      request->attemptToApplyCredentialsAndResume();
    }
  });
}

void WireHTTPRequest::cancelAuthentication() {
  auto request = self();
  requestLoop().post([request] { request->failAuthentication(); });
}

void WireHTTPRequest::failAuthentication() {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  // A request that has already finished with an error is not failed a second time, so a late
  // cancel has no effect.
  if (complete_ && error_) return;
  cancelLoad();
  failWithError(authenticationError());
}

// --- Readers. ---

std::optional<std::string> WireHTTPRequest::authenticationRealm() const {
  // The value is copied under the lock, so a caller on another thread keeps its own string
  // whatever happens to the request afterwards.
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return auth_.authenticationRealm;
}
std::optional<std::string> WireHTTPRequest::proxyAuthenticationRealm() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return auth_.proxyAuthenticationRealm;
}
std::optional<std::string> WireHTTPRequest::proxyAuthenticationScheme() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return auth_.proxyAuthenticationScheme;
}
DictionaryRef WireHTTPRequest::requestCredentials() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return auth_.requestCredentials;
}
DictionaryRef WireHTTPRequest::proxyCredentials() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return auth_.proxyCredentials;
}

}  // namespace portico::http
