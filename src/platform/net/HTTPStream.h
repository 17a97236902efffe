#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {
class RunLoop;
}

namespace portico::platform::net {

// Error domains of the errors an HTTPStream reports. Socket errors carry the errno value in
// kHTTPStreamPOSIXErrorDomain; a connection that drops before its response is complete is
// kHTTPStreamNetworkErrorDomain / kHTTPStreamErrorNetworkConnectionLost; TLS failures are
// kHTTPStreamTLSErrorDomain with a code from kTLSErrorFirst to kTLSErrorLast.
inline constexpr const char* kHTTPStreamPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kHTTPStreamNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr const char* kHTTPStreamTLSErrorDomain = "NSOSStatusErrorDomain";
inline constexpr int64_t kHTTPStreamErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kHTTPStreamErrorCannotFindHost = -1003;
inline constexpr int64_t kHTTPStreamErrorBadServerResponse = -1011;
inline constexpr int64_t kHTTPStreamErrorUnsupportedProxy = -1000;
// TLS codes: a protocol failure, an untrusted or invalid certificate chain, a closed TLS session.
inline constexpr int64_t kTLSErrorProtocol = -9800;
inline constexpr int64_t kTLSErrorClosedAbort = -9806;
inline constexpr int64_t kTLSErrorCertificateChainInvalid = -9807;
inline constexpr int64_t kTLSErrorFirst = -9818;
inline constexpr int64_t kTLSErrorLast = -9800;

// What HTTPBodySource::read() returns when the body has bytes left but may not hand them over
// yet (a throttled body whose budget is spent).
inline constexpr size_t kHTTPBodyPaused = static_cast<size_t>(-1);

// The body of a request, read by the stream as it sends. Implementations: memory and file
// sources below, or the caller's own (a throttled wrapper). Used on the stream's loop thread.
class HTTPBodySource {
 public:
  virtual ~HTTPBodySource() = default;
  // Reads up to `capacity` bytes into `buffer`; 0 at the end of the body; kHTTPBodyPaused when
  // nothing may be sent now: the stream then stops sending (it still reads an early answer) until
  // it is scheduled again, and reads the body anew then.
  virtual base::Result<size_t> read(uint8_t* buffer, size_t capacity) = 0;
};

// A body source over bytes in memory, shared with the caller (not copied).
std::unique_ptr<HTTPBodySource> makeMemoryBodySource(std::shared_ptr<const base::Bytes> bytes);
// A body source over the file at `path`; fails when the file cannot be opened.
base::Result<std::unique_ptr<HTTPBodySource>> makeFileBodySource(const std::string& path);

// The request message: method, target and header fields, as the stream sends them. Header names
// keep their case; setHeaderFieldValue replaces an earlier field of the same name (compared
// without case). Value type.
struct HTTPRequestMessage {
  std::string method = "GET";
  std::string scheme;      // "http" or "https" (any case)
  std::string host;        // without IPv6 brackets
  int port = 0;            // the port to connect to
  std::string target;      // origin-form request target: "/path?query"
  std::string hostHeader;  // value of the Host field ("host" or "host:port")
  bool useHTTPVersion10 = false;
  std::vector<std::pair<std::string, std::string>> headers;

