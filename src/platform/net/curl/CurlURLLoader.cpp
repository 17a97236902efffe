#include "platform/net/curl/CurlURLLoader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"
#include "platform/CloseOnExecScope.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/MIMEType.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URLError.h"
#include "platform/net/curl/CurlLibrary.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net {
namespace curl {

class Load;

// Drops a timer or watch that may be the one whose callback is running: it is cancelled now and
// destroyed after the current callback returns.
template <typename T>
void retire(RunLoop& loop, std::unique_ptr<T>& object) {
  if (!object) return;
  object->cancel();
  loop.deleteSoon(std::move(object));
}

// One curl multi handle driven by one run loop. Loads hold it; it ends with the last of them.
// Loop thread only.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  explicit CurlMulti(RunLoop& loop) : loop_(loop), multi_(makeMulti()) {
    PORTICO_CHECK(multi_ != nullptr);
    curl::curlLibrary().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl::curlLibrary().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl::curlLibrary().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl::curlLibrary().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlMulti() {
    // Every easy handle was removed by its load; cleanup only closes idle connections, which
    // reports their sockets as removed.
    curl::curlLibrary().multi_cleanup(multi_);
    for (auto& [fd, watch] : watches_) retire(loop_, watch);
    retire(loop_, timer_);
  }

  RunLoop& loop() { return loop_; }

  bool add(CURL* easy, std::shared_ptr<Load> load) {
    active_[easy] = std::move(load);
    curl::curlLibrary().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::openSocket);
    curl::curlLibrary().easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &CurlMulti::onLookup);
    curl::curlLibrary().easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
    const bool added = curl::curlLibrary().multi_add_handle(multi_, easy) == CURLM_OK;
    lookups_.reset();  // marks what a lookup started meanwhile opened
    if (!added) active_.erase(easy);
    return added;
  }

  // Takes `easy` out of the multi handle. Never from inside a curl callback.
  void remove(CURL* easy) {
    curl::curlLibrary().multi_remove_handle(multi_, easy);
    active_.erase(easy);
  }

  // Hands curl what its sockets hold now, as their watches would on one of the loop's next turns
  // (a timer due at the same time runs first), and delivers what came of it. For a load about to
  // be judged silent: an answer that arrived while the process could not run (stopped, or its
  // machine asleep) is read, not taken for silence. Returns true when any socket was ready. Never
  // from inside a curl callback.
  bool readWaiting() {
    auto self = shared_from_this();  // a load's callback may drop the last other owner
    std::vector<pollfd> ready;
    for (const auto& [fd, what] : wanted_) {
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
      ready.push_back({fd, events, 0});
    }
    if (ready.empty() || ::poll(ready.data(), ready.size(), 0) <= 0) return false;
    for (const pollfd& p : ready) {
      // An earlier action may have closed the socket (and another one may have its number).
      if (p.revents == 0 || !wanted_.contains(p.fd)) continue;
      int mask = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) mask |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
      socketAction(p.fd, mask);
    }
    return true;
  }

 private:
  // curl makes the multi handle's wake-up socket pair without close-on-exec and has no option
  // for it (nor for the name lookups' pairs below); connections are opened by openSocket().
  static CURLM* makeMulti() {
    CloseOnExecScope scope;
    return curl::curlLibrary().multi_init();
  }

  // Every connection's socket, opened close-on-exec.
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // curl's threaded resolver makes a socket pair for each name it looks up, without
  // close-on-exec, and keeps it until the answer is taken; a lookup starts inside add() or
  // socketAction(), and the scope begun here ends when that call returns.
  static int onLookup(void*, void*, void* userp) noexcept {
    auto* self = static_cast<CurlMulti*>(userp);
    if (!self->lookups_) self->lookups_.emplace();
    return 0;
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
    auto* self = static_cast<CurlMulti*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->wanted_.erase(fd);
      auto it = self->watches_.find(fd);
      if (it != self->watches_.end()) {
        retire(self->loop_, it->second);
        self->watches_.erase(it);
      }
      return 0;
    }
    self->wanted_[fd] = what;
    unsigned events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= kReadable;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= kWritable;
    auto& watch = self->watches_[fd];
    if (watch) {
      watch->setEvents(events);
    } else {
      std::weak_ptr<CurlMulti> weak = self->weak_from_this();
      watch = self->loop_.watchFd(fd, events, [weak, fd](unsigned ready) {
        if (auto multi = weak.lock()) {
          int mask = 0;
          if (ready & kReadable) mask |= CURL_CSELECT_IN;
          if (ready & kWritable) mask |= CURL_CSELECT_OUT;
          multi->socketAction(fd, mask);
        }
      });
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) noexcept {
    auto* self = static_cast<CurlMulti*>(userp);
    retire(self->loop_, self->timer_);
    if (timeoutMs < 0) return 0;
    std::weak_ptr<CurlMulti> weak = self->weak_from_this();
    self->timer_ = self->loop_.postDelayed(std::chrono::milliseconds(timeoutMs), [weak] {
      if (auto multi = weak.lock()) multi->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void socketAction(curl_socket_t fd, int mask) {
    auto self = shared_from_this();  // a load's callback may drop the last other owner
    int running = 0;
    curl::curlLibrary().multi_socket_action(multi_, fd, mask, &running);
    lookups_.reset();  // marks what a lookup started meanwhile opened
    process();
  }

  void process();

  RunLoop& loop_;
  CURLM* multi_;
  std::map<curl_socket_t, std::unique_ptr<FdWatch>> watches_;
  std::map<curl_socket_t, int> wanted_;  // what curl waits for on each socket (CURL_POLL_*)
  std::unique_ptr<Timer> timer_;
  std::map<CURL*, std::shared_ptr<Load>> active_;
  std::optional<CloseOnExecScope> lookups_;  // while a call that started a name lookup runs
};

namespace {

int64_t mapCurlError(CURLcode code, long osErrno, long verifyResult) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH ? kURLErrorNotConnectedToInternet
                                    : kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return kURLErrorCannotDecodeContentData;
    case CURLE_TOO_MANY_REDIRECTS:
      return kURLErrorHTTPTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
          return kURLErrorServerCertificateHasBadDate;
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return kURLErrorServerCertificateNotYetValid;
        default:
          return kURLErrorServerCertificateUntrusted;
      }
    case CURLE_SSL_CERTPROBLEM:
      return kURLErrorClientCertificateRequired;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return kURLErrorSecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return kURLErrorCancelled;
    default:
      return kURLErrorUnknown;
  }
}

