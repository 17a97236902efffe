#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/net/URL.h"

namespace portico::platform::net {

// HTTP header fields in the order they were added. Names compare without regard to ASCII case
// and keep the spelling they were first given. A name may occur more than once (a response's
// several Set-Cookie lines); value() joins such repeats with ", " as the platform's header
// dictionaries do. Value type; thread-safe like an int.
class HTTPHeaderFields {
 public:
  using Entry = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Entry> entries);

  // The value under `name` (repeats joined with ", "), or empty when absent.
  std::optional<std::string> value(std::string_view name) const;
  // Every value under `name`, each as it was added.
  std::vector<std::string> values(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every value under `name` by `value` (at the place of the first one).
  void set(std::string_view name, std::string_view value);
  // Appends `value` to the value under `name` with ", " between (adds the field when absent).
  void add(std::string_view name, std::string_view value);
  // Adds one more line for `name`, keeping the ones before (for repeated response fields).
  void append(std::string_view name, std::string_view value);
  // Appends `text` to the value of the last line added (a folded continuation of it); does
  // nothing when there is none. Costs the length of `text`, whatever the number of fields.
  void appendToLast(std::string_view text);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // A new dictionary of name to value, repeats joined as by value().
  base::DictionaryRef toDictionary() const;

  friend bool operator==(const HTTPHeaderFields&, const HTTPHeaderFields&) = default;

 private:
  std::vector<Entry> entries_;
};

// A request body read in pieces from where it lives (a file) instead of held in memory: length()
// bytes, read at any offset, so a redirect that repeats the request reads it again from the start.
// Thread rule: thread-safe (a load reads it on the thread of its run loop; copies of a request
// share it).
class URLRequestBodyStream {
 public:
  virtual ~URLRequestBodyStream() = default;
  // The body's size in bytes, fixed when the stream was made.
  virtual uint64_t length() const = 0;
  // Reads up to `buffer.size()` bytes from `offset` (below length()); the count read, fewer only
  // when the source ended early, or an error when it cannot be read.
  virtual base::Result<size_t> readAt(uint64_t offset, std::span<uint8_t> buffer) const = 0;
};

// Where a load may take its answer from. The loader keeps no local cache, so every policy but
// kReturnCacheDataDontLoad loads from the network as it is; kReturnCacheDataDontLoad fails with
// kURLErrorCannotLoadFromNetwork (-2000).
enum class URLRequestCachePolicy : int {
  kUseProtocolCachePolicy = 0,
  kReloadIgnoringLocalCacheData = 1,
  kReturnCacheDataElseLoad = 2,
  kReturnCacheDataDontLoad = 3,
  kReloadIgnoringLocalAndRemoteCacheData = 4,
};

// The default time-out of a request, in seconds.
inline constexpr double kDefaultTimeoutInterval = 60.0;
// The limits a load whose body is kept in memory gets unless its request sets others (see
// URLRequest::applyInMemoryDefaults): at most 4 MiB of body, and two minutes from start to end.
inline constexpr uint64_t kDefaultMaximumBodyLength = uint64_t{4} << 20;
inline constexpr double kDefaultDeadlineInterval = 120.0;

// A URL load request: URL, method, header fields, body, cache policy and time-out. Value type;
// thread-safe like an int.
class URLRequest {
 public:
  URLRequest() = default;
  explicit URLRequest(
      URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::kUseProtocolCachePolicy,
      double timeoutInterval = kDefaultTimeoutInterval);

  const URL& url() const { return url_; }
  void setURL(URL url) { url_ = std::move(url); }

  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

  // Seconds a load may go without progress before it fails with the time-out error (-1001); a
  // value that is not positive means kDefaultTimeoutInterval.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  // The most bytes the response body may have, counted after its content coding is decoded (each
  // response of a redirect chain on its own). A body that grows past it stops being read and the
  // load fails with kURLErrorDataLengthExceedsMaximum (-1103), having delivered at most this
  // many bytes. Unset means no limit: a delegate may stream a large download to a file.
  const std::optional<uint64_t>& maximumBodyLength() const { return maximumBodyLength_; }
  void setMaximumBodyLength(uint64_t bytes) { maximumBodyLength_ = bytes; }

