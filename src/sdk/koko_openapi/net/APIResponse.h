#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"

namespace portico::platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

// The answer record of every Open API call, login step and dialog. Archived as "APIResponse"
// with "detailRetCode", "retCode" and "seq" as 32-bit integers and "errorMsg", "jsonResponse"
// and "message" as objects; userData is not archived. Thread rule: as a value.
class APIResponse : public platform::Codable {
 public:
  static constexpr const char* kClassName = "APIResponse";

  int32_t detailRetCode = 0;  // the SDK error code (ZZOpenSDKErrorUtil)
  int32_t retCode = 0;        // 0: the call returned a non-empty JSON object; 1: it failed
  int32_t seq = 0;            // the call's number
  std::optional<std::string> errorMsg;
  base::DictionaryRef jsonResponse;    // the server's JSON object
  std::optional<std::string> message;  // the whole answer as text; none after a transport failure
  base::Value userData;                // the caller's user data

  std::string codingClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& archiver) const;
  static std::shared_ptr<APIResponse> initWithCoder(platform::KeyedUnarchiver& unarchiver);
};

// Registers the SDK's archived classes: APIResponse and the app-to-app message classes.
void registerKokoOpenApiClasses(platform::CodingRegistry& registry);
// The registry with those classes, filled once. Thread-safe.
const platform::CodingRegistry& kokoOpenApiCodingRegistry();

}  // namespace portico::sdk::koko_openapi