// The proxy curl takes for `url` ("" for none, which also keeps curl from reading the
// environment itself), from the settings every client of the program follows; their error when
// they cannot be read.
base::Result<std::string> curlProxyFor(ProxySettings& settings, const URL& url) {
  base::Result<std::vector<ProxyEntry>> proxies = settings.proxiesForURL(url);
  if (!proxies.ok()) return proxies.error();
  if (proxies->empty()) return std::string();
  const ProxyEntry& first = proxies->front();
  switch (first.type) {
    case ProxyEntry::Type::kHTTP:
      return proxyURI(first);
    case ProxyEntry::Type::kSOCKS: {
      // The proxy looks the name up, as GIO's SOCKS client lets it.
      std::string uri = proxyURI(first);
      return "socks5h" + uri.substr(uri.find("://"));
    }
    case ProxyEntry::Type::kDirect:
    case ProxyEntry::Type::kAutoConfigurationURL:
      break;
  }
  return std::string();
}

CURLcode addTrustedAuthorities(CURL*, void* sslContext, void* userp) noexcept {
  const auto* file = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// True when both URLs name the same scheme, host and port: an origin that may see what was
// meant for the other.
bool sameOrigin(const URL& a, const URL& b) {
  return base::text::equalsIgnoringCase(a.scheme(), b.scheme()) &&
         base::text::equalsIgnoringCase(a.host(), b.host()) &&
         a.effectivePort() == b.effectivePort();
}

// The most a response's head may hold (status line and fields of every head of one transfer).
constexpr size_t kMaxResponseHeadSize = 256 * 1024;

// A timer that runs this much later than it was due was held up by a loop that could not run: a
// stopped process (SIGSTOP, a debugger), a machine frozen under load. Timers on a loop that runs
// are late by milliseconds at most.
constexpr Duration kLateTimerSlack = std::chrono::seconds(1);

// The reads of waiting input a load makes at its deadline before it gives up (each takes what a
// socket holds, up to curl's buffer).
constexpr int kDeadlineReads = 256;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The state of one load: the protocol hook, file read or curl transfers (one per redirect) that
// answer it, and the delegate. Owned by its connection handle, and by the multi handle while a
// transfer runs. Loop thread only.
class Load final : public URLProtocolClient, public std::enable_shared_from_this<Load> {
 public:
  Load(std::shared_ptr<CurlURLLoader> loader, RunLoop& loop, URLRequest request,
       URLConnectionDelegate delegate)
      : loader_(std::move(loader)),
        loop_(loop),
        original_(request),
        current_(std::move(request)),
        delegate_(std::move(delegate)) {}

  ~Load() override {
    if (easy_) endTransfer();
    endDecoding();
  }

  const URLRequest& original() const { return original_; }
  const URLRequest& current() const { return current_; }

  // Schedules the load's start on the loop, so no callback runs before start() returns.
  void begin() {
    std::weak_ptr<Load> weak = weak_from_this();
    loop_.post([weak] {
      if (auto self = weak.lock()) self->run();
    });
  }

  void cancel() {
    if (ended_) return;
    ended_ = true;
    cookieChanges_.reset();
    retire(loop_, cookieWait_);
    if (easy_) endTransfer();
    retire(loop_, timeout_);
    retire(loop_, deadline_);
    if (protocol_) {
      protocol_->stopLoading();
      loop_.deleteSoon(std::move(protocol_));
    }
  }

  // Hands what curl buffered since the last call to the delegate.
  void deliverPending();
  // The transfer of the current request ended with `code`.
  void complete(CURLcode code);

  // URLProtocolClient.
  void didReceiveResponse(const URLResponse& response) override {
    if (ended_) return;
    response_ = response;
    responseDelivered_ = true;
    if (auto f = delegate_.didReceiveResponse) f(response);
  }
  void didLoadData(std::span<const uint8_t> data) override {
    if (ended_ || data.empty()) return;
    if (!admit(data.size())) return fail(kURLErrorDataLengthExceedsMaximum);
    if (auto f = delegate_.didReceiveData) f(data);
  }
  void didFinishLoading() override { succeed(); }
  void didFailWithError(const base::Error& error) override { fail(error); }

 private:
  static size_t onHeader(char* buffer, size_t size, size_t count, void* userp) noexcept;
  static size_t onBody(char* buffer, size_t size, size_t count, void* userp) noexcept;
  static int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static size_t onReadBody(char* buffer, size_t size, size_t count, void* userp) noexcept;
  static int onSeekBody(void* userp, curl_off_t offset, int origin) noexcept;

  void run();
  // Hands the current request to the first protocol hook that claims it; false when none does.
  bool startHook();
  void loadFile();
  // Sends the current request, once the cookie jar has what it asked for (bringCookieChanges).
  void startTransfer();
  // Asks the jar for the cookie changes other stores hold and it has not yet (a page's newest
  // cookies), for a request that sends the jar's cookies. True when the load waits for them: on
  // this loop, which goes on turning (a cancel ends the wait at once), until they have come or
  // for at most CookieStorage::kPendingChangesWait; startTransfer() then runs again.
  bool bringCookieChanges();
  void cookieChangesBrought();
  void endTransfer();
  // (Re)starts the idle time-out: the current request's time-out interval from now.
  void armTimeout();
  // The idle time-out has come. What the sockets hold is read first; a load that made progress
  // meanwhile goes on. A time-out that comes much later than it was due was held up by a loop
  // that could not run (a stopped process, a debugger, a frozen machine): the connection cannot
  // have been heard being silent for its whole interval, so it gets the interval again. Otherwise
  // the load fails with the time-out error.
  void idleTimeoutCame();
  // The deadline has come: what the sockets hold is read first (an answer that arrived whole
  // while the process could not run ends the load as answered); then a load still running fails
  // with the time-out error.
  void deadlineCame();
  // Reads what the transfer's sockets hold now; true when the load progressed or ended.
  bool readWaitingInput();
  void timedOut();
  // Counts `length` more bytes of the current response's body; false (and nothing counted) when
  // they would take it past the request's limit.
  bool admit(size_t length);
  // Keeps `length` bytes of body for the delegate; false once the body passes its limit.
  bool take(const uint8_t* bytes, size_t length);
  void takeHead();
  // Inflates a body in the gzip or deflate coding as it arrives; a body in any other coding is
  // handed over as it came (the platform asks only for those two and decodes only them).
  void prepareDecoding();
  bool decode(const uint8_t* bytes, size_t length);
  void endDecoding();
  void followRedirect();
  void fail(int64_t code) { fail(makeURLError(code, current_.url().absoluteString())); }
  void fail(const base::Error& error);
  void succeed();

  std::shared_ptr<CurlURLLoader> loader_;
  RunLoop& loop_;
  URLRequest original_;
  URLRequest current_;
  URLConnectionDelegate delegate_;
  bool ended_ = false;  // cancelled, or the final callback was made
  std::unique_ptr<URLProtocol> protocol_;
  std::unique_ptr<Timer> timeout_;   // re-armed on every sign of progress
  TimePoint timeoutDue_;             // when timeout_ is due, on the loop's clock
  uint64_t progressCount_ = 0;       // raised with every re-arm that progress brings
  std::unique_ptr<Timer> deadline_;  // armed once, for the whole load
  // While the current request waits for the jar's changes on their way, and how long it may.
  std::unique_ptr<CookieStorage::ChangesOnTheirWay> cookieChanges_;
  std::unique_ptr<Timer> cookieWait_;
  bool cookieChangesBrought_ = false;  // for the current request

  // The current transfer.
  std::shared_ptr<CurlMulti> multi_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::string proxy_;  // the transfer's proxy, as curl takes it; empty when it goes directly
  int redirects_ = 0;

  // Filled by curl's callbacks, taken by deliverPending().
  bool progressed_ = false;
  int status_ = 0;
  std::string httpVersion_;
  HTTPHeaderFields headers_;
  bool headComplete_ = false;
  base::Bytes pendingData_;
  std::unique_ptr<z_stream> inflater_;  // while the body is in gzip or deflate coding
  bool rawDeflateTried_ = false;        // "deflate" sent without its zlib wrapper
  bool decodeFailed_ = false;
  uint64_t bodyLength_ = 0;  // decoded bytes of the current response's body
  bool bodyTooLarge_ = false;
  uint64_t bodyRead_ = 0;  // bytes of a body stream handed to curl by this transfer
  bool bodyStreamFailed_ = false;
  size_t headBytes_ = 0;  // bytes of response heads received by this transfer
  bool headTooLarge_ = false;
  int64_t uploaded_ = 0;
  int64_t downloaded_ = 0;

  // Taken from the head.
  bool headTaken_ = false;
  bool redirectPending_ = false;  // the response redirects; its body is held until the decision
  bool responseDelivered_ = false;
  URLResponse response_;
  int64_t uploadReported_ = 0;
};

void CurlMulti::process() {
  std::vector<std::pair<std::shared_ptr<Load>, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* message = curl::curlLibrary().multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = active_.find(message->easy_handle);
    if (it != active_.end()) done.emplace_back(it->second, message->data.result);
  }
  std::vector<std::shared_ptr<Load>> loads;
  for (auto& [easy, load] : active_) loads.push_back(load);
  for (auto& load : loads) load->deliverPending();
  for (auto& [load, code] : done) load->complete(code);
}

