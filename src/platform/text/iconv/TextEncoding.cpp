// Text conversion through the C library's iconv. Each call opens its own converter, so calls
// from several threads never share conversion state.
#include "platform/text/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/ByteView.h"
#include "base/Text.h"

namespace portico::platform::text {
namespace {

using base::bytesOf;

struct NameEntry {
  const char* name;
  Encoding encoding;
};

// Lower-case names; lookups lower-case the name first.
constexpr NameEntry kNames[] = {
    {"utf-8", Encoding::UTF8},
    {"utf8", Encoding::UTF8},
    {"unicode-1-1-utf-8", Encoding::UTF8},
    {"us-ascii", Encoding::ASCII},
    {"ascii", Encoding::ASCII},
    {"ansi_x3.4-1968", Encoding::ASCII},
    {"iso-8859-1", Encoding::ISOLatin1},
    {"iso8859-1", Encoding::ISOLatin1},
    {"iso_8859-1", Encoding::ISOLatin1},
    {"iso_8859-1:1987", Encoding::ISOLatin1},
    {"latin1", Encoding::ISOLatin1},
    {"l1", Encoding::ISOLatin1},
    {"cp819", Encoding::ISOLatin1},
    {"ibm819", Encoding::ISOLatin1},
    {"csisolatin1", Encoding::ISOLatin1},
    {"utf-16", Encoding::UTF16},
    {"utf16", Encoding::UTF16},
    {"utf-16be", Encoding::UTF16BE},
    {"utf-16le", Encoding::UTF16LE},
    {"utf-32", Encoding::UTF32},
    {"utf32", Encoding::UTF32},
    {"utf-32be", Encoding::UTF32BE},
    {"utf-32le", Encoding::UTF32LE},
    {"gb18030", Encoding::GB18030},
    {"gbk", Encoding::GB18030},
    {"gb2312", Encoding::GB18030},
    {"cp936", Encoding::GB18030},
    {"x-gbk", Encoding::GB18030},
    {"euc-cn", Encoding::GB18030},
    {"csgb2312", Encoding::GB18030},
    {"shift_jis", Encoding::ShiftJIS},
    {"shift-jis", Encoding::ShiftJIS},
    {"sjis", Encoding::ShiftJIS},
    {"x-sjis", Encoding::ShiftJIS},
    {"ms_kanji", Encoding::ShiftJIS},
    {"csshiftjis", Encoding::ShiftJIS},
    {"windows-31j", Encoding::ShiftJIS},
    {"cp932", Encoding::ShiftJIS},
    {"big5", Encoding::Big5},
    {"big-5", Encoding::Big5},
    {"cn-big5", Encoding::Big5},
    {"csbig5", Encoding::Big5},
    {"x-x-big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5HKSCS},
    {"big5hkscs", Encoding::Big5HKSCS},
};

// Each encoding with the converter's name for it and its preferred IANA name. Shift-JIS goes
// through the Windows code page, which is what Shift-JIS text in the wild is written in and
// which keeps 0x5C a backslash. The byte-order-mark forms convert as big-endian; decode() and
// encode() handle the mark.
struct EncodingEntry {
  Encoding encoding;
  const char* iconvName;
  const char* ianaName;
};

constexpr EncodingEntry kEncodings[] = {
    {Encoding::ASCII, "ASCII", "us-ascii"},
    {Encoding::UTF8, "UTF-8", "utf-8"},
    {Encoding::ISOLatin1, "ISO-8859-1", "iso-8859-1"},
    {Encoding::ShiftJIS, "CP932", "shift_jis"},
    {Encoding::UTF16, "UTF-16BE", "utf-16"},
    {Encoding::UTF16BE, "UTF-16BE", "utf-16be"},
    {Encoding::UTF16LE, "UTF-16LE", "utf-16le"},
    {Encoding::UTF32, "UTF-32BE", "utf-32"},
    {Encoding::UTF32BE, "UTF-32BE", "utf-32be"},
    {Encoding::UTF32LE, "UTF-32LE", "utf-32le"},
    {Encoding::GB18030, "GB18030", "gb18030"},
    {Encoding::Big5, "BIG5", "big5"},
    {Encoding::Big5HKSCS, "BIG5-HKSCS", "big5-hkscs"},
};

const EncodingEntry* builtInEntryFor(Encoding encoding) {
  for (const EncodingEntry& entry : kEncodings) {
    if (entry.encoding == encoding) return &entry;
  }
  return nullptr;
}

// Whether the converter takes `name` as it stands: letters, digits and "-_.:" only. The converter
// reads what follows a "/" as options (transliteration, skipping what does not convert) and drops
// other characters before it looks the name up, so such names would stand for endless spellings
// of the same character set.
bool isConverterName(std::string_view name) {
  constexpr size_t kLongestName = 64;
  if (name.empty() || name.size() > kLongestName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

// The character sets known only by the converter's name, numbered from kFirstConverterEncoding
// in the order they were first named. Only names the converter knows are kept, and it knows a
// fixed list of them (about 1200 with their aliases), so the table stays small whatever servers
// name; kMaximumEntries bounds it all the same. Thread-safe.
class ConverterEncodings {
 public:
  static ConverterEncodings& shared() {
    // Never destroyed: threads may still convert while the process exits.
    static ConverterEncodings* encodings = new ConverterEncodings;
    return *encodings;
  }

  std::optional<Encoding> encodingNamed(std::string_view name) {
    if (!isConverterName(name)) return std::nullopt;
    std::string converterName = base::text::toUpper(name);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = numbers_.find(converterName); found != numbers_.end()) {
      return static_cast<Encoding>(found->second);
    }
    if (entries_.size() >= kMaximumEntries) return std::nullopt;
    iconv_t probe = iconv_open("UTF-8", converterName.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    iconv_close(probe);
    const uint32_t number = kFirstConverterEncoding + static_cast<uint32_t>(entries_.size());
    entries_.push_back({converterName, base::text::toLower(name)});
    numbers_.emplace(std::move(converterName), number);
    return static_cast<Encoding>(number);
  }

  // The names of the encoding numbered `number`; null when no character set has that number.
  // The names stay where they are for the life of the process.
  const std::pair<std::string, std::string>* namesOf(uint64_t number) {
    if (number < kFirstConverterEncoding) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t index = number - kFirstConverterEncoding;
    return index < entries_.size() ? &entries_[index] : nullptr;
  }

 private:
  static constexpr size_t kMaximumEntries = 4096;

  std::mutex mutex_;  // guards entries_ and numbers_
  // The converter's name (upper case) and the IANA name (lower case) of each, by number; a deque
  // never moves what it holds, so names handed out stay valid.
  std::deque<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, uint32_t> numbers_;  // by the converter's name
};

// The converter's name for `encoding`; UTF-8 for a number no encoding has (no caller has one).
const char* converterNameOf(Encoding encoding) {
  if (const EncodingEntry* entry = builtInEntryFor(encoding)) return entry->iconvName;
  if (auto names = ConverterEncodings::shared().namesOf(static_cast<uint64_t>(encoding))) {
    return names->first.c_str();
  }
  return "UTF-8";
}

base::Error textError(int64_t code, std::string_view description) {
  return base::Error::withDescription(kTextEncodingErrorDomain, code, description);
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts all of `input` from `from` to `to`. `invalidCode` is the error code for a sequence the
// converter rejects (invalid input when decoding, an unrepresentable character when encoding).
base::Result<base::Bytes> convert(const char* from, const char* to, std::span<const uint8_t> input,
                                  int64_t invalidCode) {
  iconv_t raw = iconv_open(to, from);
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    return textError(kTextEncodingUnsupported, "Text encoding not supported");
  }
  std::unique_ptr<void, IconvCloser> cd(raw);

  base::Bytes out(input.size() * 2 + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  size_t inLeft = input.size();
  size_t used = 0;
  while (true) {
    char* outPtr = reinterpret_cast<char*>(out.data() + used);
    size_t outLeft = out.size() - used;
    // A final call with no input flushes any shift state.
    size_t rc = inLeft > 0 ? iconv(raw, &in, &inLeft, &outPtr, &outLeft)
                           : iconv(raw, nullptr, nullptr, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0 && in != nullptr) {
        in = nullptr;  // input done; flush next round
        continue;
      }
      break;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (errno == EINVAL) return textError(kTextEncodingInvalidInput, "Truncated character");
    return textError(invalidCode, invalidCode == kTextEncodingInvalidInput
                                      ? "Bytes not valid in the text encoding"
                                      : "Character not representable in the text encoding");
  }
  out.resize(used);
  return out;
}

}  // namespace

std::optional<Encoding> encodingForIANACharsetName(std::string_view name) {
  const std::string lower = base::text::toLower(name);
  for (const NameEntry& entry : kNames) {
    if (lower == entry.name) return entry.encoding;
  }
  return ConverterEncodings::shared().encodingNamed(name);
}

std::string_view IANACharsetName(Encoding encoding) {
  if (const EncodingEntry* entry = builtInEntryFor(encoding)) return entry->ianaName;
  if (auto names = ConverterEncodings::shared().namesOf(static_cast<uint64_t>(encoding))) {
    return names->second;
  }
  return kEncodings[1].ianaName;  // not reached for encodings this module handed out
}

std::optional<Encoding> encodingFromNumber(uint64_t number) {
  for (const EncodingEntry& entry : kEncodings) {
    if (static_cast<uint64_t>(entry.encoding) == number) return entry.encoding;
  }
  if (ConverterEncodings::shared().namesOf(number)) return static_cast<Encoding>(number);
  return std::nullopt;
}

base::Result<std::string> decode(std::span<const uint8_t> bytes, Encoding encoding) {
  const char* from = converterNameOf(encoding);
  if (encoding == Encoding::UTF8 || encoding == Encoding::ASCII) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool valid = encoding == Encoding::UTF8
                     ? base::text::isValidUtf8(text)
                     : std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; });
    if (!valid) return textError(kTextEncodingInvalidInput, "Bytes not valid in the text encoding");
    return std::string(text);
  }
  // The byte-order-mark forms: a leading mark picks the byte order and is not part of the text.
  if (encoding == Encoding::UTF16 && bytes.size() >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
      bytes = bytes.subspan(2);
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
      bytes = bytes.subspan(2);
      from = "UTF-16LE";
    }
  } else if (encoding == Encoding::UTF32 && bytes.size() >= 4) {
    if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF) {
      bytes = bytes.subspan(4);
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0) {
      bytes = bytes.subspan(4);
      from = "UTF-32LE";
    }
  }
  auto converted = convert(from, "UTF-8", bytes, kTextEncodingInvalidInput);
  if (!converted.ok()) return converted.error();
  return std::string(converted->begin(), converted->end());
}

base::Result<base::Bytes> encode(std::string_view text, Encoding encoding) {
  if (!base::text::isValidUtf8(text)) {
    return textError(kTextEncodingInvalidInput, "Text is not valid UTF-8");
  }
  if (encoding == Encoding::UTF8) return base::Bytes(text.begin(), text.end());
  const char* to = converterNameOf(encoding);
  base::Bytes prefix;
  if (encoding == Encoding::UTF16) {
    to = "UTF-16LE";
    prefix = {0xFF, 0xFE};
  } else if (encoding == Encoding::UTF32) {
    to = "UTF-32LE";
    prefix = {0xFF, 0xFE, 0x00, 0x00};
  }
  auto converted = convert("UTF-8", to, bytesOf(text), kTextEncodingUnrepresentable);
  if (!converted.ok()) return converted.error();
  prefix.insert(prefix.end(), converted->begin(), converted->end());
  return prefix;
}

}  // namespace portico::platform::text
