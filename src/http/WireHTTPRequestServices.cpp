// Class services: Content-Type parsing, Base64, HTTP dates and MIME types by file extension.

#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/Text.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/MIMEType.h"
#include "platform/text/TextEncoding.h"

namespace portico::http {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void WireHTTPRequest::parseMimeTypeAndResponseEncoding(const std::string& contentType,
                                                       std::string* mimeType, uint64_t* encoding) {
  size_t semicolon = contentType.find(';');
  if (semicolon == std::string::npos || semicolon == 0) {
    if (mimeType) *mimeType = trimmed(contentType);
    return;
  }
  if (mimeType) *mimeType = trimmed(std::string_view(contentType).substr(0, semicolon));
  std::string lower = base::text::toLower(contentType);
  size_t at = lower.find("charset=", semicolon);
  if (at == std::string::npos) return;
  at += 8;
  size_t end = contentType.find(';', at);
  std::string name =
      trimmed(std::string_view(contentType)
                  .substr(at, end == std::string::npos ? std::string::npos : end - at));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  if (auto e = platform::text::encodingForIANACharsetName(name); e && encoding) {
    *encoding = static_cast<uint64_t>(*e);
  }
}

std::string WireHTTPRequest::base64forData(const base::Bytes& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<base::Date> WireHTTPRequest::dateFromRFC1123String(const std::string& text) {
  // "[EEE, ]dd MMM yyyy HH:mm[:ss] z"
  std::string format = text.find(',') != std::string::npos ? "%a, " : "";
  size_t colons = 0;
  for (char c : text) colons += c == ':';
  format += colons == 2 ? "%d %b %Y %H:%M:%S" : "%d %b %Y %H:%M";
  std::tm tm{};
  const char* rest = strptime(text.c_str(), format.c_str(), &tm);
  if (!rest) return std::nullopt;
  std::string zone = trimmed(rest);
  long offset = 0;
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    long hh = std::stol(zone.substr(1, 2)), mm = std::stol(zone.substr(3, 2));
    offset = (zone[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  } else {
    return std::nullopt;
  }
  time_t t = timegm(&tm);
  return base::Date{static_cast<double>(t - offset)};
}

std::optional<std::string> WireHTTPRequest::mimeTypeForFileAtPath(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return platform::net::mimeTypeForPathExtension(ext);
}

std::vector<platform::net::HTTPCookie> WireHTTPRequest::sessionCookies() {
  return WireHTTPContext::installed()->sessionCookies();
}

void WireHTTPRequest::setSessionCookies(std::vector<platform::net::HTTPCookie> cookies) {
  WireHTTPContext::installed()->setSessionCookies(std::move(cookies));
}

void WireHTTPRequest::addSessionCookie(const platform::net::HTTPCookie& cookie) {
  WireHTTPContext::installed()->addSessionCookie(cookie);
}

void WireHTTPRequest::clearSession() { setSessionCookies({}); }

}  // namespace portico::http
