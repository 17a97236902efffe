/*
 * Sends analytics records to the server as JSON in blocking POST requests and turns each reply
 * into a result with a flag and a message. The DAO methods build a dictionary, join the base URL
 * and a path with stripped() or asIs(), and hand both to exchange(), which sends through
 * network::SendData() and parses what comes back. Global holds what the requests share, such as
 * the loader and the base URL, which is guarded by a mutex. The URL is read again for each
 * request, so a change made with setBaseURL() applies from the next one on. Most send failures
 * travel back as a reply text, along the same path as an answer.
 */
#include "analytics/UsageNetwork.h"

#include <algorithm>
#include <cstdint>

#include "analytics/KJSONDeserializer.h"
#include "analytics/KJSONSerializer.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/AlertView.h"

namespace portico::analytics {
namespace {

// Joins the base URL and a script's own path, for endpoints reached directly instead of through
// index.php. Each "/index.php?" in the base is cut out, so a base ending in "/app/index.php?" with
// the path "/usage/event.php" gives "/app/usage/event.php". The edit is made on the copy
// getBaseURL() returns, so the shared URL keeps its index.php part for asIs().
std::string stripped(const Global& global, std::string_view path) {
  std::string base = global.getBaseURL();
  static constexpr std::string_view kIndex = "/index.php?";
  // The search resumes at the cut itself, not after it, because the text that followed the erased
  // part has moved there.
  for (size_t at = base.find(kIndex); at != std::string::npos; at = base.find(kIndex, at)) {
    base.erase(at, kIndex.size());
  }
  return base + std::string(path);
}

// Keeps an "/index.php?" in the base, so that "/usage/postTag" ends up behind the question mark,
// as index.php's query.
std::string asIs(const Global& global, std::string_view path) {
  return global.getBaseURL() + std::string(path);
}

// Sends an unset text as an empty string.
base::Value textOrEmpty(const Text& value) { return base::Value(value.value_or("")); }

// Sends `request` and reads the reply; fills `result` (and returns the parsed object) when the
// reply parses.
base::DictionaryRef exchange(const Global& global, const std::string& url,
                             const base::Dictionary& request, CommonReturn& result,
                             bool* nullReply = nullptr) {
  // A failed send usually still gives a text here, one of SendData()'s fixed replies, and that
  // text is parsed like a server's answer. nullReply therefore marks just the case of no text at
  // all, not failure in general.
  std::optional<std::string> reply = network::SendData(global, url, request);
  if (nullReply) *nullReply = !reply;
  base::Error error;
  std::optional<base::Value> parsed = dictionaryWithJSONString(reply, &error);
  if (!parsed) return nullptr;
  base::DictionaryRef object = parsed->asDictionary();
  // A top-level array (or another value) reads as an object without members.
  if (!object) object = base::Dictionary::make();
  // Reached only after a successful parse: with a reply that is not JSON, flag and msg keep the
  // values the caller's result began with.
  result.flag = usageFlagValue(object->get("flag"));
  result.msg = object->get("msg");
  return object;
}

}  // namespace

// Reads the reply's flag whether the server wrote it as a number, a boolean or a string; a value
// of another kind, such as null, an array or an object, counts as 0.
int32_t usageFlagValue(const base::Value& flag) {
  if (!flag.isReal() && !flag.isBool() && !flag.isInteger() && !flag.isString()) return 0;
  // A flag beyond the 32-bit range saturates, as intValue() does at 64 bits, so a huge success
  // code stays a success instead of wrapping into a failure that sends the record again.
  int64_t value = flag.intValue();
  const base::Integer* integer = flag.asInteger();
  // An unsigned integer above INT64_MAX does not fit in int64_t, so it is set to the largest value
  // before the clamp and ends as INT32_MAX.
  if (integer && integer->isUnsigned && integer->bits > uint64_t{INT64_MAX}) value = INT64_MAX;
  // For example, 3000000000 becomes 2147483647, where a plain cast would give -1294967296.
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

Global::Global(std::shared_ptr<platform::net::URLLoader> loader) : loader_(std::move(loader)) {}

void Global::setBaseURL(std::string_view url) {
  {
    // The lock covers the assignment alone; the log line below works from the argument, so no
    // logging happens while another thread waits for the URL.
    std::lock_guard lock(mutex_);
    baseURL_ = std::string(url);
  }
  base::log("Usage analytics: reports go to " + base::logURL(url));
}

std::shared_ptr<platform::AlertView> Global::ShowAlertView(
    std::weak_ptr<platform::Application> application, std::string title, std::string message,
    platform::AlertViewDelegate delegate, std::optional<std::string> buttonTitle,
    std::optional<std::string> cancelButtonTitle) {
  auto alert = std::make_shared<platform::AlertView>(std::move(application), std::move(title),
                                                     std::move(message));
  // The index is the one addButtonWithTitle() returns, so the cancel button is known by its real
  // position. It is added ahead of the other button, and a title that is not given adds no button.
  if (cancelButtonTitle) alert->setCancelButtonIndex(alert->addButtonWithTitle(*cancelButtonTitle));
  if (buttonTitle) alert->addButtonWithTitle(*buttonTitle);
  // Set before show(), so that the delegate is in place by the time the user can press a button.
  alert->setDelegate(std::move(delegate));
  alert->show();
  return alert;
}

// Returns a copy made under the lock: a reference would let the caller read the string while
// setBaseURL() replaces it.
std::string Global::getBaseURL() const {
  std::lock_guard lock(mutex_);
  return baseURL_;
}

// Blocks the calling thread until the loader answers, fails or is cancelled through the canceller
// in global. Data that cannot be serialized gives kJsonErrorReply; a URL that does not parse, a
// failed load or an HTTP status outside 200 to 299 gives kNoResponseReply.
std::optional<std::string> network::SendData(const Global& global, std::string_view url,
                                             const base::Dictionary& data) {
  std::optional<std::string> json = KJSONSerializer().serializeDictionary(data, nullptr);
  if (!json) return std::string(kJsonErrorReply);
  std::optional<platform::net::URL> target = platform::net::URL::parse(url);
  if (!target) return std::string(kNoResponseReply);
  platform::net::URLRequest request(*target,
                                    platform::net::URLRequestCachePolicy::kUseProtocolCachePolicy,
                                    static_cast<double>(Global::kRequestTimeout.count()));
  request.setHTTPMethod("POST");
  request.setHTTPBody("content=" + *json);
  base::Result<platform::net::URLLoadResult> loaded =
      global.loader().sendSynchronousRequest(request, &global.canceller());
  if (!loaded.ok()) return std::string(kNoResponseReply);
  // An error page (a server failing, a proxy refusing) is no answer of the analytics server:
  // whatever its body, the upload counts as unanswered, and what it carried is kept and sent
  // again.
  const platform::net::URLResponse& response = loaded->response;
  if (response.isHTTP() && (response.statusCode() < 200 || response.statusCode() > 299)) {
    base::log("Usage analytics: the server answered HTTP " + std::to_string(response.statusCode()) +
              "; the upload counts as unanswered.");
    return std::string(kNoResponseReply);
  }
  std::string body(loaded->data.begin(), loaded->data.end());
  // Checks the bytes as received, before unescaping. The empty optional differs from
  // kNoResponseReply: exchange() reports it through nullReply, which checkUpdate() turns into a
  // flag of its own.
  if (!base::text::isValidUtf8(body)) return std::nullopt;
  // The whole body is unescaped before it is parsed, so a server may escape the JSON itself:
  // %7B%22flag%22%3A1%7D is read as an object whose flag is 1.
  return base::text::percentUnescape(body);
}

CommonReturn PostClientDataDao::postClient(const Global& global, std::string_view appKey,
                                           const ClientData& d) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("platform", textValue(d.platform));
  request->set("os_version", textValue(d.os_version));
  request->set("language", textValue(d.language));
  request->set("resolution", textValue(d.resolution));
  request->set("deviceid", textValue(d.deviceid));
  request->set("appkey", base::Value(appKey));
  // Comes from the record, whereas postUsingTime() and postEvent() ask global for the user id as
  // they build the request.
  request->set("userid", textValue(d.userid));
  request->set("mccmnc", textOrEmpty(d.mccmnc));
  request->set("version", textValue(d.version));
  request->set("network", textValue(d.network));
  request->set("devicename", textValue(d.devicename));
  request->set("modulename", textValue(d.modulename));
  request->set("time", textValue(d.time));
  request->set("isjailbroken", textValue(d.isjailbroken));
  exchange(global, stripped(global, "/usage/clientdata.php"), *request, result);
  return result;
}

CommonReturn PostClientDataDao::postUsingTime(const Global& global, std::string_view appKey,
                                              std::string_view sessionMills,
                                              std::string_view startMils, std::string_view endMils,
                                              std::string_view duration, std::string_view activity,
                                              std::string_view version) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("session_id", base::Value(sessionMills));
  request->set("start_millis", base::Value(startMils));
  request->set("end_millis", base::Value(endMils));
  request->set("deviceid", base::Value(global.usageUDID()));
  request->set("duration", base::Value(duration));
  request->set("activities", base::Value(activity));
  request->set("appkey", base::Value(appKey));
  request->set("version", base::Value(version));
  request->set("userid", base::Value(global.userId()));
  exchange(global, stripped(global, "/usage/usinglog.php"), *request, result);
  return result;
}

