#include "container/json/JSON.h"

namespace portico::container::json {
namespace {

base::Error pending() {
  return base::Error::withDescription(kJCErrorDomain, kJCErrorCode, "Unable to parse JSON.");
}

}  // namespace

base::Result<base::Value> objectFromJSONString(std::string_view, JCParseOptionFlags) {
  return pending();
}
base::Result<base::Value> mutableObjectFromJSONString(std::string_view, JCParseOptionFlags) {
  return pending();
}
base::Result<base::Value> objectFromJSONData(const base::Bytes&, JCParseOptionFlags) {
  return pending();
}
base::Result<base::Value> mutableObjectFromJSONData(const base::Bytes&, JCParseOptionFlags) {
  return pending();
}
base::Result<std::string> JSONString(const base::Value&) { return pending(); }
base::Result<std::string> JSONStringWithOptions(const base::Value&, JCSerializeOptionFlags,
                                                const JCUnsupportedFormatter&) {
  return pending();
}
base::Result<std::string> JSONStringWithOptions(const base::Value&, JCSerializeOptionFlags, bool) {
  return pending();
}
base::Result<base::Bytes> JSONData(const base::Value&) { return pending(); }
base::Result<base::Bytes> JSONDataWithOptions(const base::Value&, JCSerializeOptionFlags,
                                              const JCUnsupportedFormatter&) {
  return pending();
}
base::Result<base::Bytes> JSONDataWithOptions(const base::Value&, JCSerializeOptionFlags, bool) {
  return pending();
}

}  // namespace portico::container::json
