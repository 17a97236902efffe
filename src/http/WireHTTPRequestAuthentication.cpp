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

constexpr const char* kBasic = platform::net::kCFHTTPAuthenticationSchemeBasic;
constexpr const char* kNTLM = platform::net::kCFHTTPAuthenticationSchemeNTLM;

DictionaryRef makeCredentials(const std::string& user, const std::string& password) {
  return base::Dictionary::make(
      {{platform::net::kCFHTTPAuthenticationUsername, base::Value(user)},
       {platform::net::kCFHTTPAuthenticationPassword, base::Value(password)}});
}

std::string stringIn(const DictionaryRef& d, const char* key) {
  const base::Value* v = d ? d->find(key) : nullptr;
  return v && v->asString() ? std::string(*v->asString()) : std::string();
}

// Same host text, same written port (an explicit port never equals an absent one), same scheme.
bool sameHostPortScheme(const URL& a, const URL& b) {
  return a.host() == b.host() && a.port() == b.port() && a.scheme() == b.scheme();
}

void storeIn(std::vector<WireSessionCredentialsRef>& store, WireSessionCredentialsRef entry) {
  std::erase_if(store, [&](const WireSessionCredentialsRef& e) {
    if (e->credentials == entry->credentials) return true;
    // Every accepted pre-emptive Basic header notes its credentials anew: one such note per
    // place (host, port, scheme and realm) replaces the one before, so the store stays bounded.
    return !entry->authentication && !e->authentication && e->url && entry->url &&
           sameHostPortScheme(*e->url, *entry->url) &&
           e->authenticationRealm == entry->authenticationRealm;
  });
  store.push_back(std::move(entry));
}

void removeFrom(std::vector<WireSessionCredentialsRef>& store, const DictionaryRef& credentials) {
  if (!credentials) return;
  auto it = std::find_if(store.begin(), store.end(), [&](const WireSessionCredentialsRef& e) {
    return e->credentials == credentials;
  });
  if (it != store.end()) store.erase(it);
}

}  // namespace

// --- The session stores (class services on the installed context). ---

std::vector<WireSessionCredentialsRef> WireHTTPRequest::sessionCredentialsStore() {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  return context->sessionCredentialsStore;
}

std::vector<WireSessionCredentialsRef> WireHTTPRequest::sessionProxyCredentialsStore() {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  return context->sessionProxyCredentialsStore;
}

void WireHTTPRequest::storeAuthenticationCredentialsInSessionStore(WireSessionCredentialsRef e) {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  storeIn(context->sessionCredentialsStore, std::move(e));
}

void WireHTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(
    WireSessionCredentialsRef e) {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  storeIn(context->sessionProxyCredentialsStore, std::move(e));
}

void WireHTTPRequest::removeAuthenticationCredentialsFromSessionStore(const DictionaryRef& c) {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  removeFrom(context->sessionCredentialsStore, c);
}

void WireHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(const DictionaryRef& c) {
  auto context = WireHTTPContext::installed();
  std::lock_guard<std::recursive_mutex> lock(context->sessionCredentialLock);
  removeFrom(context->sessionProxyCredentialsStore, c);
}

WireSessionCredentialsRef WireHTTPRequest::findSessionAuthenticationCredentials() {
  std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
  if (!url_) return nullptr;
  WireSessionCredentialsRef candidate;
  for (const auto& e : context_->sessionCredentialsStore) {
    if (!e->url) continue;
    bool exact = *e->url == *url_;
    if (!exact && (candidate || !sameHostPortScheme(*e->url, *url_))) continue;
    if (authenticationRealm_ && e->authenticationRealm &&
        *authenticationRealm_ != *e->authenticationRealm) {
      continue;
    }
    if (username_ && password_ &&
        (stringIn(e->credentials, platform::net::kCFHTTPAuthenticationUsername) != *username_ ||
         stringIn(e->credentials, platform::net::kCFHTTPAuthenticationPassword) != *password_)) {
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
    if (proxyHost_ && e->host == *proxyHost_ && e->port == proxyPort_) return e;
  }
  return nullptr;
}

// --- The permanent credential storage. ---

namespace {

platform::URLProtectionSpace serverSpace(const std::string& host, int32_t port,
                                         const std::string& protocol,
                                         const std::optional<std::string>& realm) {
  return {host, port, base::text::toLower(protocol), realm, false};
}
platform::URLProtectionSpace proxySpace(const std::string& host, int32_t port,
                                        const std::optional<std::string>& realm) {
  return {host, port, "", realm, true};
}

}  // namespace

void WireHTTPRequest::saveCredentials(const platform::URLCredential& credential,
                                      const std::string& host, int32_t port,
                                      const std::string& protocol,
                                      const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    // A store that cannot be written keeps nothing; the request goes on regardless.
    (void)s->setDefaultCredential(credential, serverSpace(host, port, protocol, realm));
  }
}

