#include "plugins/social/SocialValues.h"

#include <fstream>
#include <iterator>

#include "container/PluginContext.h"
#include "platform/json/JSONSerialization.h"
#include "platform/media/Image.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/SandboxPaths.h"

namespace portico::plugins::social {

int32_t sceneOf(const base::Dictionary& options) {
  const base::Value* scene = options.find("sceneType");
  return scene != nullptr && scene->intValue() != 0 ? 1 : 0;
}

std::optional<std::string> readablePath(const container::PluginContext& context,
                                        std::string_view path) {
  std::string home = normalisedRoot(context.sandbox().homeDirectory());
  std::string www = normalisedRoot(context.bundle().bundlePath() / "www");
  return resolveInsideRoots(path, {home, www});
}

std::optional<base::Bytes> fileContents(const container::PluginContext& context,
                                        std::string_view path) {
  std::optional<std::string> allowed = readablePath(context, path);
  if (!allowed) return std::nullopt;
  std::ifstream in(*allowed, std::ios::binary);
  if (!in) return std::nullopt;
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<base::Bytes> thumbnailData(const container::PluginContext& context,
                                         std::string_view path) {
  std::optional<base::Bytes> bytes = fileContents(context, path);
  if (!bytes) return std::nullopt;
  base::Result<platform::Image> image = platform::Image::decode(*bytes);
  if (!image.ok()) return std::nullopt;
  base::Result<base::Bytes> jpeg = image->JPEGRepresentation(1.0);
  if (!jpeg.ok()) return std::nullopt;
  return *jpeg;
}

std::string settingText(const base::DictionaryRef& settings, std::string_view key,
                        std::string_view fallback) {
  if (settings) {
    base::Value value = settings->get(key);
    if (std::optional<std::string_view> text = value.asString(); text && !text->empty()) {
      return std::string(*text);
    }
  }
  return std::string(fallback);
}

std::string prettyJSON(const base::Value& dictionary) {
  platform::JSONWritingOptions options;
  options.prettyPrinted = true;
  base::Result<std::string> text =
      platform::JSONSerialization::stringWithJSONObject(dictionary, options);
  return text.ok() ? *text : std::string("{}");
}

}  // namespace portico::plugins::social
