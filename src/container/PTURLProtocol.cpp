/*
 * Answers the requests the whitelist refuses with a 401 built locally. The registered class
 * decides through canInitWithRequest(); for a claimed request its create callback makes the
 * protocol object, whose startLoading() delivers what answerForRequest() builds. Only the claim
 * consults the whitelist's hosts, so the answer is the same whatever pattern was missing.
 */
#include "container/PTURLProtocol.h"

#include "container/PTWhitelist.h"
#include "platform/net/URLLoader.h"

namespace portico::container {

std::shared_ptr<const platform::net::URLProtocolClass> PTURLProtocol::registerPTHttpURLProtocol(
    platform::net::URLLoader& loader, std::shared_ptr<const PTWhitelist> whitelist) {
  auto protocolClass = std::make_shared<platform::net::URLProtocolClass>();
  // The capture shares ownership, so the whitelist lives at least as long as this callback.
  protocolClass->canInitWithRequest = [whitelist](const platform::net::URLRequest& request) {
    return canInitWithRequest(whitelist.get(), request);
  };
  protocolClass->create = [](const platform::net::URLRequest& request,
                             platform::net::URLProtocolClient& client) {
    return std::make_unique<PTURLProtocol>(request, client);
  };
  loader.registerProtocolClass(protocolClass);
  return protocolClass;
}

bool PTURLProtocol::canInitWithRequest(const PTWhitelist* whitelist,
                                       const platform::net::URLRequest& request) {
  if (whitelist == nullptr) return false;
  const platform::net::URL& url = request.url();
  // The scheme is tested first because URLIsAllowed() judges the host alone and logs its refusals:
  // a "file:" address without a host would otherwise be claimed and logged, unless all hosts are
  // allowed.
  if (!PTWhitelist::schemeIsAllowed(url.scheme())) return false;
  return !whitelist->URLIsAllowed(url);
}

PTURLProtocol::Answer PTURLProtocol::answerForRequest(const platform::net::URLRequest& request) {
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

void PTURLProtocol::startLoading() {
  Answer answer = answerForRequest(request());
  client().didReceiveResponse(answer.response);
  client().didLoadData(answer.data);
  client().didFinishLoading();
}

}  // namespace portico::container