void Load::run() {
  if (ended_) return;
  auto self = shared_from_this();
  if (const auto& deadline = current_.deadlineInterval()) {
    std::weak_ptr<Load> weak = weak_from_this();
    deadline_ = loop_.postDelayed(seconds(std::max(*deadline, 0.0)), [weak] {
      if (auto self = weak.lock()) self->deadlineCame();
    });
  }
  if (startHook()) return;
  if (current_.cachePolicy() == URLRequestCachePolicy::kReturnCacheDataDontLoad) {
    fail(kURLErrorCannotLoadFromNetwork);
    return;
  }
  const URL& url = current_.url();
  if (url.isFileURL()) {
    loadFile();
    return;
  }
  if (!(url.hasScheme("http") || url.hasScheme("https")) || url.host().empty()) {
    fail(kURLErrorUnsupportedURL);
    return;
  }
  multi_ = loader_->multiFor(loop_);
  startTransfer();
}

bool Load::startHook() {
  std::shared_ptr<const URLProtocolClass> hook = loader_->protocolClassForRequest(current_);
  if (!hook) return false;
  bodyLength_ = 0;
  protocol_ = hook->create ? hook->create(current_, *this) : nullptr;
  if (!protocol_) {
    fail(kURLErrorUnsupportedURL);
    return true;
  }
  protocol_->startLoading();
  return true;
}

