#include "container/PTURLProtocol.h"

#include "container/PTWhitelist.h"

namespace portico::container {

void PTURLProtocol::registerPTHttpURLProtocol(std::shared_ptr<const PTWhitelist> whitelist) {
  // TODO: register with the platform's URL loader once its protocol hooks exist.
  (void)whitelist;
}

bool PTURLProtocol::canInitWithRequest(const PTWhitelist* whitelist,
                                       const platform::net::URLRequest& request) {
  if (whitelist == nullptr) return false;
  const platform::net::URL& url = request.url();
  if (!PTWhitelist::schemeIsAllowed(url.scheme())) return false;
  return !whitelist->URLIsAllowed(url);
}

PTURLProtocol::Answer PTURLProtocol::startLoading(const platform::net::URLRequest& request) {
  const platform::net::URL& url = request.url();
  std::string text = PTWhitelist::errorStringForURL(url);
  Answer answer;
  answer.response = platform::net::URLResponse::httpResponse(
      url, 401,
      platform::net::HTTPHeaderFields{
          {"WWW-Authenticate", "Digest realm = \"Portico.plist/ExternalHosts\""}});
  // The URL text is ASCII by construction (a parsed URL holds no raw non-ASCII bytes).
  answer.data.assign(text.begin(), text.end());
  answer.cacheable = false;
  return answer;
}

}  // namespace portico::container
