#include "platform/text/DocumentEncoding.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::text {
namespace {

bool startsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isNameCharacter(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

// Reads the pseudo-attributes of an XML declaration ("version", "encoding", "standalone") one
// at a time, from just after "<?xml" to the "?>" that ends it.
class DeclarationReader {
 public:
  explicit DeclarationReader(std::string_view declaration) : text_(declaration) {}

  // The next name and value; empty at the end of the declaration or where it is malformed.
  std::optional<std::pair<std::string_view, std::string_view>> next() {
    skipSpace();
    const size_t nameStart = at_;
    while (at_ < text_.size() && isNameCharacter(text_[at_])) ++at_;
    std::string_view name = text_.substr(nameStart, at_ - nameStart);
    if (name.empty()) return std::nullopt;
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != '=') return std::nullopt;
    ++at_;
    skipSpace();
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return std::nullopt;
    const char quote = text_[at_++];
    const size_t close = text_.find(quote, at_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = text_.substr(at_, close - at_);
    at_ = close + 1;
    return std::pair{name, value};
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Whether `name` is an encoding name as XML writes one: a letter, then letters, digits and "._-".
bool isEncodingName(std::string_view name) {
  return !name.empty() && isLetter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return isLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
         });
}

}  // namespace

DocumentEncoding xmlDocumentEncoding(std::span<const uint8_t> bytes) {
  // Byte-order marks, the four-byte ones first: "FF FE 00 00" is UTF-32, since no XML document
  // holds the character U+0000 that UTF-16 would read after its mark.
  if (startsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) return {Encoding::UTF32BE, 4};
  if (startsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) return {Encoding::UTF32LE, 4};
  if (startsWith(bytes, {0xFE, 0xFF})) return {Encoding::UTF16BE, 2};
  if (startsWith(bytes, {0xFF, 0xFE})) return {Encoding::UTF16LE, 2};
  if (startsWith(bytes, {0xEF, 0xBB, 0xBF})) return {Encoding::UTF8, 3};
  // No mark: a document starts with "<", which shows the width and order of its units.
  if (startsWith(bytes, {0x00, 0x00, 0x00, '<'})) return {Encoding::UTF32BE, 0};
  if (startsWith(bytes, {'<', 0x00, 0x00, 0x00})) return {Encoding::UTF32LE, 0};
  if (startsWith(bytes, {0x00, '<', 0x00, '?'})) return {Encoding::UTF16BE, 0};
  if (startsWith(bytes, {'<', 0x00, '?', 0x00})) return {Encoding::UTF16LE, 0};

  // A declaration in an encoding that writes ASCII as ASCII. "<?xml" followed by a name character
  // starts some other processing instruction ("<?xml-stylesheet"), not a declaration.
  const std::span<const uint8_t> head = bytes.first(std::min(bytes.size(), kLongestXMLDeclaration));
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  constexpr std::string_view kOpening = "<?xml";
  if (!text.starts_with(kOpening) || text.size() <= kOpening.size() ||
      !isSpace(text[kOpening.size()])) {
    return {};
  }
  const size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  DeclarationReader reader(text.substr(kOpening.size(), end - kOpening.size()));
  while (auto attribute = reader.next()) {
    if (attribute->first != "encoding") continue;
    if (!isEncodingName(attribute->second)) return {};
    std::optional<Encoding> declared = encodingForIANACharsetName(attribute->second);
    if (!declared) return {};
    // The declaration has to read as itself in the encoding it names: one that names UTF-16 or
    // EBCDIC while written in ASCII is mistaken, and the bytes are read as UTF-8.
    const std::string_view declaration = text.substr(0, end + 2);
    base::Result<std::string> reread = decode(head.first(declaration.size()), *declared);
    if (!reread.ok() || *reread != declaration) return {};
    return {*declared, 0};
  }
  return {};
}

}  // namespace portico::platform::text