void Load::loadFile() {
  // A URL that names no file of this machine (another host's, or a name no file may hold, such
  // as one with a NUL or a "/" inside) is one whose file is not here.
  std::optional<std::string> named = current_.url().fileSystemPath();
  if (!named) return fail(kURLErrorFileDoesNotExist);
  const std::string& path = *named;
  // Opened once without waiting (a FIFO's open and read would hold this loop's thread for good)
  // and judged on the descriptor: only a regular file is read, at most the request's limit.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(errno == ENOENT || errno == ENOTDIR ? kURLErrorFileDoesNotExist
                                                    : kURLErrorNoPermissionsToReadFile);
  }
  struct stat info {};
  URLErrorCode refusal = kURLErrorUnknown;
  if (::fstat(fd, &info) != 0) {
    refusal = kURLErrorNoPermissionsToReadFile;
  } else if (S_ISDIR(info.st_mode)) {
    refusal = kURLErrorFileIsDirectory;
  } else if (!S_ISREG(info.st_mode)) {
    refusal = kURLErrorNoPermissionsToReadFile;
  }
  const uint64_t limit = current_.maximumBodyLength().value_or(UINT64_MAX);
  base::Bytes data;
  uint8_t buffer[65536];
  while (refusal == kURLErrorUnknown) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refusal = kURLErrorNoPermissionsToReadFile;
    if (n <= 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<uint64_t>(n) > limit) {
      refusal = kURLErrorDataLengthExceedsMaximum;
      break;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  if (refusal != kURLErrorUnknown) return fail(refusal);
  auto self = shared_from_this();
  didReceiveResponse(URLResponse(current_.url(),
                                 mimeTypeForPathExtension(current_.url().pathExtension()),
                                 static_cast<int64_t>(data.size()), ""));
  didLoadData(data);
  succeed();
}

bool Load::bringCookieChanges() {
  if (!current_.httpShouldHandleCookies() || !current_.bringsCookieChanges() ||
      current_.allHTTPHeaderFields().contains("Cookie")) {
    return false;
  }
  std::shared_ptr<CookieStorage> storage = loader_->cookieStorage();
  if (!storage) return false;
  std::weak_ptr<Load> weak = weak_from_this();
  // The handle is dropped on this loop's thread before the loop goes (cancel() at the latest),
  // and once dropped the post below is never made.
  RunLoop* loop = &loop_;
  cookieChanges_ = storage->bringChanges([weak, loop] {
    loop->post([weak] {
      if (auto self = weak.lock()) self->cookieChangesBrought();
    });
  });
  if (!cookieChanges_) return false;
  // A store that never answers delays the request; it does not stop it.
  cookieWait_ = loop_.postDelayed(CookieStorage::kPendingChangesWait, [weak] {
    if (auto self = weak.lock()) self->cookieChangesBrought();
  });
  return true;
}

void Load::cookieChangesBrought() {
  if (ended_ || !cookieChanges_) return;
  cookieChanges_.reset();
  retire(loop_, cookieWait_);
  cookieChangesBrought_ = true;
  startTransfer();
}

