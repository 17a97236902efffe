#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace portico::platform::text {

// The locale whose order of texts the user asked for, as the C library chooses the locale of its
// collation category: the first of LC_ALL, LC_COLLATE and LANG that is set and not empty, "C"
// when none is. Read from the environment, so that the user's wish counts even where the C
// library has no data for that locale. Thread-safe.
std::string userCollationLocale();

// Orders texts as the people of a locale order them, by ICU's collation of that locale: Chinese
// names by their pinyin under "zh_CN", Latin letters alphabetically (case and accents second)
// under "en_US". Not thread-safe: one per thread.
class Collator {
 public:
  // The collator of `locale`, a POSIX locale name ("zh_CN.UTF-8", "en_US", "de_DE@euro"); its
  // character set and modifier are not part of the order. "C", "POSIX", an empty name and a
  // language ICU has no order of its own for give ICU's root order. Never null: without ICU's
  // data, texts are ordered by their UTF-8 bytes.
  static std::unique_ptr<Collator> forLocale(std::string_view locale);
  virtual ~Collator() = default;

  // A key for `text` (UTF-8; bad sequences compare as replacement characters): two texts are in
  // this collator's order exactly when their keys are in byte order (std::string's <). Equal keys
  // are texts the locale does not tell apart.
  virtual std::string sortKey(std::string_view text) const = 0;
};

}  // namespace portico::platform::text
