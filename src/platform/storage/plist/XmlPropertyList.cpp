#include "platform/storage/plist/XmlPropertyList.h"

#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/storage/plist/BinaryPropertyList.h"
#include "platform/storage/plist/Errors.h"

namespace portico::platform::plist {
namespace {

using base::Result;
using base::Value;

constexpr size_t kMaxDepth = 512;
// libplist takes 32-bit lengths.
constexpr size_t kMaxXmlSize = size_t{1} << 30;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Switches the calling thread to the C locale for its lifetime and back to the thread's previous
// locale after; other threads and the process's locale are untouched.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(cLocale() != nullptr ? uselocale(cLocale()) : nullptr) {}
  ~CLocaleScope() {
    if (previous_ != nullptr) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  // The C locale object, made once and kept for the life of the process.
  static locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
  }

  locale_t previous_;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Seconds since 1970 of a "YYYY-MM-DDTHH:MM:SSZ" text; empty when it has another form.
std::optional<double> parseDate(std::string_view text) {
  std::string s(text.substr(0, 40));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
      used == 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return std::nullopt;
  }
  return static_cast<double>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                                 86400 +
                             h * 3600 + mi * 60 + se);
}

// What a lexical pass over the document finds before libplist parses it: the deepest nesting of
// <array> and <dict> elements (so libplist is never handed a document deep enough to exhaust its
// stack when it frees the parsed tree), how many values it holds (so that one with too many is
// refused before it is parsed), and the <date> texts in document order (libplist keeps dates as
// 32-bit seconds from 2001, which cannot hold dates before 1933 or after 2069).
// Comments and CDATA sections are skipped.
//
// The depth only protects us if the pass sees every element libplist sees, so markup that two
// readers could split differently is refused rather than guessed at: a '<' or '>' inside a quoted
// attribute value or a '<' inside a tag (libplist honours quotes when it looks for a tag's end),
// a processing instruction whose first '>' is not its "?>", declarations other than a DOCTYPE
// without an internal subset, and unterminated comments, CDATA sections and tags. Property lists
// never hold any of these.
struct Scan {
  bool ok = true;
  size_t depth = 0;
  size_t values = 0;
  std::vector<std::optional<double>> dates;
};

// The elements that each count as one value: a dictionary's key counts, as it does in the binary
// form.
bool isValueElement(std::string_view name) {
  return name == "array" || name == "dict" || name == "key" || name == "string" ||
         name == "integer" || name == "real" || name == "true" || name == "false" ||
         name == "date" || name == "data";
}

// The end ('>') of the tag starting at `start`; npos when the tag is unterminated or its end is
// ambiguous (see Scan).
size_t tagEnd(std::string_view xml, size_t start) {
  char quote = 0;
  for (size_t j = start + 1; j < xml.size(); ++j) {
    char c = xml[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (c == '<' || c == '>') return std::string_view::npos;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return std::string_view::npos;
    } else if (c == '>') {
      return j;
    }
  }
  return std::string_view::npos;
}

Scan scan(std::string_view xml) {
  Scan result;
  auto refuse = [&result] {
    result.ok = false;
    return result;
  };
  size_t depth = 0;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      size_t end = xml.find("-->", i + 4);
      if (end == std::string_view::npos) return refuse();
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t end = xml.find("]]>", i + 9);
      if (end == std::string_view::npos) return refuse();
      i = end + 3;
      continue;
    }
    size_t close = tagEnd(xml, i);
    if (close == std::string_view::npos) return refuse();
    std::string_view tag = xml.substr(i + 1, close - i - 1);
    if (tag.starts_with('?') && (tag.size() < 2 || tag.back() != '?')) return refuse();
    if (tag.starts_with('!') &&
        (!tag.starts_with("!DOCTYPE") || tag.find('[') != std::string_view::npos)) {
      return refuse();
    }
    bool selfClosing = !tag.empty() && tag.back() == '/';
    bool closing = tag.starts_with('/');
    std::string_view name = closing ? tag.substr(1) : tag;
    name = name.substr(0, name.find_first_of(" \t\r\n/"));
    if (!closing && isValueElement(name)) ++result.values;
    if (name == "array" || name == "dict") {
      if (closing) {
        if (depth > 0) --depth;
      } else if (!selfClosing) {
        result.depth = std::max(result.depth, ++depth);
      }
    } else if (name == "date" && !closing && !selfClosing) {
      std::string_view body = xml.substr(close + 1);
      body = body.substr(body.find_first_not_of(" \t\r\n") == std::string_view::npos
                             ? body.size()
                             : body.find_first_not_of(" \t\r\n"));
      result.dates.push_back(parseDate(body));
    }
    i = close + 1;
  }
  return result;
}