void Load::startTransfer() {
  if (!std::exchange(cookieChangesBrought_, false) && bringCookieChanges()) return;
  status_ = 0;
  httpVersion_.clear();
  headers_ = HTTPHeaderFields();
  headComplete_ = headTaken_ = redirectPending_ = responseDelivered_ = false;
  pendingData_.clear();
  endDecoding();
  decodeFailed_ = false;
  bodyLength_ = 0;
  bodyTooLarge_ = false;
  headBytes_ = 0;
  headTooLarge_ = false;
  bodyRead_ = 0;
  bodyStreamFailed_ = false;
  uploaded_ = downloaded_ = uploadReported_ = 0;

  // curl sends header text as it is given: a line break would start a field (or a request) of
  // the caller's making, and a NUL would cut the field short.
  for (const auto& [name, value] : current_.allHTTPHeaderFields().entries()) {
    const std::string_view forbidden("\r\n\0", 3);
    if (name.find_first_of(forbidden) != std::string::npos ||
        value.find_first_of(forbidden) != std::string::npos) {
      return fail(kURLErrorBadURL);
    }
  }

  easy_ = curl::curlLibrary().easy_init();
  if (!easy_) return fail(kURLErrorUnknown);
  const URL& url = current_.url();
  const std::string target = url.withoutFragment().absoluteString();
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_URL, target.c_str());
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                                  static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS 1.0 and 1.1 are refused whatever the system's policy allows; a server that speaks
  // nothing newer fails as any other handshake does.
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_SSLVERSION,
                                  static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  base::Result<std::string> proxy = curlProxyFor(*loader_->proxySettings(), url);
  if (!proxy.ok()) {
    curl::curlLibrary().easy_cleanup(easy_);
    easy_ = nullptr;
    return fail(proxy.error());
  }
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_PROXY, proxy->c_str());
  proxy_ = *proxy;
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Load::onHeader);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Load::onBody);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Load::onProgress);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  const std::string& caFile = loader_->options().additionalCAFile;
  if (!caFile.empty()) {
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &addTrustedAuthorities);
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &caFile);
    // A cached authority store would carry the extra authority over to other transfers.
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  const std::string& method = current_.httpMethod();
  const base::Bytes& body = current_.httpBody();
  const bool sendsBody =
      method != "GET" && method != "HEAD" && (method == "POST" || current_.httpBodyLength() > 0);
  if (method == "GET") {
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST")
      curl::curlLibrary().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody) {
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_POST, 1L);
    curl::curlLibrary().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(current_.httpBodyLength()));
    if (current_.httpBodyStream()) {
      // The body is read a piece at a time as curl sends it, never held whole.
      curl::curlLibrary().easy_setopt(easy_, CURLOPT_READFUNCTION, &Load::onReadBody);
      curl::curlLibrary().easy_setopt(easy_, CURLOPT_READDATA, this);
      curl::curlLibrary().easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Load::onSeekBody);
      curl::curlLibrary().easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    } else {
      curl::curlLibrary().easy_setopt(
          easy_, CURLOPT_POSTFIELDS,
          body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
  }

  HTTPHeaderFields fields = current_.allHTTPHeaderFields();
  if (sendsBody && !fields.contains("Content-Type")) {
    fields.set("Content-Type", "application/x-www-form-urlencoded");
  }
  // The coding curl would decode itself fails the load on a coding it does not know (a peer's
  // own, as "rc4"); the loader asks for gzip and deflate and decodes those (prepareDecoding).
  if (!fields.contains("Accept-Encoding")) fields.set("Accept-Encoding", "gzip, deflate");
  // The request goes out at once, without waiting for "100 Continue".
  if (!fields.contains("Expect")) fields.set("Expect", "");
  if (current_.httpShouldHandleCookies() && !fields.contains("Cookie")) {
    if (auto storage = loader_->cookieStorage()) {
      const std::string cookies = storage->cookieHeaderForURL(url);
      if (!cookies.empty()) fields.set("Cookie", cookies);
    }
  }
  for (const auto& [name, value] : fields.entries()) {
    // curl removes a field given as "Name:" and sends an empty one given as "Name;".
    const std::string line =
        value.empty() ? name + (name == "Expect" ? ":" : ";") : name + ": " + value;
    headerList_ = curl::curlLibrary().slist_append(headerList_, line.c_str());
  }
  curl::curlLibrary().easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  armTimeout();
  if (!multi_->add(easy_, shared_from_this())) {
    curl::curlLibrary().easy_cleanup(easy_);
    easy_ = nullptr;
    fail(kURLErrorUnknown);
  }
}

void Load::endTransfer() {
  multi_->remove(easy_);
  curl::curlLibrary().easy_cleanup(easy_);
  easy_ = nullptr;
  curl::curlLibrary().slist_free_all(headerList_);
  headerList_ = nullptr;
}

void Load::armTimeout() {
  retire(loop_, timeout_);
  // A time-out that is not positive means the default one.
  const Duration interval = seconds(current_.timeoutInterval() > 0 ? current_.timeoutInterval()
                                                                   : kDefaultTimeoutInterval);
  timeoutDue_ = loop_.now() + interval;
  std::weak_ptr<Load> weak = weak_from_this();
  timeout_ = loop_.postDelayed(interval, [weak] {
    if (auto self = weak.lock()) self->idleTimeoutCame();
  });
}

