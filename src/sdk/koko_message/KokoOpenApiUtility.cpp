/*
 * Opens URLs through the context's application router, converts between bytes and Base64, and
 * builds the online-status query and reads its answer. Opening first asks the router whether the
 * URL can be taken; text decoding runs on the byte decoder and then checks for UTF-8. The query
 * and its answer are tied only by position, so both calls need the same list in the same order.
 */
#include "sdk/koko_message/KokoOpenApiUtility.h"

#include <array>

#include "base/Base64.h"
#include "base/Text.h"
#include "platform/ipc/AppRouter.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiLog.h"

namespace portico::sdk::koko_message {

bool KokoOpenApiUtility::canOpenURL(std::string_view url) {
  return context_.services().appRouter->canOpenURL(url);
}

int32_t KokoOpenApiUtility::openURL(std::string_view url) {
  if (canOpenURL(url)) return context_.services().appRouter->openURL(url) ? 0 : -1;
  // The view need not end in a zero byte, which %s relies on, so a copy is logged. A router that
  // takes the URL but fails to open it gives -1 without this log line.
  std::string text(url);
  KOKO_API_LOG(context_.log(), "unable to open url:%s", text.c_str());
  return -1;
}

std::string KokoOpenApiUtility::base64EncodedStringWithData(std::span<const uint8_t> data) {
  return base::base64Encode(data);
}

std::optional<std::string> KokoOpenApiUtility::base64EncodedStringWithUTF8String(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

std::optional<base::Bytes> KokoOpenApiUtility::dataWithBase64EncodedString(std::string_view text) {
  static const std::array<int8_t, 256> kTable = [] {
    std::array<int8_t, 256> table{};
    // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    table[static_cast<uint8_t>('=')] = 0;
    return table;
  }();
  size_t count = 0;
  for (char c : text) count += kTable[static_cast<uint8_t>(c)] >= 0;
  // Once this passes, the loop below cannot end with a partly filled group.
  if (count == 0 || count % 4 != 0) return std::nullopt;
  base::Bytes out;
  out.reserve(count / 4 * 3);
  uint8_t group[4];
  char last[4] = {};
  size_t filled = 0;
  for (char c : text) {
    int8_t value = kTable[static_cast<uint8_t>(c)];
    if (value < 0) continue;
    group[filled] = static_cast<uint8_t>(value);
    last[filled] = c;
    if (++filled < 4) continue;
    // "TWFu" has the values 19, 22, 5 and 46 and gives 77, 97 and 110, "Man"; the casts drop the
    // bits shifted past eight.
    out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
    out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
    out.push_back(static_cast<uint8_t>((group[2] << 6) | group[3]));
    filled = 0;
  }
  // By now `last` holds the final group. "TQ==" decodes to three bytes and loses two, leaving "M";
  // the third character is tested first because the fourth is '=' there too.
  if (!out.empty()) {
    if (last[2] == '=') {
      out.resize(out.size() - 2);
    } else if (last[3] == '=') {
      out.resize(out.size() - 1);
    }
  }
  return out;
}

std::optional<std::string> KokoOpenApiUtility::UTF8StringWithBase64String(std::string_view text) {
  auto bytes = dataWithBase64EncodedString(text);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (!base::text::isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::string KokoOpenApiUtility::urlStringWithKokoUinsArray(
    const std::vector<std::string>& uins) const {
  std::string url = context_.settings().presenceURL + "/getonline?Type=1&";
  for (const std::string& uin : uins) url += uin + ":";
  return url;
}

std::map<std::string, std::string> KokoOpenApiUtility::dictionaryWithReturnString(
    std::string_view answer, const std::vector<std::string>& uins) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t semicolon = answer.find(';', start);
    if (semicolon == std::string_view::npos) {
      pieces.push_back(answer.substr(start));
      break;
    }
    pieces.push_back(answer.substr(start, semicolon - start));
    start = semicolon + 1;
  }
  std::map<std::string, std::string> statuses;
  // The bound leaves out the piece after the last semicolon: "xxxxxxxxxx1;xxxxxxxxxx0;" splits
  // into three pieces, the first giving YES, the second NO, and the empty third is not read.
  for (size_t i = 0; i + 1 < pieces.size() && i < uins.size(); ++i) {
    if (pieces[i].size() < 10) continue;
    std::string_view state = pieces[i].substr(10);
    if (state == "1") statuses[uins[i]] = "YES";
    if (state == "0") statuses[uins[i]] = "NO";
  }
  return statuses;
}

}  // namespace portico::sdk::koko_message