// libplist keeps one integer type; a value with the top bit set is either negative or an unsigned
// value above the signed range, which only its binary form tells apart (16 bytes for unsigned).
bool isLargeUnsigned(plist_t node) {
  PlistPtr copy(plist_copy(node));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(copy.get(), &bin, &length);
  bool large = false;
  // Header (8 bytes), then the integer object's marker.
  if (bin != nullptr && length > 8) large = static_cast<uint8_t>(bin[8]) == 0x14;
  plist_to_bin_free(bin);
  return large;
}

// Converts libplist nodes to values; `dates` are the scanned date texts in document order.
class Converter {
 public:
  explicit Converter(std::vector<std::optional<double>> dates) : dates_(std::move(dates)) {}
  Result<Value> convert(plist_t node, base::Mutability m, size_t depth);

 private:
  std::vector<std::optional<double>> dates_;
  size_t nextDate_ = 0;
};

Result<Value> Converter::convert(plist_t node, base::Mutability m, size_t depth) {
  if (depth > kMaxDepth) return corruptError("nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      base::Integer i{bits, false, base::IntegerWidth::k64};
      if ((bits >> 63) != 0 && isLargeUnsigned(node)) i.isUnsigned = true;
      int64_t s = i.asSigned();
      if (!i.isUnsigned && s >= std::numeric_limits<int32_t>::min() &&
          s <= std::numeric_limits<int32_t>::max()) {
        i.width = base::IntegerWidth::k32;
      }
      return Value(i);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // The pointer form: the copying accessor asserts on texts holding a NUL character.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return Value(s != nullptr ? std::string(s, static_cast<size_t>(length)) : std::string());
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      std::string text = s != nullptr ? s : "";
      free(s);
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* d = plist_get_data_ptr(node, &length);
      return Value::data(d, d != nullptr ? static_cast<size_t>(length) : 0);
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      double parsed = kSecondsFrom1970To2001 + sec + usec / 1e6;
      // Our own reading of the same text replaces libplist's when its 32-bit seconds could not
      // hold the date (they then wrap or stick at a limit); within range both agree.
      if (nextDate_ < dates_.size()) {
        if (auto mine = dates_[nextDate_++]) {
          double sinceReference = *mine - kSecondsFrom1970To2001;
          bool outOfRange = sinceReference < std::numeric_limits<int32_t>::min() ||
                            sinceReference > std::numeric_limits<int32_t>::max();
          bool limit = sec == std::numeric_limits<int32_t>::min() ||
                       sec == std::numeric_limits<int32_t>::max();
          bool wrapped = static_cast<uint32_t>(static_cast<int64_t>(sinceReference)) ==
                         static_cast<uint32_t>(sec);
          if (outOfRange && (limit || wrapped)) parsed = *mine + usec / 1e6;
        }
      }
      return Value(base::Date{parsed});
    }
    case PLIST_UID: {
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      return Value(base::Dictionary::make({{kUidKey, Value::unsignedInteger(uid)}}, m));
    }
    case PLIST_ARRAY: {
      std::vector<Value> values;
      uint32_t n = plist_array_get_size(node);
      values.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = convert(plist_array_get_item(node, i), m, depth + 1);
        if (!v) return v.error();
        values.push_back(std::move(*v));
      }
      return Value(base::Array::make(std::move(values), m));
    }
    case PLIST_DICT: {
      auto dict = base::Dictionary::make(base::Mutability::Mutable);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      Result<Value> failure = Value();
      while (it != nullptr) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) {
          free(key);
          break;
        }
        auto v = convert(item, m, depth + 1);
        if (!v) {
          failure = v.error();
          free(key);
          break;
        }
        dict->set(key != nullptr ? key : "", std::move(*v));
        free(key);
      }
      free(it);
      if (!failure) return failure.error();
      return Value(m == base::Mutability::Mutable ? dict : dict->copy(m));
    }
    default:
      return corruptError("unsupported element");
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (std::string_view reference = base::text::markupReference(c); !reference.empty()) {
      out += reference;
    } else if (static_cast<uint8_t>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
}

