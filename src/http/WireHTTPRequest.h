#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Value.h"
#include "http/WireHTTPRequestDelegate.h"
#include "http/WireHTTPRequestParts.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/HTTPStream.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
struct URLCredential;
namespace net {
class HTTPAuthentication;
}
}  // namespace portico::platform

namespace portico::http {

class WireDataDecompressor;
class WireFileStream;
class WireCacheDelegate;
class WireHTTPContext;
class WireRequestQueue;
struct WireConnectionRecord;

// String-encoding identifiers (the platform's numbers) used for response text.
inline constexpr uint64_t kWireASCIIStringEncoding = 1;
inline constexpr uint64_t kWireUTF8StringEncoding = 4;
inline constexpr uint64_t kWireISOLatin1StringEncoding = 5;

// One entry of a session credential store: credentials that worked, with what they worked for.
// A server entry has `url` (and a realm when the challenge named one); a proxy entry has `host`
// and `port`. `authentication` is empty for an entry noted after a pre-emptive Basic header was
// accepted. Entries are identified by their `credentials` dictionary (the object, not its
// contents).
struct WireSessionCredentials {
  std::shared_ptr<platform::net::HTTPAuthentication> authentication;
  base::DictionaryRef credentials;
  std::optional<platform::net::URL> url;
  std::string host;
  int32_t port = 0;
  std::string authenticationScheme;
  std::optional<std::string> authenticationRealm;
};
using WireSessionCredentialsRef = std::shared_ptr<const WireSessionCredentials>;

// The run-loop mode name of synchronous requests (kept for callers that compare it).
inline constexpr const char* kWireHTTPRequestRunLoopMode = "WireHTTPRequestRunLoopMode";

// Generates a plain property: `name()` reads it, `setName(v)` stores it. The request's settings
// are made before it starts and are not changed while it runs.
#define PORTICO_WIRE_PROPERTY(Type, name, Setter) \
 public:                                          \
  Type name() const { return name##_; }           \
  void Setter(Type value) { name##_ = std::move(value); }
// The same for a property kept in one of the request's parts.
#define PORTICO_WIRE_PART_PROPERTY(Type, part, name, Setter) \
 public:                                                     \
  Type name() const { return part.name; }                    \
  void Setter(Type value) { part.name = std::move(value); }

// One HTTP or HTTPS request with everything that belongs to it: target, method, headers, body,
// progress, callbacks, and after the exchange the response. It is an asynchronous operation: a
// caller makes one with requestWithURL(), sets what it needs, and either starts it on the shared
// queue (startAsynchronous()), adds it to an OperationQueue of its own, or runs it with
// startSynchronous(). The exchange runs on the
// engine's network thread (or the calling thread of a synchronous request); the delegate, the
// queue observer, the progress delegates and the blocks are always called on the main thread
// (the main run loop of its engine context).
//
// Thread rule: set the request up on one thread before starting it; afterwards the owner may call
// cancel(), clearDelegatesAndCancel() and the result readers (after the finish or fail callback)
// from the main thread. The request is shared: the engine keeps it alive while it runs and until
// its queued callbacks have run.
class WireHTTPRequest : public platform::Operation {
  struct Passkey {};

 public:
  using URL = platform::net::URL;
  using HeaderFields = platform::net::HTTPHeaderFields;
  using Block = std::function<void()>;
  using ProgressBlock = std::function<void(int64_t amount, uint64_t total)>;
  using SizeBlock = std::function<void(int64_t increment)>;
  using HeadersBlock = std::function<void(const HeaderFields& headers)>;
  using DataBlock = std::function<void(const base::Bytes& data)>;

  // A new request for `url` (may be empty: the request then fails with code 5 when it starts),
  // with every default of a new request. It works in the installed engine context (aborts when
  // none is installed) and keeps that context alive while it exists.
  static std::shared_ptr<WireHTTPRequest> requestWithURL(std::optional<URL> url);
  // The same in the given context.
  static std::shared_ptr<WireHTTPRequest> requestWithURL(std::optional<URL> url,
                                                         std::shared_ptr<WireHTTPContext> context);
  WireHTTPRequest(Passkey, std::optional<URL> url, std::shared_ptr<WireHTTPContext> context);
  ~WireHTTPRequest();
  WireHTTPRequest(const WireHTTPRequest&) = delete;
  WireHTTPRequest& operator=(const WireHTTPRequest&) = delete;

  // --- Class services (on the installed WireHTTPContext). ---

  // The queue that startAsynchronous() uses: at most 4 requests run at once.
  static WireRequestQueue& sharedQueue();
  // The one network thread's run loop, started on first use and kept while its context lives.
  static platform::RunLoop& threadForRequest();
  // The time-out new requests start with (10 s unless changed). Set before making requests.
  static double defaultTimeOutSeconds();
  static void setDefaultTimeOutSeconds(double seconds);
  // The User-Agent sent when a request has none of its own; empty sends none.
  static std::optional<std::string> defaultUserAgentString();
  static void setDefaultUserAgentString(std::optional<std::string> agent);
  // True while any request has its stream scheduled.
  static bool isNetworkInUse();
  // The network activity indicator (see WireHTTPContext): whether running requests move it
  // (true by default), show and hide now, hide half a second from now unless a request runs
  // then (main thread), and hide now unless a request runs.
  static void setShouldUpdateNetworkActivityIndicator(bool update);
  static void showNetworkActivityIndicator();
  static void hideNetworkActivityIndicator();
  static void hideNetworkActivityIndicatorAfterDelay();
  static void hideNetworkActivityIndicatorIfNeeeded();
  // Whether a request may ask to go on in the background (see WireHTTPContext).
  static bool isMultitaskingSupported();
  // The cache given to new requests: none unless an embedding application sets one.
  static std::shared_ptr<WireCacheDelegate> defaultCache();
  static void setDefaultCache(std::shared_ptr<WireCacheDelegate> cache);
  // The cookies requests with cookie persistence received in this process, oldest first.
  static std::vector<platform::net::HTTPCookie> sessionCookies();
  // Replaces the list; the cookies of the old list are also deleted from the cookie storage.
  static void setSessionCookies(std::vector<platform::net::HTTPCookie> cookies);
  // Adds `cookie`, replacing the first one with the same domain, path and name.
  static void addSessionCookie(const platform::net::HTTPCookie& cookie);
  // Forgets the server session credentials and the session cookies (and deletes those from the
  // cookie storage), and has the default cache, if any, forget its session responses. The proxy
  // session credentials stay.
  static void clearSession();
  // The session credential stores, oldest entry first (copies of the lists).
  static std::vector<WireSessionCredentialsRef> sessionCredentialsStore();
  static std::vector<WireSessionCredentialsRef> sessionProxyCredentialsStore();
  // Removes the entry with the same credentials object, then appends `entry`. A Basic entry also
  // replaces an older Basic entry for the same host, port, scheme and realm, so repeated
  // pre-emptive requests keep one entry.
  static void storeAuthenticationCredentialsInSessionStore(WireSessionCredentialsRef entry);
  static void storeProxyAuthenticationCredentialsInSessionStore(WireSessionCredentialsRef entry);
  // Removes the first entry holding this very credentials object; nothing when there is none.
  static void removeAuthenticationCredentialsFromSessionStore(const base::DictionaryRef& c);
  static void removeProxyAuthenticationCredentialsFromSessionStore(const base::DictionaryRef& c);
  // The permanent credential storage of the installed context (nothing is kept without one):
  // the default credential of a server space (host, port — 0 for none —, protocol, realm) or of
  // an HTTP proxy space (the protocol takes no part).
  static void saveCredentials(const platform::URLCredential& credential, const std::string& host,
                              int32_t port, const std::string& protocol,
                              const std::optional<std::string>& realm);
  static void saveCredentialsForProxy(const platform::URLCredential& credential,
                                      const std::string& proxyHost, int32_t port,
                                      const std::optional<std::string>& realm);
  static std::optional<platform::URLCredential> savedCredentialsForHost(
      const std::string& host, int32_t port, const std::string& protocol,
      const std::optional<std::string>& realm);
  static std::optional<platform::URLCredential> savedCredentialsForProxy(
      const std::string& proxyHost, int32_t port, const std::string& protocol,
      const std::optional<std::string>& realm);
  static void removeCredentialsForHost(const std::string& host, int32_t port,
                                       const std::string& protocol,
                                       const std::optional<std::string>& realm);
  static void removeCredentialsForProxy(const std::string& proxyHost, int32_t port,
                                        const std::optional<std::string>& realm);
  // The MIME type and text encoding a Content-Type value names. `encoding` is changed only for a
  // charset the platform knows.
  static void parseMimeTypeAndResponseEncoding(const std::string& contentType,
                                               std::string* mimeType, uint64_t* encoding);
  // Base64 (RFC 4648, "=" padding, no line breaks).
  static std::string base64forData(const base::Bytes& data);
  // An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT", comma and seconds optional); empty when
  // the text does not parse.
  static std::optional<base::Date> dateFromRFC1123String(const std::string& text);
  // When the response of the finished `request` stops being fresh: now plus `maxAge` seconds when
  // `maxAge` is not 0, else now plus the "max-age" of its Cache-Control header when that is not
  // 0, else its Expires date; empty when none of these gives one.
  static std::optional<base::Date> expiryDateForRequest(const WireHTTPRequest& request,
                                                        double maxAge);
  // The MIME type of the file at `path` by its extension ("application/octet-stream" when
  // unknown); empty when no file exists there.
  static std::optional<std::string> mimeTypeForFileAtPath(const std::string& path);
  // Deletes a file if present; fails with code 8 "Failed to delete file at path '%@'".
  static base::Status removeFileAtPath(const std::string& path);
  // The bandwidth budget shared by the installed context's requests (WireBandwidthThrottle):
  // 0 bytes per second means no limit.
  static bool isBandwidthThrottled();
  static uint64_t maxBandwidthPerSecond();
  static void setMaxBandwidthPerSecond(uint64_t bytes);
  static void incrementBandwidthUsedInLastSecond(uint64_t bytes);
  static uint64_t averageBandwidthUsedPerSecond();
  static uint64_t maxUploadReadLength();
  // The WWAN rule (main thread): a limit only while reachability says WWAN.
  static void setShouldThrottleBandwidthForWWAN(bool throttle);
  static void throttleBandwidthForWWANUsingLimit(uint64_t limit);
  static bool isNetworkReachableViaWWAN();
  // The number of kept-alive connection records in the pool (diagnostics and tests).
  static size_t persistentConnectionCount();

  // --- Describing the request. ---

  URL url() const;
  // Replaces the target; an equal URL changes nothing, another clears `redirectURL`.
  void setURL(URL url);
  std::string requestMethod() const;
  // Sets the method; "POST", "PUT" or a body turn persistent connections off.
  void setRequestMethod(std::string method);
  // Sets a request header (names compared exactly; a second call replaces the value).
  void addRequestHeader(const std::string& name, const std::string& value);
  base::DictionaryRef requestHeaders() const { return requestHeaders_; }
  void setRequestHeaders(base::DictionaryRef headers) { requestHeaders_ = std::move(headers); }
  // Appends body bytes (to memory, or to the body file when streaming from disk).
  void appendPostData(const base::Bytes& data);
  // Appends the contents of a file to the body.
  void appendPostDataFromFile(const std::string& path);
  void setPostBody(std::optional<base::Bytes> body) { postBody_ = std::move(body); }
  const std::optional<base::Bytes>& postBody() const { return postBody_; }

  // The delegate and observers (not owned, except the queue observer).
  std::shared_ptr<WireHTTPRequestDelegate> delegate() const;
  void setDelegate(std::weak_ptr<WireHTTPRequestDelegate> delegate);
  std::shared_ptr<WireHTTPRequestQueueObserver> queue() const;
  void setQueue(std::shared_ptr<WireHTTPRequestQueueObserver> queue);
  std::shared_ptr<WireProgressDelegate> uploadProgressDelegate() const;
  void setUploadProgressDelegate(std::weak_ptr<WireProgressDelegate> delegate);
  std::shared_ptr<WireProgressDelegate> downloadProgressDelegate() const;
  void setDownloadProgressDelegate(std::weak_ptr<WireProgressDelegate> delegate);

  // Blocks, run on the main thread beside the delegate calls; destroyed on the main thread.
  void setStartedBlock(Block b);
  void setHeadersReceivedBlock(HeadersBlock b);
  void setCompletionBlock(Block b);
  void setFailedBlock(Block b);
  void setBytesReceivedBlock(ProgressBlock b);
  void setBytesSentBlock(ProgressBlock b);
  void setDownloadSizeIncrementedBlock(SizeBlock b);
  void setUploadSizeIncrementedBlock(SizeBlock b);
  void setDataReceivedBlock(DataBlock b);
  void setAuthenticationNeededBlock(Block b);
  void setProxyAuthenticationNeededBlock(Block b);
  void setRequestRedirectedBlock(Block b);

  PORTICO_WIRE_PROPERTY(WireRequestSelector, didStartSelector, setDidStartSelector)
  PORTICO_WIRE_PROPERTY(WireHeadersSelector, didReceiveResponseHeadersSelector,
                        setDidReceiveResponseHeadersSelector)
  PORTICO_WIRE_PROPERTY(WireRedirectSelector, willRedirectSelector, setWillRedirectSelector)
  PORTICO_WIRE_PROPERTY(WireRequestSelector, didFinishSelector, setDidFinishSelector)
  PORTICO_WIRE_PROPERTY(WireRequestSelector, didFailSelector, setDidFailSelector)
  PORTICO_WIRE_PROPERTY(WireDataSelector, didReceiveDataSelector, setDidReceiveDataSelector)

  PORTICO_WIRE_PROPERTY(bool, useHTTPVersionOne, setUseHTTPVersionOne)
  PORTICO_WIRE_PROPERTY(base::Value, userInfo, setUserInfo)
  PORTICO_WIRE_PROPERTY(int64_t, tag, setTag)
  PORTICO_WIRE_PROPERTY(bool, shouldStreamPostDataFromDisk, setShouldStreamPostDataFromDisk)
  PORTICO_WIRE_PROPERTY(std::optional<std::string>, postBodyFilePath, setPostBodyFilePath)
  PORTICO_WIRE_PROPERTY(bool, shouldCompressRequestBody, setShouldCompressRequestBody)
  PORTICO_WIRE_PROPERTY(bool, useCookiePersistence, setUseCookiePersistence)
  PORTICO_WIRE_PROPERTY(std::vector<platform::net::HTTPCookie>, requestCookies, setRequestCookies)
  PORTICO_WIRE_PROPERTY(std::optional<std::string>, userAgentString, setUserAgentString)
  PORTICO_WIRE_PROPERTY(bool, allowCompressedResponse, setAllowCompressedResponse)
  PORTICO_WIRE_PROPERTY(bool, shouldWaitToInflateCompressedResponses,
                        setShouldWaitToInflateCompressedResponses)
  // The encoding of a response text whose Content-Type names no charset and is neither JSON nor
  // XML (ISO Latin-1 unless set).
  PORTICO_WIRE_PROPERTY(uint64_t, defaultResponseEncoding, setDefaultResponseEncoding)
  // The most a response body kept in memory may hold, counted after gzip decoding (a body kept
  // compressed until it is read counts both ways). A response that announces a longer body, or
  // whose body grows past it, stops being read and fails once with code 1, its description
  // naming the limit. Bodies written to a file or handed to a data receiver are not bounded.
  PORTICO_WIRE_PROPERTY(uint64_t, maximumResponseBodySize, setMaximumResponseBodySize)
  static constexpr uint64_t kDefaultMaximumResponseBodySize = uint64_t{32} << 20;
  PORTICO_WIRE_PROPERTY(std::optional<std::string>, downloadDestinationPath,
                        setDownloadDestinationPath)
  PORTICO_WIRE_PROPERTY(std::optional<std::string>, temporaryFileDownloadPath,
                        setTemporaryFileDownloadPath)
  PORTICO_WIRE_PROPERTY(bool, allowResumeForFileDownloads, setAllowResumeForFileDownloads)
  PORTICO_WIRE_PART_PROPERTY(bool, progress_, showAccurateProgress, setShowAccurateProgress)
  PORTICO_WIRE_PART_PROPERTY(bool, progress_, shouldResetUploadProgress,
                             setShouldResetUploadProgress)
  PORTICO_WIRE_PART_PROPERTY(bool, progress_, shouldResetDownloadProgress,
                             setShouldResetDownloadProgress)
  // Seconds of silence after which an attempt times out (0 or less: never). Time the process
  // spends stopped (SIGSTOP, a debugger, a frozen machine) is not silence, and whatever the
  // connection holds is read before the attempt is judged silent, so an answer that came while the
  // process was stopped is delivered.
  PORTICO_WIRE_PROPERTY(double, timeOutSeconds, setTimeOutSeconds)
  PORTICO_WIRE_PROPERTY(int32_t, numberOfTimesToRetryOnTimeout, setNumberOfTimesToRetryOnTimeout)
  PORTICO_WIRE_PROPERTY(bool, shouldAttemptPersistentConnection,
                        setShouldAttemptPersistentConnection)
  PORTICO_WIRE_PROPERTY(double, persistentConnectionTimeoutSeconds,
                        setPersistentConnectionTimeoutSeconds)
  PORTICO_WIRE_PROPERTY(bool, validatesSecureCertificate, setValidatesSecureCertificate)
  // Client certificate for TLS, as PEM files (certificate chain and private key).
  PORTICO_WIRE_PROPERTY(std::optional<platform::net::HTTPStreamTLSSettings>,
                        clientCertificateIdentity, setClientCertificateIdentity)
  // Extra roots the request trusts (PEM file), beside the system's.
  PORTICO_WIRE_PROPERTY(std::optional<std::string>, trustedCertificatesPath,
                        setTrustedCertificatesPath)
  PORTICO_WIRE_PROPERTY(bool, shouldContinueWhenAppEntersBackground,
                        setShouldContinueWhenAppEntersBackground)
  PORTICO_WIRE_PROPERTY(bool, shouldRedirect, setShouldRedirect)
  PORTICO_WIRE_PROPERTY(bool, shouldUseRFC2616RedirectBehaviour,
                        setShouldUseRFC2616RedirectBehaviour)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, username, setUsername)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, password, setPassword)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, domain, setDomain)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, authenticationScheme,
                             setAuthenticationScheme)
  PORTICO_WIRE_PART_PROPERTY(bool, auth_, shouldPresentAuthenticationDialog,
                             setShouldPresentAuthenticationDialog)
  PORTICO_WIRE_PART_PROPERTY(bool, auth_, shouldPresentProxyAuthenticationDialog,
                             setShouldPresentProxyAuthenticationDialog)
  PORTICO_WIRE_PART_PROPERTY(bool, auth_, shouldPresentCredentialsBeforeChallenge,
                             setShouldPresentCredentialsBeforeChallenge)
  PORTICO_WIRE_PART_PROPERTY(bool, auth_, useKeychainPersistence, setUseKeychainPersistence)
  PORTICO_WIRE_PART_PROPERTY(bool, auth_, useSessionPersistence, setUseSessionPersistence)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, proxyUsername, setProxyUsername)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, proxyPassword, setProxyPassword)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, auth_, proxyDomain, setProxyDomain)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, proxy_, proxyHost, setProxyHost)
  PORTICO_WIRE_PART_PROPERTY(int32_t, proxy_, proxyPort, setProxyPort)
  PORTICO_WIRE_PART_PROPERTY(std::optional<std::string>, proxy_, proxyType, setProxyType)
  // Where the proxy auto-configuration script is (a file, http or https URL); empty asks the
  // system settings. A file URL that names no file of this machine (URL::fileSystemPath) names no
  // script: the request goes direct, as for a missing file.
  PORTICO_WIRE_PART_PROPERTY(std::optional<URL>, proxy_, PACurl, setPACurl)
  bool isPACFileRequest() const { return proxy_.isPACFileRequest; }

  // --- Running and stopping. ---

  // Adds the request to the shared queue, which starts it.
  void startAsynchronous();
  // Called through start() by a queue: marks the request executing and runs its preparation on
  // the network thread without waiting (at once when called there: a queue that starts the next
  // request as one ends). A plain request for which an idle kept-alive connection waits is
  // prepared and written on the calling thread instead, and the network thread reads the answer;
  // its reports still reach the main thread on a later turn.
  void main() override;
  bool isAsynchronous() const override { return true; }
  // Runs the request and returns when it is complete: on the calling thread's run loop when it
  // runs one (RunLoop::current()), else on the network thread while the caller waits. A
  // cancelled or complete request returns at once.
  void startSynchronous();
  // Cancels on the network thread; a running request fails once with code 4. Any thread.
  void cancel() override;
  // Empties every callback path, then cancels: nothing is reported afterwards. Any thread.
  void clearDelegatesAndCancel();
  // The delegate's go-ahead after requestWillRedirectToURL: follows `url` on the network thread.
  void redirectToURL(URL url);
  // The answer to authenticationNeededForRequest (or the login sheet's): the credentials are on
  // the request (username/password/domain or the proxy ones); the request goes on with them on
  // its own thread. Any thread; does not wait.
  void retryUsingSuppliedCredentials();
  // The other answer: the request fails with "Authentication needed". Any thread; does not wait.
  void cancelAuthentication();
  // Sets a Basic "Authorization" header from `username` and `password` and the scheme to Basic.
  void addBasicAuthenticationHeaderWithUsername(const std::string& username,
                                                const std::string& password);
  bool isConcurrent() const { return true; }
  bool isExecuting() const { return inProgress_; }
  // Also true for a request cancelled before it started, which a queue finishes without running.
  bool isFinished() const { return finished_ || Operation::isFinished(); }
  bool isCancelled() const;
  bool complete() const { return complete_; }
  bool isSynchronous() const { return isSynchronous_; }
  // Schedules or unschedules the read stream as the bandwidth budget says; a stream taken off the
  // loop comes back at the budget's wake-up time. Request's thread.
  void performThrottling();
  // The same, posted to the request's thread (from a body read inside the connection). With
  // `bodyPaused` the body has paused the connection, which is resumed once the budget allows.
  // Any thread.
  void performThrottlingSoon(bool bodyPaused = false);
  // A new request with this one's settings (none of its running state).
  std::shared_ptr<WireHTTPRequest> copy() const;
  // A HEAD request for this request's URL that reports through this one.
  std::shared_ptr<WireHTTPRequest> HEADRequest() const;
  // The "id" of the kept-alive connection record in use, if any.
  std::optional<int32_t> connectionID() const;

  // --- Reading the result (after the finish or fail callback). ---

  int32_t responseStatusCode() const { return response_.responseStatusCode; }
  const std::optional<std::string>& responseStatusMessage() const {
    return response_.responseStatusMessage;
  }
  // Empty until headers have arrived.
  const std::optional<HeaderFields>& responseHeaders() const { return response_.responseHeaders; }
  const std::vector<platform::net::HTTPCookie>& responseCookies() const {
    return response_.responseCookies;
  }
  const std::optional<base::Error>& error() const { return error_; }
  // Sets the error before the request starts: the request then finishes without traffic.
  void setError(base::Error error) { error_ = std::move(error); }
  // True when the response's Content-Encoding contains "gzip".
  bool isResponseCompressed() const;
  // The body: inflated from the raw bytes when compressed and inflation waits (empty when that
  // fails); else the raw bytes. Empty when no body data was kept.
  std::optional<base::Bytes> responseData() const;
  // The body as text in `responseEncoding`; empty when there is no data or it does not decode.
  std::optional<std::string> responseString() const;
  const std::optional<base::Bytes>& rawResponseData() const { return response_.rawResponseData; }
  // The encoding of the response's text: the charset its Content-Type names; without one, UTF-8
  // for JSON, the document's own for XML (its byte-order mark or declaration, read from the body
  // kept in memory; UTF-8 without either) and `defaultResponseEncoding` for other types.
  uint64_t responseEncoding() const;
  uint64_t contentLength() const { return response_.contentLength; }
  uint64_t totalBytesRead() const { return response_.totalBytesRead; }
  uint64_t totalBytesSent() const { return progress_.totalBytesSent; }
  uint64_t partialDownloadSize() const { return response_.partialDownloadSize; }
  uint64_t postLength() const { return postLength_; }
  int32_t retryCount() const { return retryCount_; }
  int32_t redirectCount() const { return redirectCount_; }
  std::optional<URL> originalURL() const { return originalURL_; }
  std::optional<uint32_t> requestID() const { return requestID_; }
  int32_t authenticationNeeded() const { return auth_.authenticationNeeded; }
  // The realm and scheme of the last server and proxy challenges (no realm for NTLM).
  std::optional<std::string> authenticationRealm() const;
  std::optional<std::string> proxyAuthenticationRealm() const;
  std::optional<std::string> proxyAuthenticationScheme() const;
  // The credentials last applied successfully for the server and the proxy; null until then.
  base::DictionaryRef requestCredentials() const;
  base::DictionaryRef proxyCredentials() const;
  int32_t authenticationRetryCount() const { return auth_.authenticationRetryCount; }
  int32_t proxyAuthenticationRetryCount() const { return auth_.proxyAuthenticationRetryCount; }
  // The request this one works for (a HEAD request's main request), if any.
  std::shared_ptr<WireHTTPRequest> mainRequest() const { return mainRequest_.lock(); }
  bool connectionCanBeReused() const { return connectionCanBeReused_; }

 private:
  using Clock = std::chrono::steady_clock;
  using ProgressMember = std::function<void(WireHTTPRequest&, int64_t)> WireProgressDelegate::*;

  friend class WireRequestQueue;

  std::shared_ptr<WireHTTPRequest> self();
  // Gives `r` the settings a copy and a HEAD request both take over from this one.
  void copyCommonSettingsTo(WireHTTPRequest& r) const;
  bool beingDestroyed() const { return Operation::weak_from_this().expired(); }

  // Preparation and body rules.
  void prepare();
  // True when the request may be prepared and sent on the thread that starts it: a plain
  // request for which the pool holds an idle kept-alive connection. Under cancelledLock_.
  bool canStartOnIdleConnection() const;
  // Called off the request's loop (a request prepared on the thread that started it), posts
  // `step` to the loop and answers true; on the loop answers false.
  bool continueOnRequestLoop(void (WireHTTPRequest::*step)());
  void setupPostBody();
  void notePostBodyError(const base::Error& underlying);
  void writePostBodyFileBytes(const uint8_t* bytes, size_t length);
  void buildPostBody();
  void cancelOnRequestThread();
  void releaseBlocksOnMainThread();
  bool applyHeadersToMessage();
  void applyAuthorizationHeader();
  bool configureProxies();
  void fetchPACFile();
  void readPACFileChunk();
  void timeOutPACRead();
  void finishPACFileRead(bool atEnd);
  void runPACScript(const std::optional<std::string>& script);
  void finishedDownloadingPACFile(WireHTTPRequest& pacRequest);

  // Callbacks and progress.
  void performOnMainThread(std::function<void()> fn);
  void requestStarted();
  void requestReceivedResponseHeaders(HeaderFields headers);
  void requestWillRedirectToURL(URL url);
  void requestRedirected();
  void passOnReceivedData(base::Bytes data);
  void requestFinished();
  void reportFinished();
  void reportFailure();
  void failWithError(const base::Error& error);
  void updateProgressIndicators();
  void updateUploadProgress();
  void updateDownloadProgress();
  void incrementDownloadSizeBy(int64_t bytes);
  void incrementUploadSizeBy(int64_t bytes);
  void removeUploadProgressSoFar();
  void sendProgress(bool upload, ProgressMember member, int64_t amount);
  void updateProgressIndicator(bool upload, uint64_t progress, uint64_t total);

  // The transaction.
  void buildRequestHeaders();
  void applyCookieHeader();
  void updatePartialDownloadSize();
  void startRequest();
  void scheduleReadStream();
  void unscheduleReadStream();
  void destroyReadStream();
  void setStatusTimer(bool on);
  void updateStatus();
  void checkRequestStatus();
  bool shouldTimeOut();
  void cancelLoad();
  void expirePersistentConnections();
  // Arms the wake-up timer for a stream the budget keeps off the loop.
  void armThrottleWakeUp();

  // The response.
  void handleNetworkEvent(platform::net::HTTPStreamEvent event);
  // The stream client that hands the stream's events to handleNetworkEvent(), each in a batch of
  // reports of its own.
  std::function<void(platform::net::HTTPStreamEvent)> streamClient();
  void readResponseHeaders();
  void parseStringEncodingFromHeaders();
  bool willRedirect();
  bool willAskDelegateToConfirmRedirect();
  void performRedirect();
  void handleBytesAvailable();
  // Writes `rawLength` bytes of the body to the download file and, when `inflate` is set, what
  // they decode to (inflated a bounded piece at a time) to the file of the inflated body. False
  // when the request has failed.
  bool writeDownloadBytes(const uint8_t* raw, size_t rawLength, bool inflate);
  // Inflates `length` bytes of the body with the response's decompressor, handing each bounded
  // piece to `piece` before making the next (until `piece` answers false); false when the
  // request has failed (corrupt input, or `piece` failed it).
  bool inflateBodyInPieces(const uint8_t* bytes, size_t length,
                           const std::function<bool(const uint8_t*, size_t)>& piece);
  // Inflates `length` bytes of the body for the data delegate or block, handing on at most
  // kInflationStepLength bytes in one step; past that the rest waits in the backlog, the stream
  // stops being read, and the step after the main thread has taken the pieces goes on
  // (resumeInflation). `reportEmpty`: a block that decodes to nothing is reported as empty data.
  void passOnInflatedData(const uint8_t* bytes, size_t length, bool reportEmpty);
  void resumeInflation();
  // True when the delegate or a block takes the body's bytes as they come (nothing is kept).
  bool passesOnResponseData();
  // Counts what `length` bytes of a body kept compressed decode to; false (the request has
  // failed) once that passes the limit, or when no decompressor can be made to count.
  bool countInflatedBodySize(const uint8_t* bytes, size_t length);
  // Stops reading and fails the request because its body is larger than the limit.
  void failWithBodyTooLarge();
  void handleStreamComplete();
  void handleStreamError();
  bool retryUsingNewConnection();
  void markAsFinished();
  void attemptToApplyCredentialsAndResume();
  void attemptToApplyProxyCredentialsAndResume();
  // The server and proxy halves of the challenge sequence share one body.
  void applyCredentialsAndResume(bool proxy);
  base::DictionaryRef findCredentials();
  base::DictionaryRef findProxyCredentials();
  bool applyCredentials(const base::DictionaryRef& credentials);
  bool applyProxyCredentials(const base::DictionaryRef& credentials);
  bool applyCredentialsFor(bool proxy, const base::DictionaryRef& credentials);
  WireSessionCredentialsRef findSessionAuthenticationCredentials();
  WireSessionCredentialsRef findSessionProxyAuthenticationCredentials();
  bool willAskDelegateForCredentials(bool proxy);
  bool showAuthenticationDialog(bool proxy);
  void failAuthentication();
  // The permanent store's credential for this request's server or proxy space, and saving there.
  std::optional<platform::URLCredential> savedCredentials(bool proxy) const;
  void saveCredentialsToKeychain(bool proxy, const base::DictionaryRef& credentials);
  void noteAcceptedBasicCredentials();
  // True while the request's URL has the origin (scheme, host, port) it started with.
  bool isAtOriginalOrigin() const;
  bool attemptsPersistentConnection() const {
    return shouldAttemptPersistentConnection_ || auth_.keepConnectionForAuthentication;
  }
  bool removeTemporaryDownloadFile();
  bool removeTemporaryUncompressedDownloadFile();
  bool removeTemporaryUploadFile();
  bool removeTemporaryCompressedUploadFile();
  bool removeTemporaryFile(std::optional<std::string>& path);
  platform::RunLoop& requestLoop() const;

  // The main thread's loop (every callback runs there).
  platform::RunLoop& mainLoop() const;

  mutable std::recursive_mutex cancelledLock_;
  // The engine context the request was made in (set once).
  const std::shared_ptr<WireHTTPContext> context_;

  // Target, identity, method.
  std::optional<URL> url_;
  std::optional<URL> originalURL_;
  std::optional<URL> redirectURL_;
  std::string requestMethod_ = "GET";
  bool useHTTPVersionOne_ = false;
  base::Value userInfo_;
  int64_t tag_ = 0;
  std::optional<uint32_t> requestID_;
  std::weak_ptr<WireHTTPRequest> mainRequest_;
  bool hasMainRequest_ = false;
  std::atomic<bool> isSynchronous_{false};
  std::atomic<platform::RunLoop*> loop_{nullptr};  // the loop the current attempt runs on
  // Reports of a has-bytes step whose end follows in the same turn, posted with the end's
  // (request loop, under cancelledLock_).
  std::vector<std::function<void()>> heldReports_;

  // Callbacks (guarded by cancelledLock_).
  std::weak_ptr<WireHTTPRequestDelegate> delegate_;
  std::shared_ptr<WireHTTPRequestQueueObserver> queue_;
  std::weak_ptr<WireProgressDelegate> uploadProgressDelegate_;
  std::weak_ptr<WireProgressDelegate> downloadProgressDelegate_;
  WireRequestSelector didStartSelector_ = &WireHTTPRequestDelegate::requestStarted;
  WireHeadersSelector didReceiveResponseHeadersSelector_ =
      &WireHTTPRequestDelegate::requestDidReceiveResponseHeaders;
  WireRedirectSelector willRedirectSelector_ = &WireHTTPRequestDelegate::requestWillRedirectToURL;
  WireRequestSelector didFinishSelector_ = &WireHTTPRequestDelegate::requestFinished;
  WireRequestSelector didFailSelector_ = &WireHTTPRequestDelegate::requestFailed;
  WireDataSelector didReceiveDataSelector_ = &WireHTTPRequestDelegate::requestDidReceiveData;
  struct Blocks {
    Block started, completion, failure, authenticationNeeded, proxyAuthenticationNeeded,
        requestRedirected;
    HeadersBlock headersReceived;
    ProgressBlock bytesReceived, bytesSent;
    SizeBlock downloadSizeIncremented, uploadSizeIncremented;
    DataBlock dataReceived;
  };
  std::shared_ptr<Blocks> blocks_ = std::make_shared<Blocks>();
  // The callback paths as they are now (read under the cancel lock).
  struct Observers {
    std::shared_ptr<WireHTTPRequestDelegate> delegate;
    std::shared_ptr<WireHTTPRequestQueueObserver> queue;
    std::shared_ptr<Blocks> blocks;
  };
  Observers observers() const;
  // True when the delegate (through the selector `delegateTakes` checks), a block or the queue
  // observer would take a callback now.
  bool anyoneListens(bool (*delegateTakes)(const WireHTTPRequest&, const WireHTTPRequestDelegate&),
                     bool (*blockSet)(const Blocks&),
                     bool (*queueTakes)(const WireHTTPRequestQueueObserver&)) const;
  void callBlockOnMainThread(bool (*isSet)(const Blocks&), std::function<void(Blocks&)> fn);

  // Request body.
  std::optional<base::Bytes> postBody_;
  bool shouldStreamPostDataFromDisk_ = false;
  std::optional<std::string> postBodyFilePath_;
  bool didCreateTemporaryPostDataFile_ = false;
  std::unique_ptr<WireFileStream> postBodyWriteStream_;
  // The first failure to open, write or read a body file while appending; the request fails
  // with it when the body is built.
  std::optional<base::Error> postBodyError_;
  bool shouldCompressRequestBody_ = false;
  std::optional<base::Bytes> compressedPostBody_;
  std::optional<std::string> compressedPostBodyFilePath_;
  bool haveBuiltPostBody_ = false;
  uint64_t postLength_ = 0;

  // The state of each concern (see WireHTTPRequestParts.h).
  WireRequestAuthentication auth_;
  WireRequestProxy proxy_;
  WireRequestProgress progress_;
  WireResponseState response_;

  // Headers and cookies.
  base::DictionaryRef requestHeaders_;
  bool haveBuiltRequestHeaders_ = false;
  std::vector<platform::net::HTTPCookie> requestCookies_;
  bool useCookiePersistence_ = true;
  std::optional<std::string> userAgentString_;

  // Response body and downloads.
  bool allowCompressedResponse_ = true;
  bool shouldWaitToInflateCompressedResponses_ = true;
  uint64_t defaultResponseEncoding_ = kWireISOLatin1StringEncoding;
  uint64_t maximumResponseBodySize_ = kDefaultMaximumResponseBodySize;
  std::optional<std::string> downloadDestinationPath_;
  std::optional<std::string> temporaryFileDownloadPath_;
  bool allowResumeForFileDownloads_ = false;

  // State and connection.
  std::atomic<bool> inProgress_{false};
  std::atomic<bool> complete_{false};
  std::atomic<bool> finished_{false};
  bool cancelled_ = false;
  std::optional<base::Error> error_;
  platform::net::HTTPRequestMessage request_;
  bool haveRequest_ = false;
  std::shared_ptr<platform::net::HTTPStream> readStream_;
  bool readStreamIsScheduled_ = false;
  std::optional<Clock::time_point> lastActivityTime_;
  // When the status timer last ran: a run much later than its interval shows time the loop
  // could not run, which is not counted as silence.
  std::optional<Clock::time_point> lastStatusCheck_;
  double timeOutSeconds_;
  int32_t numberOfTimesToRetryOnTimeout_ = 0;
  int32_t retryCount_ = 0;
  bool willRetryRequest_ = false;
  bool shouldAttemptPersistentConnection_ = true;
  double persistentConnectionTimeoutSeconds_ = 60.0;
  bool connectionCanBeReused_ = false;
  std::shared_ptr<WireConnectionRecord> connectionInfo_;
  bool validatesSecureCertificate_ = true;
  std::optional<platform::net::HTTPStreamTLSSettings> clientCertificateIdentity_;
  std::optional<std::string> trustedCertificatesPath_;
  bool shouldContinueWhenAppEntersBackground_ = false;
  WireRequestQueue* requestQueue_ = nullptr;  // the shared queue, while it runs the request

  // Redirects.
  bool shouldRedirect_ = true;
  bool needsRedirect_ = false;
  int32_t redirectCount_ = 0;
  bool shouldUseRFC2616RedirectBehaviour_ = false;
  // A redirect that keeps the request picks the new URL's cookies when it is followed.
  bool applyCookiesAfterRedirect_ = false;
  // The "Cookie" header is the one applyCookieHeader built (not the caller's own).
  bool cookieHeaderFromCookies_ = false;
};

#undef PORTICO_WIRE_PROPERTY
#undef PORTICO_WIRE_PART_PROPERTY

// The engine's shared queue: starts requests in the order they were added, at most
// maxConcurrentOperationCount() at a time, on the thread that adds them or that finishes the one
// before (starting only posts to the network thread, or prepares there at once, so no worker
// thread is needed). Requests can also run on a platform::OperationQueue of the caller's own.
// Thread-safe.
class WireRequestQueue {
 public:
  explicit WireRequestQueue(int maxConcurrentOperationCount);
  // Queues `request`; it starts when a slot is free. A high-priority request goes before every
  // request still waiting.
  void addOperation(std::shared_ptr<WireHTTPRequest> request, bool highPriority = false);
  int maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int count);
  // Requests queued or running.
  size_t operationCount() const;
  void cancelAllOperations();

 private:
  friend class WireHTTPRequest;
  void operationDidFinish(WireHTTPRequest* request);
  void startWaiting(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;  // guards everything below
  int max_;
  std::vector<std::shared_ptr<WireHTTPRequest>> waiting_;
  std::vector<std::shared_ptr<WireHTTPRequest>> running_;
};

}  // namespace portico::http