void WireHTTPRequest::saveCredentialsForProxy(const platform::URLCredential& credential,
                                              const std::string& proxyHost, int32_t port,
                                              const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    // As above: failing to keep a credential does not fail the request that used it.
    (void)s->setDefaultCredential(credential, proxySpace(proxyHost, port, realm));
  }
}

std::optional<platform::URLCredential> WireHTTPRequest::savedCredentialsForHost(
    const std::string& host, int32_t port, const std::string& protocol,
    const std::optional<std::string>& realm) {
  auto& s = WireHTTPContext::installed()->services().credentialStorage;
  if (!s) return std::nullopt;
  return s->defaultCredential(serverSpace(host, port, protocol, realm));
}

std::optional<platform::URLCredential> WireHTTPRequest::savedCredentialsForProxy(
    const std::string& proxyHost, int32_t port, const std::string&,
    const std::optional<std::string>& realm) {
  auto& s = WireHTTPContext::installed()->services().credentialStorage;
  if (!s) return std::nullopt;
  return s->defaultCredential(proxySpace(proxyHost, port, realm));
}

void WireHTTPRequest::removeCredentialsForHost(const std::string& host, int32_t port,
                                               const std::string& protocol,
                                               const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    s->removeCredential(serverSpace(host, port, protocol, realm));
  }
}

void WireHTTPRequest::removeCredentialsForProxy(const std::string& proxyHost, int32_t port,
                                                const std::optional<std::string>& realm) {
  if (auto& s = WireHTTPContext::installed()->services().credentialStorage) {
    s->removeCredential(proxySpace(proxyHost, port, realm));
  }
}

std::optional<platform::URLCredential> WireHTTPRequest::savedCredentials(bool proxy) const {
  const auto& s = context_->services().credentialStorage;
  if (!s) return std::nullopt;
  if (proxy) {
    if (!proxyHost_) return std::nullopt;
    return s->defaultCredential(proxySpace(*proxyHost_, proxyPort_, proxyAuthenticationRealm_));
  }
  if (!url_) return std::nullopt;
  return s->defaultCredential(
      serverSpace(url_->host(), url_->port().value_or(0), url_->scheme(), authenticationRealm_));
}

void WireHTTPRequest::saveCredentialsToKeychain(bool proxy, const DictionaryRef& credentials) {
  const auto& s = context_->services().credentialStorage;
  if (!s || !credentials) return;
  platform::URLCredential c{stringIn(credentials, platform::net::kCFHTTPAuthenticationUsername),
                            stringIn(credentials, platform::net::kCFHTTPAuthenticationPassword)};
  platform::URLProtectionSpace space =
      proxy ? proxySpace(proxyHost_.value_or(""), proxyPort_, proxyAuthenticationRealm_)
            : serverSpace(url_ ? url_->host() : "", url_ ? url_->port().value_or(0) : 0,
                          url_ ? url_->scheme() : "", authenticationRealm_);
  // Failing to keep the credential does not fail the request it just worked for.
  (void)s->setDefaultCredential(c, space);
}

// --- Credentials before any challenge. ---

bool isSameOrigin(const URL& a, const URL& b) {
  return base::text::equalsIgnoringCase(a.scheme(), b.scheme()) &&
         base::text::equalsIgnoringCase(a.host(), b.host()) &&
         a.effectivePort() == b.effectivePort();
}

bool WireHTTPRequest::isAtOriginalOrigin() const {
  if (!originalURL_ || !url_) return true;
  return isSameOrigin(*originalURL_, *url_);
}

void WireHTTPRequest::addBasicAuthenticationHeaderWithUsername(const std::string& username,
                                                               const std::string& password) {
  std::string plain = username + ":" + password;
  addRequestHeader("Authorization",
                   "Basic " + base64forData(base::Bytes(plain.begin(), plain.end())));
  authenticationScheme_ = kBasic;
}

