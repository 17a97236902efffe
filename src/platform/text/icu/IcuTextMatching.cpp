#include <unicode/datefmt.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "platform/text/TextMatching.h"

namespace portico::platform::text {

namespace {

icu::UnicodeString foldUnicode(std::string_view text) {
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return source.foldCase();
  icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return source.foldCase();
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_getCombiningClass(c) == 0 && u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  // Folding may produce new decomposable characters ("ǰ" folds to j + caron); decompose and strip
  // once more so both sides end in the same form.
  stripped.foldCase();
  icu::UnicodeString again = nfd->normalize(stripped, status);
  if (U_FAILURE(status)) return stripped;
  icu::UnicodeString result;
  for (int32_t i = 0; i < again.length();) {
    UChar32 c = again.char32At(i);
    if (u_getCombiningClass(c) == 0 && u_charType(c) != U_NON_SPACING_MARK) result.append(c);
    i += U16_LENGTH(c);
  }
  return result;
}

}  // namespace

std::string foldCaseAndDiacritics(std::string_view text) {
  // ASCII carries no diacritics and folds to its lower case: most names, numbers and addresses
  // need no trip through the normaliser.
  std::string out(text);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  out.clear();
  foldUnicode(text).toUTF8String(out);
  return out;
}

bool containsFolded(std::string_view text, std::string_view foldedSearch) {
  if (foldedSearch.empty()) return false;
  // An ASCII text folds to its lower case, so it is searched in place: a search over many texts
  // (every person of an address book) then allocates nothing. A folded search with other bytes
  // never matches there, as no lower-case ASCII byte equals them.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    auto lowerEquals = [](char c, char folded) {
      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == folded;
    };
    return std::search(text.begin(), text.end(), foldedSearch.begin(), foldedSearch.end(),
                       lowerEquals) != text.end();
  }
  return foldCaseAndDiacritics(text).find(foldedSearch) != std::string::npos;
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view search) {
  return containsFolded(text, foldCaseAndDiacritics(search));
}

namespace {

std::string describeDate(double secondsSince1970, icu::DateFormat::EStyle date,
                         icu::DateFormat::EStyle time) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(date, time));
  if (!format) return {};
  icu::UnicodeString text;
  format->format(secondsSince1970 * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string localizedFullDateDescription(double secondsSince1970) {
  return describeDate(secondsSince1970, icu::DateFormat::kFull, icu::DateFormat::kFull);
}

std::string localizedDateDescription(double secondsSince1970) {
  return describeDate(secondsSince1970, icu::DateFormat::kLong, icu::DateFormat::kNone);
}

}  // namespace portico::platform::text
