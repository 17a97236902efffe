/*
 * Turns a property list into the application key, channel and push environment, or refuses it with
 * a logged reason. loadWithUrl only reads the file; loadWithDictionary does the checking for both
 * entry points. Each refusal comes before the first field is written, so a failed load leaves
 * earlier values untouched. Once there is a dictionary, only the key can cause a refusal: the
 * channel and the environment have fallbacks.
 */
#include "sdk/push/RPPushConfig.h"

#include "platform/storage/PropertyList.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

constexpr const char* kDocumentationLink =
    "https://docs.rpush.portico.example/pages/viewpage.action?pageId=2621727";
constexpr const char* kConfigSentence = "（有关配置文件的说明请参考开发文档“SDK集成步骤”第5条。";
constexpr const char* kAppKeySentence = "（有关APP_KEY的说明请参考开发文档“SDK集成步骤”第5条。";

// kAppKeySentence opens a full-width bracket, which is closed here after the link.
void logAppKeyProblem(const std::string& first) {
  RPLog(kRPLogError, first + "\n" + kAppKeySentence + kDocumentationLink + "）");
}

}  // namespace

bool RPPushConfig::isValidAppKey(const base::Value& value) {
  std::optional<std::string_view> text = value.asString();
  if (!text) return false;
  // One byte outside the three ranges refuses the whole text: "ab12" passes, "ab-12" stops at the
  // hyphen. An empty text skips the loop and passes, so loadWithDictionary tests for emptiness
  // separately.
  for (unsigned char c : *text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

bool RPPushConfig::loadWithUrl(const std::optional<std::filesystem::path>& url) {
  if (!url) {
    RPLog(kRPLogError, std::string("配置文件不存在。\n") + kConfigSentence + kDocumentationLink);
    return false;
  }
  base::Result<base::Value> read = platform::PropertyList::readFile(*url);
  // A failed read becomes a null dictionary, which loadWithDictionary logs and refuses.
  return loadWithDictionary(read.ok() ? read->asDictionary() : nullptr);
}

bool RPPushConfig::loadWithDictionary(const base::DictionaryRef& dictionary) {
  if (!dictionary) {
    RPLog(kRPLogError, std::string("配置文件错误。\n") + kConfigSentence + kDocumentationLink);
    return false;
  }
  const base::Value* key = dictionary->find("APP_KEY");
  if (key == nullptr || key->isNull()) {
    logAppKeyProblem("APP_KEY不能为空。");
    return false;
  }
  if (!isValidAppKey(*key)) {
    std::optional<std::string_view> text = key->asString();
    // A value that is not text has no string to quote, so its debug description is logged instead.
    logAppKeyProblem("“" + (text ? std::string(*text) : key->debugDescription()) +
                     "”不是合法的APP_KEY。");
    return false;
  }
  if (key->asString()->empty()) {
    logAppKeyProblem("APP_KEY不能为空。");
    return false;
  }
  applicationKey_ = std::string(*key->asString());

  const base::Value* channel = dictionary->find("CHANNEL");
  std::optional<std::string_view> channelText =
      channel != nullptr ? channel->asString() : std::nullopt;
  pushChanel_ =
      channelText && !channelText->empty() ? std::string(*channelText) : std::string("\x10");

  // Cleared first so that a second load does not keep the environment of an earlier one.
  configApsEnvironment_ = 0;
  const base::Value* production = dictionary->find("RPS_FOR_PRODUCTION");
  if (production != nullptr && production->isString()) {
    std::string text(*production->asString());
    // Text is compared exactly: "1" gives 2 and "0" gives 1, while "01" takes the warning branch
    // and gives 1.
    if (text == "1") {
      configApsEnvironment_ = 2;
    } else if (text == "0") {
      configApsEnvironment_ = 1;
    } else {
      RPLog("Rpush WARNING", " Unkown string value for RPS_FOR_PRODUCTION " + text +
                                 ", default set to development aps evironment");
      // The warning promises development, so that is what the client uses and reports.
      configApsEnvironment_ = 1;
    }
  } else if (production != nullptr && production->isNumber()) {
    configApsEnvironment_ = production->boolValue() ? 2 : 1;
  } else {
    RPLog("Rpush WARNING",
          " Unkown value for RPS_FOR_PRODUCTION " +
              (production != nullptr ? production->debugDescription() : std::string("(null)")) +
              ", default set to development aps evironment");
  }
  return true;
}

}  // namespace portico::sdk::push