void WireHTTPRequest::applyAuthorizationHeader() {
  sentPreemptiveBasic_ = false;
  if (!shouldPresentCredentialsBeforeChallenge_) return;
  if (!requestHeaders_ || !requestHeaders_->contains("Authorization")) {
    // The request's own credentials go only to the origin it was made for, never to the target
    // of a redirect to another scheme, host or port.
    if (username_ && password_ && authenticationScheme_ == std::string(kBasic) &&
        isAtOriginalOrigin()) {
      addBasicAuthenticationHeaderWithUsername(*username_, *password_);
      sentPreemptiveBasic_ = true;
    } else if (useSessionPersistence_) {
      if (WireSessionCredentialsRef entry = findSessionAuthenticationCredentials()) {
        if (!entry->authentication) {
          addBasicAuthenticationHeaderWithUsername(
              stringIn(entry->credentials, platform::net::kCFHTTPAuthenticationUsername),
              stringIn(entry->credentials, platform::net::kCFHTTPAuthenticationPassword));
        } else if (entry->authentication->applyCredentials(request_, *entry->credentials)) {
          authenticationScheme_ = entry->authenticationScheme;
        } else {
          removeAuthenticationCredentialsFromSessionStore(entry->credentials);
        }
      }
    }
  }
  if (useSessionPersistence_) {
    if (WireSessionCredentialsRef entry = findSessionProxyAuthenticationCredentials()) {
      if (!entry->authentication->applyCredentials(request_, *entry->credentials)) {
        removeProxyAuthenticationCredentialsFromSessionStore(entry->credentials);
      }
    }
  }
}

void WireHTTPRequest::noteAcceptedBasicCredentials() {
  // Credentials sent pre-emptively and accepted are remembered for the session, but only for a
  // response to the request that carried them.
  if (authenticationNeeded_ != 0 || requestAuthentication_ || !sentPreemptiveBasic_ ||
      authenticationScheme_ != std::string(kBasic) || !username_ || !password_ ||
      !useSessionPersistence_ || !url_) {
    return;
  }
  auto entry = std::make_shared<WireSessionCredentials>();
  entry->credentials = makeCredentials(*username_, *password_);
  entry->url = *url_;
  entry->authenticationScheme = kBasic;
  std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
  storeIn(context_->sessionCredentialsStore, std::move(entry));
}

// --- The challenge sequence. ---

