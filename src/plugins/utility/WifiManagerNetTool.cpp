/*
 * Posts a form-encoded query for a device's maker and turns the JSON reply into one name to show.
 * postMacInfo() builds the request and starts the load, whose handlers gather the body in
 * receiveData_ until companyFromReply() reads it. Success and failure both leave through end().
 */
#include "plugins/utility/WifiManagerNetTool.h"

#include "platform/json/JSONSerialization.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"

namespace portico::plugins {

namespace {
constexpr const char* kUnknownCompany = "未知设备";
}  // namespace

WifiManagerNetTool::WifiManagerNetTool(base::DictionaryRef data, Ended ended, double timeOutSeconds)
    : data_(std::move(data)), ended_(std::move(ended)), timeOutSeconds_(timeOutSeconds) {}

WifiManagerNetTool::~WifiManagerNetTool() = default;

void WifiManagerNetTool::postMacInfo(platform::net::URLLoader& loader, const std::string& host,
                                     uint16_t port, int64_t unixSeconds) {
  std::optional<platform::net::URL> url;
  if (!host.empty()) {
    url = platform::net::URL::parse("http://" + host + ":" + std::to_string(port) + kPath);
  }
  // Reached for an empty host and for text that does not parse as a URL; the callback then runs
  // before postMacInfo() returns.
  if (!url) {
    end(kUnknownCompany);
    return;
  }
  // A macKey that holds no string is sent as an empty mac field; it does not stop the request.
  const base::Value macKey = data_->get("macKey");
  std::string body = "appId=k52217_1.0&mac=" + std::string(macKey.asString().value_or("")) +
                     "&timestamp=" + std::to_string(unixSeconds) + "&clientType=iOS";
  platform::net::URLRequest request(*url);
  request.setTimeoutInterval(timeOutSeconds_);
  request.setHTTPMethod("POST");
  request.setHTTPBody(std::string_view(body));
  platform::net::URLConnectionDelegate delegate;
  // Each response starts the body afresh, so bytes of an earlier one never mix into the text
  // parsed at the end.
  delegate.didReceiveResponse = [this](const platform::net::URLResponse&) {
    receiveData_.clear();
    dataPackSerialNo_ = 0;
  };
  delegate.didReceiveData = [this](std::span<const uint8_t> data) {
    receiveData_.insert(receiveData_.end(), data.begin(), data.end());
    ++dataPackSerialNo_;
  };
  delegate.didFinishLoading = [this] { end(companyFromReply(receiveData_)); };
  delegate.didFailWithError = [this](const base::Error&) { end(kUnknownCompany); };
  // The handlers capture a bare this, so the connection has to be owned by the tool and go with
  // it.
  connection_ = loader.start(request, std::move(delegate));
}

std::string WifiManagerNetTool::companyFromReply(const base::Bytes& body) {
  auto reply = platform::JSONSerialization::JSONObjectWithData(body, {.fragmentsAllowed = true});
  if (!reply.ok() || !reply->isDictionary()) return kUnknownCompany;
  base::DictionaryRef object = reply->asDictionary();
  std::optional<int64_t> result = object->get("result").asInt64();
  const base::Value company = object->get("company");
  // An empty company text still counts as a name and is returned as it is.
  if (!result || *result != 0 || !company.isString()) return kUnknownCompany;
  return std::string(*company.asString());
}

void WifiManagerNetTool::end(const std::string& company) {
  // The owner may destroy this tool from the callback.
  Ended ended = std::move(ended_);
  if (ended) ended(company);
}

}  // namespace portico::plugins
