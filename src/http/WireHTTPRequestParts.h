#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::platform {
class Timer;
namespace net {
class HTTPAuthentication;
}
}  // namespace portico::platform

namespace portico::http {

class WireDataDecompressor;
class WireFileStream;
class WireHTTPRequest;

// The parts a WireHTTPRequest keeps its state in, one per concern. Each is owned by its request
// and follows the request's thread rule: set up before the request starts, then used on the
// request's thread (the result readers after the finish or fail callback).

// Who the request is to the server and to a proxy: the credentials it was given, the challenge
// exchanges under way and what was last applied, and where credentials may be looked up, kept and
// asked for.
struct WireRequestAuthentication {
  std::optional<std::string> username, password, domain, authenticationScheme;
  std::optional<std::string> proxyUsername, proxyPassword, proxyDomain;
  std::optional<std::string> proxyAuthenticationScheme, authenticationRealm,
      proxyAuthenticationRealm;
  std::shared_ptr<platform::net::HTTPAuthentication> requestAuthentication, proxyAuthentication;
  base::DictionaryRef requestCredentials, proxyCredentials;
  int32_t authenticationRetryCount = 0;
  int32_t proxyAuthenticationRetryCount = 0;
  // The Authorization header sent was the pre-emptive Basic one built from username/password.
  bool sentPreemptiveBasic = false;
  // An NTLM exchange keeps its connection for the next leg, even where persistence is off.
  bool keepConnectionForAuthentication = false;
  // Attempts are numbered as their read streams are made; the authentication objects take the
  // challenge of each attempt's response once. (A stream's address is no name for it: a new
  // stream may be made where a freed one was.)
  uint64_t attemptNumber = 0;
  uint64_t authenticationResponseSeen = 0;
  // 1 while a server challenge waits for an answer, 2 for a proxy's; 0 otherwise.
  int32_t authenticationNeeded = 0;
  bool shouldPresentAuthenticationDialog = false;
  bool shouldPresentProxyAuthenticationDialog = true;
  bool shouldPresentCredentialsBeforeChallenge = true;
  bool useKeychainPersistence = false;
  bool useSessionPersistence = true;

  // Takes over the caller's settings of `other`: the credentials given for the server and the
  // proxy, whether a sheet may ask for them and where they are kept (nothing of an exchange).
  void copySettingsFrom(const WireRequestAuthentication& other) {
    username = other.username;
    password = other.password;
    domain = other.domain;
    proxyUsername = other.proxyUsername;
    proxyPassword = other.proxyPassword;
    proxyDomain = other.proxyDomain;
    shouldPresentAuthenticationDialog = other.shouldPresentAuthenticationDialog;
    shouldPresentProxyAuthenticationDialog = other.shouldPresentProxyAuthenticationDialog;
    shouldPresentCredentialsBeforeChallenge = other.shouldPresentCredentialsBeforeChallenge;
    useKeychainPersistence = other.useKeychainPersistence;
    useSessionPersistence = other.useSessionPersistence;
  }
};

// The proxy the request goes through: the one given, or the one a proxy auto-configuration
// script names, with the fetch of that script while it runs.
struct WireRequestProxy {
  std::optional<std::string> proxyHost;
  int32_t proxyPort = 0;
  std::optional<std::string> proxyType;
  std::optional<platform::net::URL> PACurl;
  bool isPACFileRequest = false;
  std::shared_ptr<WireHTTPRequest> PACFileRequest;
  int PACFileDescriptor = -1;  // the local PAC file while it is read
  base::Bytes PACFileData;
  std::unique_ptr<platform::Timer> PACReadTimer;
  std::unique_ptr<platform::Timer> pacRetry;
  // Called on the request's own thread when a PAC file request ends (finished or failed).
  std::function<void(WireHTTPRequest&)> PACFileRequestEnded;

  // Takes over the proxy `other` was given (none of a script fetch under way).
  void copySettingsFrom(const WireRequestProxy& other) {
    proxyHost = other.proxyHost;
    proxyPort = other.proxyPort;
    proxyType = other.proxyType;
    PACurl = other.PACurl;
  }
};

// What the request has told its progress delegates, and the timers that check its status and put
// a stream the bandwidth budget took off the loop back on it.
struct WireRequestProgress {
  bool showAccurateProgress = true;
  bool shouldResetUploadProgress = true;
  bool shouldResetDownloadProgress = true;
  bool updatedProgress = false;
  uint64_t totalBytesSent = 0;
  uint64_t lastBytesSent = 0;
  uint64_t lastBytesRead = 0;
  uint64_t uploadBufferSize = 0;
  std::unique_ptr<platform::Timer> statusTimer;
  // Puts a stream the budget took off the loop back at the wake-up time.
  std::unique_ptr<platform::Timer> throttleWakeUpTimer;
};

// The response as it arrives: status, head, cookies, the body in memory or on its way to a file,
// and how much of it has come.
struct WireResponseState {
  int32_t responseStatusCode = 0;
  std::optional<std::string> responseStatusMessage;
  std::optional<platform::net::HTTPHeaderFields> responseHeaders;
  std::vector<platform::net::HTTPCookie> responseCookies;
  std::optional<base::Bytes> rawResponseData;
  std::unique_ptr<WireDataDecompressor> dataDecompressor;
  // What a body kept compressed in memory decodes to, counted as it arrives (the bytes are
  // inflated and dropped; the body is inflated again when it is read). Counting stops for a body
  // that does not decode: it will not inflate when it is read either.
  std::unique_ptr<WireDataDecompressor> inflatedSizeCounter;
  uint64_t inflatedBodySize = 0;
  bool inflatedSizeCountStopped = false;
  // Of a body inflated for a data delegate or block: while the main thread has yet to take the
  // pieces handed to it in the last step, the stream is not read, and the compressed bytes read
  // but not inflated yet wait here.
  bool inflationWaitsForMainThread = false;
  base::Bytes inflationBacklog;
  uint64_t responseEncoding = 0;
  // An XML body without a charset: its text is read in the encoding the document itself names
  // (byte-order mark or declaration), responseEncoding (UTF-8) being only the default.
  bool encodingFromDocument = false;
  std::optional<std::string> temporaryUncompressedDataDownloadPath;
  std::unique_ptr<WireFileStream> fileDownloadOutputStream;
  std::unique_ptr<WireFileStream> inflatedFileDownloadOutputStream;
  bool fileAppend = false;
  uint64_t partialDownloadSize = 0;
  uint64_t contentLength = 0;
  uint64_t totalBytesRead = 0;
  bool downloadComplete = false;
};

}  // namespace portico::http
