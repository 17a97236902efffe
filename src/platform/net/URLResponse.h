#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::platform::net {

// The metadata of a loaded resource: its URL, MIME type, expected length and text encoding, and
// for HTTP the status code and header fields. Value type; thread-safe like an int.
class URLResponse {
 public:
  URLResponse() = default;
  // A response of a protocol other than HTTP (a file, data from a protocol hook).
  URLResponse(URL url, std::string mimeType, int64_t expectedContentLength,
              std::string textEncodingName);

  // An HTTP response. The MIME type and text encoding name come from "Content-Type" (the type
  // lower-cased without parameters, the "charset" parameter unquoted), the expected length from
  // "Content-Length" (-1 when absent or not a number).
  static URLResponse httpResponse(URL url, int statusCode, HTTPHeaderFields headerFields,
                                  std::string httpVersion = "HTTP/1.1");

  const URL& url() const { return url_; }
  // Empty when unknown.
  const std::string& MIMEType() const { return mimeType_; }
  // -1 when unknown.
  int64_t expectedContentLength() const { return expectedContentLength_; }
  // The "charset" of the content ("utf-8"); empty when none was given.
  const std::string& textEncodingName() const { return textEncodingName_; }
  // A file name for saving the content: the "filename" of "Content-Disposition", else the URL's
  // last path component, else its host, else "Unknown".
  std::string suggestedFilename() const;

  bool isHTTP() const { return isHTTP_; }
  // The HTTP status code; 0 for other protocols.
  int statusCode() const { return statusCode_; }
  const std::string& httpVersion() const { return httpVersion_; }
  const HTTPHeaderFields& allHeaderFields() const { return headerFields_; }
  // The value of a header field, name compared without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return headerFields_.value(name);
  }

 private:
  URL url_;
  std::string mimeType_;
  int64_t expectedContentLength_ = -1;
  std::string textEncodingName_;
  bool isHTTP_ = false;
  int statusCode_ = 0;
  std::string httpVersion_;
  HTTPHeaderFields headerFields_;
};

}  // namespace portico::platform::net
