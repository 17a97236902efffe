/*
 * Maps server codes, platform URL errors and bare SDK codes onto the SDK's own small error
 * numbering, and carries the outcome as a dictionary or an APIResponse. The dictionary-making
 * conversions end in openSDKErrorWithCode, which pairs the code with its text; apiResponseConvert
 * and apiResponse then read "ret" and "msg" back out of such a dictionary. No state is kept
 * between calls, but apiResponseConvert writes into the response it is given.
 */
#include "sdk/koko_openapi/net/ZZOpenSDKErrorUtil.h"

#include "platform/net/URLError.h"
#include "sdk/koko_openapi/net/APIResponse.h"

namespace portico::sdk::koko_openapi {

std::optional<std::string> ZZOpenSDKErrorUtil::openSDKErrorMsgForErrorCode(int64_t code) {
  switch (code) {
    case -2:
      return "不支持的接口";
    case 0:
      return "操作成功";
    case 1:
      return "未知错误";
    case 2:
      return "用户取消";
    case 3:
      return "请重新登录";
    case 4:
      return "应用没有操作权限";
    case 5:
      return "网络异常或没有网络";
    case 6:
      return "URL格式或协议错误";
    case 7:
      return "解析数据出错";
    case 8:
      return "传入参数有误";
    case 9:
      return "连接超时";
    case 10:
      return "安全问题";
    case 11:
      return "文件读写错误";
    case 12:
      return "服务器端错误";
    case 13:
      return "页面错误";
    case 65536:
      return "设置头像图片过大, 需要小于(3264 * 2448)";
    default:
      return std::nullopt;
  }
}

base::DictionaryRef ZZOpenSDKErrorUtil::openSDKErrorWithCode(int64_t code,
                                                             const base::Value& extraInfo) {
  std::optional<std::string> text = openSDKErrorMsgForErrorCode(code);
  // A code without a text is replaced together with its text, so "ret" and "msg" agree: 14 gives
  // ret 1 and "未知错误". Code 1 must keep its text, because `text` is dereferenced below.
  if (!text) {
    code = 1;
    text = openSDKErrorMsgForErrorCode(1);
  }
  auto error = base::Dictionary::make({{"ret", base::Value::integer(code)}, {"msg", *text}});
  // Without extra information the key is left out, not stored as null.
  if (!extraInfo.isNull()) error->set("ZZOpenSDKErrorExtraInfoKey", extraInfo);
  return error;
}

base::DictionaryRef ZZOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(
    int64_t serverCode, const base::Value& extraInfo) {
  int64_t code = 8;
  switch (serverCode) {
    case 0:
      code = 0;
      break;
    case 100014:
    case 100015:
    case 100023:
    case 100024:
    case 100025:
    case 100026:
    case 100027:
    case 100030:
      code = 3;
      break;
    case 100031:
      code = 4;
      break;
    default:
      break;
  }
  return openSDKErrorWithCode(code, extraInfo);
}

base::DictionaryRef ZZOpenSDKErrorUtil::openSDKErrorFromOSError(const base::Error& error) {
  // URL error numbers mean something only within their own domain, so the domain is checked before
  // the number is mapped.
  int64_t code =
      error.domain() == platform::net::kURLErrorDomain ? filterURLErrorCode(error.code()) : 1;
  return openSDKErrorWithCode(code, base::Value(error.userInfo()));
}

// The tests do not overlap, so their order is free. The codes are negative, so a range names its
// higher end first: -1003 to -1006 give 5, while an unlisted -999 gives 1.
int32_t ZZOpenSDKErrorUtil::filterURLErrorCode(int64_t c) {
  if (c == -1000 || c == -1002) return 6;
  if (c == -1001) return 9;
  if ((c <= -1003 && c >= -1006) || c == -1009 || (c <= -1018 && c >= -1020)) return 5;
  if (c == -1007 || c == -1010 || c == -1011 || c == -1014) return 12;
  if (c == -1008 || c == -1021 || (c <= -1100 && c >= -1103) || (c <= -3000 && c >= -3007)) {
    return 11;
  }
  if (c == -1012 || c == -1013 || (c <= -1200 && c >= -1206) || c == -2000) return 10;
  if (c <= -1015 && c >= -1017) return 7;
  return 1;
}

// Returns the caller's own reference, so the result lasts no longer than the pointer passed in.
const std::shared_ptr<APIResponse>& ZZOpenSDKErrorUtil::apiResponseConvert(
    const std::shared_ptr<APIResponse>& response) {
  if (!response || !response->jsonResponse) return response;
  const base::Value* ret = response->jsonResponse->find("ret");
  if (!ret || !ret->isNumber()) return response;
  base::DictionaryRef error = openSDKErrorWithCommonServerCode(ret->intValue());
  // A server "ret" of 100030 leaves detailRetCode 3 and the text "请重新登录".
  response->detailRetCode = static_cast<int32_t>(error->get("ret").intValue());
  response->errorMsg = std::string(*error->get("msg").asString());
  return response;
}

std::shared_ptr<APIResponse> ZZOpenSDKErrorUtil::apiResponse(const base::Value& error) {
  const base::Dictionary* dictionary = error.peekDictionary();
  if (!dictionary) return nullptr;
  auto response = std::make_shared<APIResponse>();
  const base::Value ret = dictionary->get("ret");
  if (ret.isNumber()) {
    response->detailRetCode = static_cast<int32_t>(ret.intValue());
    const base::Value msg = dictionary->get("msg");
    // A missing or non-string "msg" leaves errorMsg as constructed; the code is still set.
    if (std::optional<std::string_view> text = msg.asString())
      response->errorMsg = std::string(*text);
  } else {
    response->detailRetCode = 1;
    response->errorMsg = "未知错误";
  }
  response->retCode = 0;
  return response;
}

std::shared_ptr<APIResponse> ZZOpenSDKErrorUtil::apiResponseFromErrorCode(int64_t code) {
  return apiResponse(base::Value(openSDKErrorWithCode(code)));
}

}  // namespace portico::sdk::koko_openapi
