#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform::text {

// The text encodings the system converts between. The numbers of the enumerators are the
// platform's string-encoding identifiers, so a stored or transmitted encoding number keeps its
// meaning; 0 means "none". Besides these, every character set the converter (iconv) knows is an
// encoding too: encodingForIANACharsetName() gives it a number of this process's own, from
// kFirstConverterEncoding on, which means nothing outside the process.
enum class Encoding : uint32_t {
  ASCII = 1,
  UTF8 = 4,
  ISOLatin1 = 5,
  ShiftJIS = 8,
  // UTF-16 with a byte-order mark: decoding honours a leading mark (big-endian without one);
  // encoding writes the mark and then little-endian units.
  UTF16 = 10,
  UTF16BE = 0x90000100,
  UTF16LE = 0x94000100,
  // UTF-32 with a byte-order mark, as UTF16.
  UTF32 = 0x8c000100,
  UTF32BE = 0x98000100,
  UTF32LE = 0x9c000100,
  GB18030 = 0x80000632,  // GB 18030-2000, a superset of GBK and GB 2312
  Big5 = 0x80000A03,
  Big5HKSCS = 0x80000A06,  // Big5 with the Hong Kong supplementary characters
};

// The first number given to an encoding that only the converter knows by name.
inline constexpr uint32_t kFirstConverterEncoding = 0x7F000000;

// Error domain and codes of failed conversions.
inline constexpr const char* kTextEncodingErrorDomain = "PorticoTextEncodingErrorDomain";
inline constexpr int64_t kTextEncodingUnsupported = 1;      // the converter lacks the encoding
inline constexpr int64_t kTextEncodingInvalidInput = 2;     // bytes not valid in the encoding
inline constexpr int64_t kTextEncodingUnrepresentable = 3;  // a character the encoding lacks

// The encoding an IANA character-set name stands for, compared case-insensitively, with the
// common aliases ("utf8", "latin1", "gbk" and "gb2312" as GB 18030, "sjis", "windows-31j",
// "cn-big5", ...). Any other name the converter knows ("EUC-KR", "windows-1252", "KOI8-R", ...)
// stands for the converter's character set of that name: the first lookup gives it a number of
// this process's own, and every later lookup of the name, in any letter case, the same one. Only
// names of letters, digits and "-_.:" count (the converter would read other characters as
// options or drop them). Empty for a name neither the system nor the converter knows.
// Thread-safe.
std::optional<Encoding> encodingForIANACharsetName(std::string_view name);

// The preferred IANA name of an encoding ("utf-8", "iso-8859-1", "gb18030", "shift_jis", ...);
// for an encoding only the converter knows, its name in lower case. Thread-safe.
std::string_view IANACharsetName(Encoding encoding);

// The encoding with the identifier `number` (a platform identifier, or a number this process
// gave a converter's character set); empty for 0 and unknown numbers. Thread-safe.
std::optional<Encoding> encodingFromNumber(uint64_t number);

// Decodes `bytes` in `encoding` to UTF-8 text. Fails with kTextEncodingInvalidInput when the
// bytes are not valid in the encoding (including a truncated final character). Thread-safe.
base::Result<std::string> decode(std::span<const uint8_t> bytes, Encoding encoding);

// Encodes UTF-8 `text` in `encoding`. Fails with kTextEncodingInvalidInput when `text` is not
// valid UTF-8 and kTextEncodingUnrepresentable when it holds a character the encoding lacks.
// Thread-safe.
base::Result<base::Bytes> encode(std::string_view text, Encoding encoding);

}  // namespace portico::platform::text