void Load::idleTimeoutCame() {
  if (ended_) return;
  auto self = shared_from_this();
  const TimePoint due = timeoutDue_;
  if (readWaitingInput()) return;
  if (loop_.now() - due > kLateTimerSlack) {
    armTimeout();
    return;
  }
  timedOut();
}

void Load::deadlineCame() {
  if (ended_) return;
  auto self = shared_from_this();
  // An answer may wait in more pieces than one read takes: read until the sockets are empty or
  // the load has ended, a bounded number of times.
  for (int i = 0; i < kDeadlineReads && !ended_ && easy_ && multi_ && multi_->readWaiting(); ++i) {
  }
  if (!ended_) timedOut();
}

bool Load::readWaitingInput() {
  if (!easy_ || !multi_) return false;
  const uint64_t before = progressCount_;
  multi_->readWaiting();
  return ended_ || progressCount_ != before;
}

void Load::timedOut() {
  if (easy_) endTransfer();
  fail(kURLErrorTimedOut);
}

bool Load::admit(size_t length) {
  const std::optional<uint64_t>& limit = current_.maximumBodyLength();
  if (limit && length > *limit - std::min(*limit, bodyLength_)) return false;
  bodyLength_ += length;
  return true;
}

bool Load::take(const uint8_t* bytes, size_t length) {
  if (!admit(length)) {
    bodyTooLarge_ = true;
    return false;
  }
  pendingData_.insert(pendingData_.end(), bytes, bytes + length);
  return true;
}