void WireHTTPRequest::attemptToApplyCredentialsAndResume() {
  if (error_ || isCancelled()) return;
  if (authenticationNeeded_ == 2) {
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
  auto keep = self();
  std::shared_ptr<HTTPAuthentication>& auth = proxy ? proxyAuthentication_ : requestAuthentication_;
  std::optional<std::string>& scheme = proxy ? proxyAuthenticationScheme_ : authenticationScheme_;
  std::optional<std::string>& realm = proxy ? proxyAuthenticationRealm_ : authenticationRealm_;
  DictionaryRef& applied = proxy ? proxyCredentials_ : requestCredentials_;
  const std::string applyFailure = proxy ? "Failed to apply proxy credentials to request"
                                         : "Failed to apply credentials to request";
  auto removeFromSession = [&](const DictionaryRef& c) {
    std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
    removeFrom(proxy ? context_->sessionProxyCredentialsStore : context_->sessionCredentialsStore,
               c);
  };
  auto tryTheSessionStore = [&] {
    if (!useSessionPersistence_) return false;
    WireSessionCredentialsRef entry = proxy ? findSessionProxyAuthenticationCredentials()
                                            : findSessionAuthenticationCredentials();
    return entry && applyCredentialsFor(proxy, entry->credentials);
  };

  // The challenge of this response: a new object, or the next step of the current exchange.
  const platform::net::HTTPResponseHead* head = readStream_ ? readStream_->responseHead() : nullptr;
  if (!auth) {
    if (head) auth = HTTPAuthentication::createFromResponse(*head);
    if (auth) scheme = auth->method();
  } else if (head && authenticationResponseSeen_ != attemptNumber_) {
    auth->updateFromResponse(*head);
  }
  authenticationResponseSeen_ = attemptNumber_;
  if (!auth) {
    cancelLoad();
    failWithError(wireError(kInternalErrorWhileApplyingCredentialsType,
                            "Failed to get authentication object from response headers"));
    return;
  }
  realm.reset();
  if (!auth->requiresAccountDomain()) realm = auth->realm();

  if (!auth->isValid()) {
    base::Error reason = *auth->error();
    auth.reset();
    if (reason.domain() == platform::net::kCFStreamErrorDomainHTTP &&
        (reason.code() == platform::net::kCFStreamErrorHTTPAuthenticationBadUserName ||
         reason.code() == platform::net::kCFStreamErrorHTTPAuthenticationBadPassword)) {
      std::unique_lock<std::recursive_mutex> lock(context_->delegateAuthenticationLock);
      removeFromSession(applied);
      applied.reset();
      if (error_ || isCancelled()) return;
      if (tryTheSessionStore()) {
        lock.unlock();
        startRequest();
        return;
      }
      // Nobody waits for a time-out while the user types.
      lastActivityTime_.reset();
      if (willAskDelegateForCredentials(proxy) || showAuthenticationDialog(proxy)) return;
    }
    cancelLoad();
    failWithError(authenticationError());
    return;
  }

  cancelLoad();
  // An NTLM handshake is bound to its connection: the next leg goes out on this one.
  if (auth->method() == kNTLM) keepConnectionForAuthentication_ = true;
  if (!applied) {
    if (!auth->requiresUserNameAndPassword()) {
      // No supported scheme works without credentials; nothing may be left hanging.
      failWithError(authenticationError());
      return;
    }
    std::unique_lock<std::recursive_mutex> lock(context_->delegateAuthenticationLock);
    if (error_ || isCancelled()) return;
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
  int32_t count = proxy ? proxyAuthenticationRetryCount_ : authenticationRetryCount_;
  bool ntlm = auth->method() == kNTLM;
  if ((ntlm && count >= 2) || !applyCredentialsFor(proxy, applied)) {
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
  ++(proxy ? proxyAuthenticationRetryCount_ : authenticationRetryCount_);
  const std::shared_ptr<HTTPAuthentication>& auth =
      proxy ? proxyAuthentication_ : requestAuthentication_;
  if (!credentials || !auth || !haveRequest_) return false;
  if (!auth->applyCredentials(request_, *credentials)) {
    if (proxy) {
      removeProxyAuthenticationCredentialsFromSessionStore(credentials);
    } else {
      std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
      removeFrom(context_->sessionCredentialsStore, credentials);
    }
    return false;
  }
  if (useKeychainPersistence_) saveCredentialsToKeychain(proxy, credentials);
  auto entry = std::make_shared<WireSessionCredentials>();
  entry->authentication = auth;
  entry->credentials = credentials;
  if (proxy) {
    entry->host = proxyHost_.value_or("");
    entry->port = proxyPort_;
    entry->authenticationScheme = proxyAuthenticationScheme_.value_or("");
  } else {
    entry->url = url_;
    entry->authenticationScheme = authenticationScheme_.value_or("");
    entry->authenticationRealm = authenticationRealm_;
  }
  if (useSessionPersistence_) {
    std::lock_guard<std::recursive_mutex> lock(context_->sessionCredentialLock);
    storeIn(proxy ? context_->sessionProxyCredentialsStore : context_->sessionCredentialsStore,
            std::move(entry));
  }
  (proxy ? proxyCredentials_ : requestCredentials_) = credentials;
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
    d = *domain;
  } else {
    size_t slash = user.find('\\');
    if (slash != std::string::npos && user.find('\\', slash + 1) == std::string::npos) {
      d = user.substr(0, slash);
      user = user.substr(slash + 1);
    } else {
      d = fallback.value_or("");
    }
  }
  c.set(platform::net::kCFHTTPAuthenticationAccountDomain, base::Value(d));
}

}  // namespace

DictionaryRef WireHTTPRequest::findCredentials() {
  std::optional<std::string> user, password;
  auto take = [&](const std::optional<std::string>& u, const std::optional<std::string>& p) {
    if (!user || !password) {
      user = u;
      password = p;
    }
  };
  if (url_ && !url_->user().empty() && url_->hasPassword()) {
    take(url_->user(), url_->password());
  }
  // The user name and password set on the request are for the origin it was made for, not for
  // the target of a redirect to another scheme, host or port.
  const bool ownOrigin = isAtOriginalOrigin();
  if (auto main = mainRequest_.lock(); main && ownOrigin && (!user || !password)) {
    take(main->username_, main->password_);
  }
  if (ownOrigin && (!user || !password)) take(username_, password_);
  if ((!user || !password) && useKeychainPersistence_ && url_) {
    if (auto saved = savedCredentials(false)) take(saved->user, saved->password);
  }
  if (!user || !password) return nullptr;
  DictionaryRef c = makeCredentials(*user, *password);
  if (requestAuthentication_ && requestAuthentication_->requiresAccountDomain()) {
    std::string u = *user;
    putDomain(*c, u, domain_, std::nullopt);
    c->set(platform::net::kCFHTTPAuthenticationUsername, base::Value(u));
  }
  return c;
}

DictionaryRef WireHTTPRequest::findProxyCredentials() {
  std::optional<std::string> user, password;
  if (auto main = mainRequest_.lock()) {
    user = main->proxyUsername_;
    password = main->proxyPassword_;
  }
  if (!user || !password) {
    user = proxyUsername_;
    password = proxyPassword_;
  }
  if ((!user || !password) && proxyAuthenticationScheme_ == std::string(kNTLM)) {
    user = username_;
    password = password_;
  }
  if (!user || !password) {
    if (auto saved = savedCredentials(true)) {
      user = saved->user;
      password = saved->password;
    }
  }
  if (!user || !password) return nullptr;
  DictionaryRef c = makeCredentials(*user, *password);
  if (proxyAuthentication_ && proxyAuthentication_->requiresAccountDomain()) {
    std::string u = *user;
    putDomain(*c, u, proxyDomain_, domain_);
    c->set(platform::net::kCFHTTPAuthenticationUsername, base::Value(u));
  }
  return c;
}

// --- Asking the delegate, answers. ---

bool WireHTTPRequest::willAskDelegateForCredentials(bool proxy) {
  if (isSynchronous_) return false;
  auto member = proxy ? &WireHTTPRequestDelegate::proxyAuthenticationNeededForRequest
                      : &WireHTTPRequestDelegate::authenticationNeededForRequest;
  auto blockOf = [proxy](const Blocks& b) -> const Block& {
    return proxy ? b.proxyAuthenticationNeeded : b.authenticationNeeded;
  };
  auto pick = [this, member]() -> WireHTTPRequestDelegate* {
    Observers o = observers();
    WireHTTPRequestDelegate* target = o.delegate ? o.delegate.get() : o.queue.get();
    return target && target->*member ? target : nullptr;
  };
  {
    Observers o = observers();
    if (!pick() && !(o.blocks && blockOf(*o.blocks))) return false;
  }
  mainLoop().post([keep = self(), pick, member, blockOf] {
    Observers o = keep->observers();  // holds the delegate while it is called
    if (WireHTTPRequestDelegate* target = pick()) {
      (target->*member)(*keep);
    } else if (o.blocks && blockOf(*o.blocks)) {
      blockOf (*o.blocks)();
    }
  });
  return true;
}

bool WireHTTPRequest::showAuthenticationDialog(bool proxy) {
  if (isSynchronous_) return false;
  if (!(proxy ? shouldPresentProxyAuthenticationDialog_ : shouldPresentAuthenticationDialog_)) {
    return false;
  }
  auto presenter = context_->authenticationDialogPresenter();
  if (!presenter) return false;
  mainLoop().post([keep = self(), presenter] { presenter(keep); });
  return true;
}

void WireHTTPRequest::retryUsingSuppliedCredentials() {
  auto request = self();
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
  if (complete_ && error_) return;
  cancelLoad();
  failWithError(authenticationError());
}

// --- Readers. ---

std::optional<std::string> WireHTTPRequest::authenticationRealm() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return authenticationRealm_;
}
std::optional<std::string> WireHTTPRequest::proxyAuthenticationRealm() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return proxyAuthenticationRealm_;
}
std::optional<std::string> WireHTTPRequest::proxyAuthenticationScheme() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return proxyAuthenticationScheme_;
}
DictionaryRef WireHTTPRequest::requestCredentials() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return requestCredentials_;
}
DictionaryRef WireHTTPRequest::proxyCredentials() const {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  return proxyCredentials_;
}

}  // namespace portico::http
