#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::sdk::koko_openapi {

class APIResponse;

// The SDK's error codes with their texts, and the conversions of server codes and platform URL
// errors into them. An SDK error as a dictionary holds "ret" (the code), "msg" (its text) and,
// when given, "ZZOpenSDKErrorExtraInfoKey". Stateless; thread-safe.
class ZZOpenSDKErrorUtil {
 public:
  // The text of `code` (-2, 0 to 13, 65536); none for other codes.
  static std::optional<std::string> openSDKErrorMsgForErrorCode(int64_t code);
  // The SDK error of `code` (a code without text becomes 1, "未知错误").
  static base::DictionaryRef openSDKErrorWithCode(int64_t code, const base::Value& extraInfo = {});
  // The SDK error of a server "ret" code: 0 → 0; 100014, 100015, 100023-100027, 100030 → 3;
  // 100031 → 4; any other → 8.
  static base::DictionaryRef openSDKErrorWithCommonServerCode(int64_t serverCode,
                                                              const base::Value& extraInfo = {});
  // The SDK error of a platform error: filterURLErrorCode of URL errors, 1 for other domains;
  // the error's user info as extra information.
  static base::DictionaryRef openSDKErrorFromOSError(const base::Error& error);
  // The SDK code of a platform URL error code.
  static int32_t filterURLErrorCode(int64_t urlErrorCode);
  // Sets detailRetCode and errorMsg from the response's JSON "ret" when it is a number.
  static const std::shared_ptr<APIResponse>& apiResponseConvert(
      const std::shared_ptr<APIResponse>& response);
  // A new response of an SDK error dictionary (none for a non-dictionary).
  static std::shared_ptr<APIResponse> apiResponse(const base::Value& error);
  static std::shared_ptr<APIResponse> apiResponseFromErrorCode(int64_t code);
};

}  // namespace portico::sdk::koko_openapi
