// Feeds arbitrary challenges to the HTTP authentication object: the first line is the
// WWW-Authenticate (or, when it starts with "407 ", the Proxy-Authenticate) value that opens the
// exchange, every further line the challenge of the next response (NTLM type 2 messages, new
// Digest nonces). Credentials are applied after each step; the object must stay usable or become
// invalid, never read outside what it was given. The same lines also go through the PAC answer
// parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/ProxySettings.h"

namespace net = portico::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool proxy = text.rfind("407 ", 0) == 0;
  if (proxy) text.remove_prefix(4);
  auto head = [proxy](std::string_view value) {
    net::HTTPResponseHead h;
    h.statusCode = proxy ? 407 : 401;
    h.headers = {{proxy ? "Proxy-Authenticate" : "WWW-Authenticate", std::string(value)}};
    return h;
  };
  auto credentials = portico::base::Dictionary::make(
      {{net::kCFHTTPAuthenticationUsername, portico::base::Value("DOMAIN\\user")},
       {net::kCFHTTPAuthenticationPassword, portico::base::Value("pässword")},
       {net::kCFHTTPAuthenticationAccountDomain, portico::base::Value("DOMAIN")}});
  net::HTTPRequestMessage message;
  message.method = "GET";
  message.target = "/a?b";
  size_t newline = text.find('\n');
  auto auth = net::HTTPAuthentication::createFromResponse(head(text.substr(0, newline)));
  (void)net::parsePACAnswer(text);
  if (!auth) return 0;
  (void)auth->applyCredentials(message, *credentials);
  while (newline != std::string_view::npos) {
    text.remove_prefix(newline + 1);
    newline = text.find('\n');
    auth->updateFromResponse(head(text.substr(0, newline)));
    (void)auth->applyCredentials(message, *credentials);
  }
  return 0;
}
