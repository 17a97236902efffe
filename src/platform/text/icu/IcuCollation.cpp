/*
 * Turns text into byte strings that sort in a locale's order, using ICU. userCollationLocale()
 * takes a locale name from the environment, Collator::forLocale() builds a collator for such a
 * name, and its sortKey() makes the keys. Only keys from the same collator can be compared with
 * each other.
 */
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <string>

#include "platform/text/Collation.h"

namespace portico::platform::text {

namespace {

class IcuCollator final : public Collator {
 public:
  explicit IcuCollator(std::unique_ptr<icu::Collator> collator) : collator_(std::move(collator)) {}

  std::string sortKey(std::string_view text) const override {
    // With no ICU collator the text is its own key, which leaves plain byte order.
    if (!collator_) return std::string(text);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Given no buffer, this call only measures the key, ending zero byte included; the second call
    // fills it.
    const int32_t length = collator_->getSortKey(unicode, nullptr, 0);
    if (length <= 0) return {};
    std::string key(static_cast<size_t>(length), '\0');
    collator_->getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), length);
    // The key ends in a zero byte of ICU's own, which orders nothing.
    if (!key.empty() && key.back() == '\0') key.pop_back();
    return key;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

std::string userCollationLocale() {
  // The first variable that is set and not empty wins, so LC_ALL overrides the others.
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

std::unique_ptr<Collator> Collator::forLocale(std::string_view locale) {
  // "zh_CN.UTF-8@pinyin" names the language and region before its character set and modifier.
  const std::string name(locale.substr(0, locale.find_first_of(".@")));
  // "C.UTF-8" was cut to "C" above, so it too gets the root order.
  const icu::Locale wanted = name.empty() || name == "C" || name == "POSIX"
                                 ? icu::Locale::getRoot()
                                 : icu::Locale(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(wanted, status));
  if (U_FAILURE(status)) {
    // ICU calls return at once when handed a failed status, so the retry needs it cleared.
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) collator.reset();
  }
  return std::make_unique<IcuCollator>(std::move(collator));
}

}  // namespace portico::platform::text