// Sends the caller's dictionary unchanged. No app key, device id or user id is added here, so
// whatever the server needs to place the logs must already be in it.
CommonReturn PostClientDataDao::postArchiveLogs(const Global& global,
                                                const base::Dictionary& logs) {
  CommonReturn result;
  exchange(global, stripped(global, "/usage/uploadlog.php"), logs, result);
  return result;
}

CommonReturn PostClientDataDao::postErrorLog(const Global& global, std::string_view appKey,
                                             const ErrorLog& e) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("time", textValue(e.time));
  request->set("stacktrace", textValue(e.stackTrace));
  request->set("version", textValue(e.version));
  request->set("os_version", textValue(e.osVersion));
  // Taken from the error record, not from global, so the report names the device stored with the
  // error.
  request->set("deviceid", textValue(e.deviceID));
  request->set("appkey", base::Value(appKey));
  request->set("activity", textValue(e.activity));
  exchange(global, stripped(global, "/usage/error.php"), *request, result);
  return result;
}

CommonReturn PostClientDataDao::postCID(const Global& global, std::string_view appKey,
                                        std::string_view cid) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("clientid", base::Value(cid));
  request->set("deviceid", base::Value(global.usageUDID()));
  request->set("appkey", base::Value(appKey));
  exchange(global, asIs(global, "/usage/getDeviceidCid"), *request, result);
  return result;
}