size_t Load::onHeader(char* buffer, size_t size, size_t count, void* userp) noexcept {
  auto* self = static_cast<Load*>(userp);
  std::string_view line(buffer, size * count);
  // Every head of the response counts (interim ones and those of redirects included): a server
  // that never ends its head is stopped once the heads pass the limit.
  self->headBytes_ += line.size();
  if (self->headBytes_ > kMaxResponseHeadSize) {
    self->headTooLarge_ = true;
    return 0;  // stops the transfer; complete() reports the response as bad
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  self->progressed_ = true;
  if (line.starts_with("HTTP/")) {
    // A new head (after "100 Continue" the final one follows).
    self->headers_ = HTTPHeaderFields();
    self->headComplete_ = false;
    const size_t space = line.find(' ');
    self->httpVersion_ = std::string(line.substr(0, space));
    self->status_ = space == std::string_view::npos
                        ? 0
                        : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (self->status_ >= 200) {
      self->headComplete_ = true;
      self->prepareDecoding();
    }
  } else if ((line[0] == ' ' || line[0] == '\t') && !self->headers_.empty()) {
    // A folded continuation of the previous field, joined to it in place: a head of many
    // continuation lines costs no more than its length.
    self->headers_.appendToLast(" ");
    self->headers_.appendToLast(base::text::trim(line, base::text::kSpaceAndTab));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    self->headers_.append(line.substr(0, colon),
                          base::text::trim(line.substr(colon + 1), base::text::kSpaceAndTab));
  }
  return size * count;
}

size_t Load::onBody(char* buffer, size_t size, size_t count, void* userp) noexcept {
  auto* self = static_cast<Load*>(userp);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  self->progressed_ = true;
  // Returning less than given stops the transfer; complete() reports why.
  if (self->inflater_) return self->decode(bytes, size * count) ? size * count : 0;
  return self->take(bytes, size * count) ? size * count : 0;
}

void Load::prepareDecoding() {
  endDecoding();
  auto coding = headers_.value("Content-Encoding");
  if (!coding) return;
  const std::string name = base::text::toLower(base::text::trim(*coding, base::text::kSpaceAndTab));
  if (name != "gzip" && name != "x-gzip" && name != "deflate") return;
  inflater_ = std::make_unique<z_stream>();
  // 47: a zlib or a gzip header, found automatically.
  if (inflateInit2(inflater_.get(), 47) != Z_OK) inflater_.reset();
  rawDeflateTried_ = name != "deflate";
}

bool Load::decode(const uint8_t* bytes, size_t length) {
  z_stream& stream = *inflater_;
  stream.next_in = const_cast<Bytef*>(bytes);
  stream.avail_in = static_cast<uInt>(length);
  uint8_t out[16384];
  while (stream.avail_in > 0) {
    stream.next_out = out;
    stream.avail_out = sizeof out;
    int status = inflate(&stream, Z_NO_FLUSH);
    // Counted as it comes out: a small coded body that inflates without end stops at the limit.
    if (!take(out, sizeof out - stream.avail_out)) return false;
    if (status == Z_STREAM_END) return true;  // anything after the stream is ignored
    if (status == Z_DATA_ERROR && !rawDeflateTried_ && stream.total_out == 0) {
      // Some servers send "deflate" as a bare deflate stream: start again without the wrapper.
      // Nothing came out yet, so this is the body's first piece.
      rawDeflateTried_ = true;
      inflateEnd(&stream);
      stream = z_stream{};
      if (inflateInit2(&stream, -15) != Z_OK) break;
      stream.next_in = const_cast<Bytef*>(bytes);
      stream.avail_in = static_cast<uInt>(length);
      continue;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    if (status == Z_BUF_ERROR && stream.avail_out != 0) break;
  }
  if (stream.avail_in == 0) return true;
  decodeFailed_ = true;
  return false;
}

void Load::endDecoding() {
  if (inflater_) inflateEnd(inflater_.get());
  inflater_.reset();
}

size_t Load::onReadBody(char* buffer, size_t size, size_t count, void* userp) noexcept {
  auto* self = static_cast<Load*>(userp);
  const std::shared_ptr<const URLRequestBodyStream>& stream = self->current_.httpBodyStream();
  const uint64_t length = stream->length();
  if (self->bodyRead_ >= length) return 0;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(size * count, length - self->bodyRead_));
  base::Result<size_t> read =
      stream->readAt(self->bodyRead_, std::span(reinterpret_cast<uint8_t*>(buffer), want));
  // A source that fails or ends before the length announced would leave the server waiting
  // for the rest: the transfer stops, and complete() reports it.
  if (!read.ok() || *read == 0) {
    self->bodyStreamFailed_ = true;
    return CURL_READFUNC_ABORT;
  }
  self->bodyRead_ += *read;
  return *read;
}

int Load::onSeekBody(void* userp, curl_off_t offset, int origin) noexcept {
  auto* self = static_cast<Load*>(userp);
  // curl rewinds only to resend the body from its start (or a point it has sent).
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<uint64_t>(offset) > self->current_.httpBodyLength()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  self->bodyRead_ = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int Load::onProgress(void* userp, curl_off_t, curl_off_t downloaded, curl_off_t,
                     curl_off_t uploaded) noexcept {
  auto* self = static_cast<Load*>(userp);
  if (uploaded != self->uploaded_ || downloaded != self->downloaded_) self->progressed_ = true;
  self->uploaded_ = uploaded;
  self->downloaded_ = downloaded;
  return 0;
}

void Load::takeHead() {
  headTaken_ = true;
  response_ = URLResponse::httpResponse(current_.url(), status_, headers_, httpVersion_);
  if (current_.httpShouldHandleCookies()) {
    if (auto storage = loader_->cookieStorage()) {
      // The cookies taken are kept in the jar; the load needs no list of them.
      (void)storage->setCookiesFromResponseHeaders(headers_, current_.url(),
                                                   current_.mainDocumentURL());
    }
  }
  if (isRedirectStatus(status_)) {
    if (auto location = headers_.value("Location")) {
      auto next = URL::parse(*location, current_.url());
      redirectPending_ = next && (next->hasScheme("http") || next->hasScheme("https"));
    }
  }
}

void Load::deliverPending() {
  if (ended_) return;
  auto self = shared_from_this();
  if (progressed_) {
    progressed_ = false;
    ++progressCount_;
    armTimeout();
  }
  if (uploaded_ > uploadReported_) {
    const int64_t step = uploaded_ - uploadReported_;
    uploadReported_ = uploaded_;
    if (auto f = delegate_.didSendBodyData) {
      f(step, uploadReported_, static_cast<int64_t>(current_.httpBodyLength()));
      if (ended_) return;
    }
  }
  if (headComplete_ && !headTaken_) takeHead();
  if (!headTaken_ || redirectPending_) return;
  if (!responseDelivered_) {
    responseDelivered_ = true;
    if (auto f = delegate_.didReceiveResponse) {
      f(response_);
      if (ended_) return;
    }
  }
  if (!pendingData_.empty()) {
    base::Bytes data;
    data.swap(pendingData_);
    if (auto f = delegate_.didReceiveData) f(data);
  }
}

void Load::complete(CURLcode code) {
  if (ended_ || !easy_) return;
  auto self = shared_from_this();
  long osErrno = 0, verifyResult = 0, connectStatus = 0;
  curl::curlLibrary().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  curl::curlLibrary().easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  curl::curlLibrary().easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  curl_off_t uploaded = 0;
  if (curl::curlLibrary().easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
      uploaded > uploaded_) {
    uploaded_ = uploaded;
  }
  endTransfer();
  retire(loop_, timeout_);
  deliverPending();
  if (ended_) return;
  if (bodyTooLarge_) return fail(kURLErrorDataLengthExceedsMaximum);
  if (decodeFailed_) return fail(kURLErrorCannotDecodeContentData);
  if (headTooLarge_) return fail(kURLErrorBadServerResponse);
  if (bodyStreamFailed_) return fail(kURLErrorRequestBodyStreamExhausted);
  if (code != CURLE_OK && connectStatus >= 300 && !proxy_.empty()) {
    // The proxy would not open the tunnel: its answer, not the server's, is the cause.
    std::optional<URL> proxy = URL::parse(proxy_);
    std::string named =
        proxy ? bracketedHost(proxy->host()) + ":" + std::to_string(proxy->port().value_or(0))
              : std::string("(unnamed)");
    return fail(makeProxyRefusedError(named, static_cast<int>(connectStatus), "",
                                      current_.url().absoluteString()));
  }
  if (code != CURLE_OK) return fail(mapCurlError(code, osErrno, verifyResult));
  if (!headTaken_) return fail(kURLErrorBadServerResponse);
  if (redirectPending_) return followRedirect();
  succeed();
}

void Load::followRedirect() {
  URLRequest next = current_;
  next.setURL(*URL::parse(*headers_.value("Location"), current_.url()));
  const std::string& method = current_.httpMethod();
  // As browsers do: 307 and 308 repeat the request as it was; 301 and 302 turn only a POST into
  // a GET (an upload by another method must not be lost by becoming a GET); 303 asks for a GET
  // whatever the method, except that a HEAD stays a HEAD.
  const bool becomesGET = (status_ == 303 && method != "HEAD") ||
                          ((status_ == 301 || status_ == 302) && method == "POST");
  HTTPHeaderFields fields = next.allHTTPHeaderFields();
  if (becomesGET) {
    next.setHTTPMethod("GET");
    next.setHTTPBody(base::Bytes());
    fields.remove("Content-Type");
    fields.remove("Content-Length");
  }
  if (!sameOrigin(current_.url(), next.url())) {
    // Credentials and cookies the caller set were meant for the origin asked first; the next
    // one gets the cookies the store holds for it instead.
    fields.remove("Authorization");
    fields.remove("Proxy-Authorization");
    fields.remove("Cookie");
  }
  next.setAllHTTPHeaderFields(std::move(fields));
  if (++redirects_ > loader_->options().maximumRedirects) {
    return fail(kURLErrorHTTPTooManyRedirects);
  }
  if (auto f = delegate_.willSendRequest) {
    auto answer = f(next, response_);
    if (ended_) return;
    if (!answer) {
      // Not followed: the redirect response is the answer.
      redirectPending_ = false;
      deliverPending();
      if (!ended_) succeed();
      return;
    }
    next = std::move(*answer);
  }
  current_ = std::move(next);
  redirectPending_ = false;
  // The target is a request of its own: the hooks may answer it as they may answer the first one
  // (the application's whitelist answers a host off its list itself, so a redirect cannot carry
  // a load past it).
  if (startHook()) return;
  if (!(current_.url().hasScheme("http") || current_.url().hasScheme("https"))) {
    return fail(kURLErrorUnsupportedURL);
  }
  startTransfer();
}

void Load::fail(const base::Error& error) {
  if (ended_) return;
  auto self = shared_from_this();
  cancel();
  if (auto f = delegate_.didFailWithError) f(error);
}

void Load::succeed() {
  if (ended_) return;
  auto self = shared_from_this();
  cancel();
  if (auto f = delegate_.didFinishLoading) f();
}

namespace {

// The handle a caller holds; cancels the load when dropped.
class CurlConnection final : public URLConnection {
 public:
  explicit CurlConnection(std::shared_ptr<Load> load) : load_(std::move(load)) {}
  ~CurlConnection() override { load_->cancel(); }
  void cancel() override { load_->cancel(); }
  const URLRequest& originalRequest() const override { return load_->original(); }
  const URLRequest& currentRequest() const override { return load_->current(); }

 private:
  std::shared_ptr<Load> load_;
};

}  // namespace
}  // namespace curl

CurlURLLoader::CurlURLLoader(Options options) : options_(std::move(options)) {
  if (!options_.proxySettings) options_.proxySettings = ProxySettings::system();
}

CurlURLLoader::~CurlURLLoader() = default;

std::shared_ptr<CurlURLLoader> CurlURLLoader::create(Options options) {
  return std::shared_ptr<CurlURLLoader>(new CurlURLLoader(std::move(options)));
}

std::shared_ptr<CookieStorage> CurlURLLoader::cookieStorage() const {
  return options_.cookieStorage;
}

std::shared_ptr<curl::CurlMulti> CurlURLLoader::multiFor(RunLoop& loop) {
  std::lock_guard lock(multisMutex_);
  // Loops come and go (each synchronous load has one); forget those whose multi has ended.
  std::erase_if(multis_, [&](const auto& entry) { return entry.second.expired(); });
  auto& weak = multis_[&loop];
  auto multi = weak.lock();
  if (!multi) {
    multi = std::make_shared<curl::CurlMulti>(loop);
    weak = multi;
  }
  return multi;
}

std::unique_ptr<URLConnection> CurlURLLoader::start(const URLRequest& request,
                                                    URLConnectionDelegate delegate) {
  RunLoop* loop = RunLoop::current();
  if (loop == nullptr && RunLoop::main() != nullptr && RunLoop::main()->isCurrentThread()) {
    loop = RunLoop::main();
  }
  // Loads report on the caller's loop; starting one on a thread without a loop is a fault of the
  // caller.
  PORTICO_CHECK(loop != nullptr);
  auto load = std::make_shared<curl::Load>(shared_from_this(), *loop, request, std::move(delegate));
  load->begin();
  return std::make_unique<curl::CurlConnection>(std::move(load));
}

}  // namespace portico::platform::net