  void setHeaderFieldValue(std::string_view name, std::string_view value);
  // The value of the field `name` (compared without case), if set.
  std::optional<std::string> headerFieldValue(std::string_view name) const;
};

// The head of a response: status, version and fields. Fields that came more than once are joined
// with ", " under the first spelling of the name, in order of first appearance.
struct HTTPResponseHead {
  int statusCode = 0;
  std::string statusLine;   // the whole first line, "HTTP/1.1 200 OK"
  std::string httpVersion;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the field `name` (compared without case), if present.
  std::optional<std::string> headerFieldValue(std::string_view name) const;
};

// TLS settings of an https stream. With validation off any certificate and host name is accepted.
// A client certificate is given as PEM files (certificate chain, private key).
struct HTTPStreamTLSSettings {
  bool validatesCertificateChain = true;
  std::string clientCertificateChainPath;
  std::string clientPrivateKeyPath;
  // Extra trusted roots (PEM file), for tests and private servers; empty uses the system's.
  std::string extraTrustedCertificatesPath;
};

// A proxy the stream connects through. An HTTP proxy gets absolute-form requests for http URLs
// and a CONNECT tunnel for https URLs; a CONNECT it refuses (a 407, say) is delivered as the
// response. A SOCKS proxy is spoken to as SOCKS5 without authentication, naming the target host;
// a refusal fails with kHTTPStreamErrorUnsupportedProxy.
struct HTTPStreamProxySettings {
  enum class Type { kHTTP, kSOCKS };
  Type type = Type::kHTTP;
  std::string host;
  int port = 0;
  // Header fields sent on the CONNECT request only (an HTTP proxy's own credentials for an https
  // tunnel); never on the request inside the tunnel.
  std::vector<std::pair<std::string, std::string>> connectHeaderFields;
};

// Where the streams of one owner (an HTTP engine context) park their kept-alive connections, with
// the TLS client contexts they share (one per distinct set of TLS settings, made on first use).
// The owner holds the pool; streams only refer to it, so when the owner lets it go every
// connection parked there is closed at once, and a stream that ends later parks nothing and
// opens TLS sessions with a context of its own. Thread-safe.
class HTTPConnectionPool {
 public:
  static std::shared_ptr<HTTPConnectionPool> create();
  virtual ~HTTPConnectionPool() = default;
  // The number of connections parked now (for tests and diagnostics).
  virtual size_t parkedCount() const = 0;
};

// Events delivered to a stream's client (bit values as the engine's event mask uses them).
enum HTTPStreamEvent : unsigned {
  kHTTPStreamEventHasBytesAvailable = 0x2,
  kHTTPStreamEventErrorOccurred = 0x8,
  kHTTPStreamEventEndEncountered = 0x10,
};

// One HTTP/1.x exchange over a socket (and TLS for https): sends the request message and its body
// and yields the response head and the body bytes (chunked framing removed, content codings left
// as they are) as they arrive. It never follows redirects, answers authentication challenges or
// decodes content. Kept-alive connections: a stream asked to attempt a persistent connection and
// given a connection tag and a pool parks its connection there when its response has ended and
// the connection may be reused (HTTP/1.1 without "Connection: close", or HTTP/1.0 with
// "keep-alive", and a body of known length). A later stream of the same pool with the same tag,
// scheme, host and port that opens takes that connection over; streams with different tags or
// pools never share one. Closing a stream closes a connection it parked that nobody has taken.
// Thread rule: one thread at a time — create, open and read on the thread whose run loop the stream
// is scheduled on. A stream scheduled but not opened yet may also be opened on another thread: it
// writes its request there when it takes over a parked connection, and from then on is the loop's
// (the caller touches it no more). Once unscheduled there, a stream may be closed and destroyed
// on another thread (work it left queued on its loop then does nothing).
class HTTPStream {
 public:
  // A stream that sends `message` followed by `body` (when given).
  static std::unique_ptr<HTTPStream> create(HTTPRequestMessage message,
                                            std::unique_ptr<HTTPBodySource> body = nullptr);
  virtual ~HTTPStream() = default;

  // Settings; set before open().
  virtual void setTLSSettings(HTTPStreamTLSSettings settings) = 0;
  virtual void setProxy(std::optional<HTTPStreamProxySettings> proxy) = 0;
  virtual void setAttemptPersistentConnection(bool attempt) = 0;
  virtual void setConnectionTag(int64_t tag) = 0;
  // Where kept-alive connections are parked and taken, and TLS contexts kept; the stream does not
  // keep the pool alive. Without one nothing is parked.
  virtual void setConnectionPool(const std::shared_ptr<HTTPConnectionPool>& pool) = 0;

  // Registers `callback` for the events in `events` (HTTPStreamEvent bits); an empty callback
  // unregisters. The callback may close or destroy the stream.
  virtual void setClient(unsigned events, std::function<void(HTTPStreamEvent)> callback) = 0;

  // Puts the stream's socket work on `loop` (which must outlive the schedule); unschedule()
  // pauses it. Events are only delivered while scheduled. Scheduling again (also while
  // scheduled) resumes a body that paused.
  virtual void schedule(RunLoop& loop) = 0;
  virtual void unschedule() = 0;
  virtual bool isScheduled() const = 0;

  // Starts the exchange (connection, request). Fails only for a message that cannot be sent
  // (bad scheme, header text with CR, LF or NUL); network failures come as error events.
  virtual base::Status open() = 0;

  // True when read() would return body bytes without waiting.
  virtual bool hasBytesAvailable() const = 0;
  // Takes in what the connection holds now (bytes, or its end) as the stream's next turn on its
  // loop would, without calling the client: the events that follow are delivered on a later
  // turn. For a client about to judge the stream silent: an answer that arrived while the
  // process could not run (stopped, or its machine asleep) is read, not taken for silence, even
  // when the loop runs the client's timer before the stream's watch. True when anything was
  // taken in. On the loop's thread, while scheduled; false elsewhere.
  virtual bool readWaitingInput() = 0;
  // True inside a has-bytes event once the client has read the last body byte of a complete
  // response: the end event follows in the same turn, unless the client unschedules or closes
  // the stream first. False elsewhere.
  virtual bool endFollows() const = 0;
  // Reads up to `capacity` body bytes; 0 when none are available now (or at the end).
  virtual base::Result<size_t> read(uint8_t* buffer, size_t capacity) = 0;

  // The response head once it is complete; null before.
  virtual const HTTPResponseHead* responseHead() const = 0;
  // Body bytes of the request written to the connection so far.
  virtual uint64_t bytesWritten() const = 0;
  // The error after an error event.
  virtual std::optional<base::Error> error() const = 0;
  // True when this stream took over a parked connection instead of opening one.
  virtual bool reusedConnection() const = 0;

  // Stops the exchange and releases the connection, unless it is parked and was taken over.
  // Idempotent; no event is delivered afterwards.
  virtual void close() = 0;
};

}  // namespace portico::platform::net