CommonReturn PostClientDataDao::postUserIdentifier(const Global& global, std::string_view appKey,
                                                   std::string_view userId) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("userid", base::Value(userId));
  request->set("deviceid", base::Value(global.usageUDID()));
  request->set("appkey", base::Value(appKey));
  exchange(global, asIs(global, "/usage/getDeviceidUserid"), *request, result);
  return result;
}

CommonReturn postEventDao::postEvent(const Global& global, std::string_view appKey,
                                     const Event& e) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("event_identifier", textValue(e.event_id));
  request->set("time", textValue(e.time));
  request->set("activity", textValue(e.activity));
  request->set("label", textValue(e.label));
  request->set("attachment", textValue(e.json));
  request->set("version", textValue(e.version));
  request->set("userid", base::Value(global.userId()));
  request->set("deviceid", base::Value(global.usageUDID()));
  // Keeps the low 32 bits and reads them as signed: 4294967297 is sent as 1, and 2147483648 as
  // -2147483648. Unlike usageFlagValue(), this wraps and does not saturate.
  request->set("acc", base::Value(static_cast<int32_t>(static_cast<uint32_t>(e.acc))));
  request->set("appkey", base::Value(appKey));
  exchange(global, stripped(global, "/usage/event.php"), *request, result);
  return result;
}

CommonReturn PostTagDao::postTag(const Global& global, std::string_view, const Tag& t) {
  CommonReturn result;
  auto request = base::Dictionary::make();
  request->set("deviceid", textValue(t.deviceid));
  request->set("tags", textValue(t.tags));
  // The product key comes from the tag itself; the method's app key argument is not sent.
  request->set("productkey", textValue(t.productkey));
  exchange(global, asIs(global, "/usage/postTag"), *request, result);
  return result;
}

ConfigPreference GetOnlineConfigDao::getOnlineConfig(const Global& global,
                                                     std::string_view appKey) {
  ConfigPreference result;
  auto request = base::Dictionary::make({{"appkey", base::Value(appKey)}});
  // exchange() fills flag and msg in the same result. The settings are copied as the reply's own
  // values, with no conversion, and keep their defaults when the reply does not parse.
  if (base::DictionaryRef reply =
          exchange(global, asIs(global, "/usage/getOnlineConfiguration"), *request, result)) {
    result.autogetlocation = reply->get("autogetlocation");
    result.Updateonlywifi = reply->get("updateonlywifi");
    result.sessionmillis = reply->get("sessionmillis");
    result.reportpolicy = reply->get("reportpolicy");
  }
  return result;
}

CheckUpdateReturn CheckUpdateDao::checkUpdate(const Global& global, std::string_view appKey,
                                              std::string_view) {
  CheckUpdateReturn result;
  auto request = base::Dictionary::make(
      {{"version_code", base::Value("1.0")}, {"appkey", base::Value(appKey)}});
  bool nullReply = false;
  base::DictionaryRef reply =
      exchange(global, asIs(global, "/usage/getApplicationUpdate"), *request, result, &nullReply);
  // Replaces whatever exchange() left in flag and msg. A reply that has text but does not parse
  // does not come this way: it skips both blocks and returns the result with its defaults.
  if (nullReply) {
    result.flag = -4;
    result.msg = base::Value("error");
    return result;
  }
  if (reply) {
    result.description = reply->get("description");
    result.version = reply->get("version");
    result.fileurl = reply->get("fileurl");
    result.forceUpdate = reply->get("forceupdate");
    result.time = reply->get("time");
  }
  return result;
}

}  // namespace portico::analytics