  // Seconds the whole load may take, from its start to its last callback, redirects included,
  // however steadily the bytes come (timeoutInterval() only bounds a pause); past it the load
  // fails with the time-out error (-1001). Unset means none.
  const std::optional<double>& deadlineInterval() const { return deadlineInterval_; }
  void setDeadlineInterval(double seconds) { deadlineInterval_ = seconds; }

  // Sets what is not set yet of the two limits above to kDefaultMaximumBodyLength and
  // kDefaultDeadlineInterval: for a load whose body the caller keeps in memory (an SDK's reply),
  // so that no server can make it grow or last without end.
  void applyInMemoryDefaults() {
    if (!maximumBodyLength_) maximumBodyLength_ = kDefaultMaximumBodyLength;
    if (!deadlineInterval_) deadlineInterval_ = kDefaultDeadlineInterval;
  }

  // The URL of the page this request loads for; the "only from the main document's domain"
  // cookie policy compares against it. Empty when not set.
  const URL& mainDocumentURL() const { return mainDocumentURL_; }
  void setMainDocumentURL(URL url) { mainDocumentURL_ = std::move(url); }

  // "GET" unless set.
  const std::string& httpMethod() const { return httpMethod_; }
  void setHTTPMethod(std::string method) { httpMethod_ = std::move(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  void setAllHTTPHeaderFields(HTTPHeaderFields headers) { headers_ = std::move(headers); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return headers_.value(name);
  }
  // Sets (replaces) a header field.
  void setValue(std::string_view value, std::string_view field) { headers_.set(field, value); }
  // Appends to a header field with ", " between.
  void addValue(std::string_view value, std::string_view field) { headers_.add(field, value); }

  // The body sent with the request; empty for none. A body sent without a Content-Type gets
  // "application/x-www-form-urlencoded". Setting one drops a body stream.
  const base::Bytes& httpBody() const { return body_; }
  void setHTTPBody(base::Bytes body) {
    body_ = std::move(body);
    bodyStream_.reset();
  }
  void setHTTPBody(std::string_view body) { setHTTPBody(base::Bytes(body.begin(), body.end())); }
  // A body sent from a stream instead of httpBody() (which it empties); null for none.
  const std::shared_ptr<const URLRequestBodyStream>& httpBodyStream() const { return bodyStream_; }
  void setHTTPBodyStream(std::shared_ptr<const URLRequestBodyStream> stream) {
    body_.clear();
    bodyStream_ = std::move(stream);
  }
  // The size of the body sent, from whichever of the two holds it.
  uint64_t httpBodyLength() const { return bodyStream_ ? bodyStream_->length() : body_.size(); }

  // When true (the default) the loader adds the stored cookies for the URL and stores the
  // cookies the response sets.
  bool httpShouldHandleCookies() const { return shouldHandleCookies_; }
  void setHTTPShouldHandleCookies(bool handle) { shouldHandleCookies_ = handle; }
  // When true (the default) a load that adds stored cookies first brings the changes other
  // cookie stores may hold and the jar has not yet (CookieStorage::bringChanges: a page's newest
  // cookies), waiting for them on its own loop. Those changes come through the main loop: a load
  // the main thread waits for cannot have them, and goes on with what the jar holds (false).
  bool bringsCookieChanges() const { return bringsCookieChanges_; }
  void setBringsCookieChanges(bool bring) { bringsCookieChanges_ = bring; }

 private:
  URL url_;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::kUseProtocolCachePolicy;
  double timeoutInterval_ = kDefaultTimeoutInterval;
  std::optional<uint64_t> maximumBodyLength_;
  std::optional<double> deadlineInterval_;
  URL mainDocumentURL_;
  std::string httpMethod_ = "GET";
  HTTPHeaderFields headers_;
  base::Bytes body_;
  std::shared_ptr<const URLRequestBodyStream> bodyStream_;
  bool shouldHandleCookies_ = true;
  bool bringsCookieChanges_ = true;
};

}  // namespace portico::platform::net