class XmlWriter {
 public:
  Result<bool> write(const Value& v, size_t depth) {
    if (depth > kMaxDepth) return invalidValueError("nesting too deep");
    std::string indent(depth, '\t');
    switch (v.type()) {
      case base::ValueType::Null:
        return invalidValueError("null");
      case base::ValueType::Boolean:
        out_ += indent + (*v.asBool() ? "<true/>\n" : "<false/>\n");
        break;
      case base::ValueType::Integer: {
        const base::Integer* i = v.asInteger();
        std::string digits =
            i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
        out_ += indent + "<integer>" + digits + "</integer>\n";
        break;
      }
      case base::ValueType::Real: {
        double d = *v.asDouble();
        std::string text;
        if (std::isnan(d)) {
          text = "nan";
        } else if (std::isinf(d)) {
          text = d > 0 ? "+infinity" : "-infinity";
        } else {
          // The text printf("%.17g") gives in the C locale, so that a file reads the same in
          // every locale and stays byte for byte what earlier versions wrote.
          text = base::formatGeneral(d, 17);
        }
        out_ += indent + "<real>" + text + "</real>\n";
        break;
      }
      case base::ValueType::String:
        out_ += indent + "<string>";
        appendEscaped(out_, *v.asString());
        out_ += "</string>\n";
        break;
      case base::ValueType::Data: {
        out_ += indent + "<data>\n";
        std::string encoded = base::base64Encode(*v.asData());
        for (size_t p = 0; p < encoded.size(); p += 68) {
          out_ += indent + encoded.substr(p, 68) + "\n";
        }
        out_ += indent + "</data>\n";
        break;
      }
      case base::ValueType::Date: {
        // Whole seconds, UTC, as the format defines, within the years the form can show
        // (0001 to 9999).
        double seconds = v.asDate()->secondsSince1970;
        if (std::isnan(seconds)) seconds = kSecondsFrom1970To2001;
        seconds = std::clamp(std::floor(seconds), -62135596800.0, 253402300799.0);
        auto t = static_cast<time_t>(seconds);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        out_ += indent + "<date>" + buf + "</date>\n";
        break;
      }
      case base::ValueType::Array: {
        auto a = v.asArray();
        if (a->empty()) {
          out_ += indent + "<array/>\n";
          break;
        }
        out_ += indent + "<array>\n";
        for (const Value& e : *a) {
          auto r = write(e, depth + 1);
          if (!r) return r.error();
        }
        out_ += indent + "</array>\n";
        break;
      }
      case base::ValueType::Dictionary: {
        auto d = v.asDictionary();
        if (d->empty()) {
          out_ += indent + "<dict/>\n";
          break;
        }
        out_ += indent + "<dict>\n";
        Result<bool> failure = true;
        d->forEach([&](const std::string& k, const Value& e) {
          out_ += indent + "\t<key>";
          appendEscaped(out_, k);
          out_ += "</key>\n";
          failure = write(e, depth + 1);
          return failure.ok();
        });
        if (!failure) return failure.error();
        out_ += indent + "</dict>\n";
        break;
      }
    }
    return true;
  }

  std::string out_;
};

}  // namespace

Result<Value> readXml(std::span<const uint8_t> data, base::Mutability mutability,
                      size_t maxValues) {
  if (data.empty() || data.size() > kMaxXmlSize) return corruptError("empty or too large");
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // XML has no NUL character.
  if (text.find('\0') != std::string_view::npos) return corruptError("NUL byte");
  Scan found = scan(text);
  if (!found.ok) return corruptError("markup a property list does not use");
  if (found.depth > kMaxDepth) return corruptError("nesting too deep");
  if (found.values > maxValues) return corruptError("too many values");
  plist_t root = nullptr;
  {
    // libplist reads a <real> with atof, which follows the locale: under a locale with a decimal
    // comma "2.5" would read as 2. This thread parses in the C locale for the call (the
    // application also keeps LC_NUMERIC at "C", but a reader must not depend on that).
    CLocaleScope numbersInCForm;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  }
  if (root == nullptr) return corruptError("not a property list");
  PlistPtr owner(root);
  return Converter(std::move(found.dates)).convert(root, mutability, 0);
}

Result<base::Bytes> writeXml(const Value& value) {
  XmlWriter w;
  w.out_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  auto r = w.write(value, 0);
  if (!r) return r.error();
  w.out_ += "</plist>\n";
  return base::Bytes(w.out_.begin(), w.out_.end());
}

}  // namespace portico::platform::plist
