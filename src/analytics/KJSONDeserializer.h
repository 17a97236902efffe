#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/KJSONDictionary.h"
#include "base/Error.h"
#include "base/Value.h"

namespace portico::analytics {

inline constexpr const char* kKJSONDeserializerErrorDomain = "KJSONDeserializerErrorDomain";

// Option bits of the reader.
inline constexpr uint64_t kKJSONDeserializationOptionsMutableContainers = 1;
inline constexpr uint64_t kKJSONDeserializationOptionsMutableLeaves = 2;
inline constexpr uint64_t kKJSONDeserializationOptionsAllowFragments = 4;
inline constexpr uint64_t kKJSONDeserializationOptionsLaxEscapeCodes = 8;

// What kind of number a numeric run became.
enum class KJSONNumberKind { kUnsigned, kSigned, kDouble, kDecimal };

struct KJSONNumber {
  KJSONNumberKind kind = KJSONNumberKind::kUnsigned;
  // An unsigned or signed 64-bit integer, or a real (the decimal path's value is kept as the
  // nearest double; the agent only reads integers from replies).
  base::Value value;
};

// Reads one numeric run (bytes of "0-9+-.eE" only) by the reader's number rule: integers stay
// exact, fractions and exponents give doubles, and what does not fit either is read as a decimal
// text with "." as the separator whatever the process's locale. Empty when the run is no number.
std::optional<KJSONNumber> scanKJSONNumberRun(std::string_view run);

// The analytics agent's JSON reader. It is lenient where the analytics server's replies need it
// (trailing commas, raw control characters in strings, numbers such as "-.5" and "1."), works on
// bytes (positions, lengths and snippets are byte counts of the UTF-8 form) and converts UTF-16 and
// UTF-32 documents to UTF-8 first. Every failure gives an empty result and, when the caller passes
// an error slot, an error of kKJSONDeserializerErrorDomain whose user info carries the description,
// "line", "character", "location" and "snippet" of the position where reading stopped. Nesting
// deeper than 512 containers fails instead of exhausting the stack. One thread at a time.
class KJSONDeserializer {
 public:
  static constexpr int kMaxDepth = 512;

  KJSONDeserializer() = default;
  static std::unique_ptr<KJSONDeserializer> deserializer() {
    return std::make_unique<KJSONDeserializer>();
  }

  // Reads one whole document: an object or an array unless fragments are allowed (option 4);
  // only whitespace may follow it. `data` null (no data) or the very data this reader already
  // holds fails with -11.
  std::optional<base::Value> deserialize(std::shared_ptr<const base::Bytes> data,
                                         base::Error* error);
  // The same over `text`, read where it stands (the reader keeps no view of it afterwards).
  std::optional<base::Value> deserialize(std::string_view text, base::Error* error);
  // Sets the data and reads one object (or one array), without the checks of deserialize().
  std::optional<base::Value> deserializeAsDictionary(std::shared_ptr<const base::Bytes> data,
                                                     base::Error* error);
  std::optional<base::Value> deserializeAsArray(std::shared_ptr<const base::Bytes> data,
                                                base::Error* error);

  // The scan position as a byte offset from the start of the (UTF-8) data.
  size_t scanLocation() const { return current_; }

  // What a JSON null becomes; empty (no object) drops null members from objects. A new reader
  // has the null value.
  const std::optional<base::Value>& nullObject() const { return nullObject_; }
  void setNullObject(std::optional<base::Value> value) { nullObject_ = std::move(value); }
  uint64_t options() const { return options_; }
  void setOptions(uint64_t options) { options_ = options; }

 private:
  struct Member {
    const std::string* key;  // in keyTable_
    uint64_t hash;
    base::Value value;
  };
  struct CachedText {
    base::Value value;
  };
  // A text's length and its first and last eight bytes (all of a text of up to 16 bytes).
  struct Probe {
    uint64_t first = 0;
    uint64_t last = 0;
    size_t size = 0;
    bool operator==(const Probe&) const = default;
  };
  struct CachedKey {
    Probe probe;
    const std::string* text = nullptr;  // in keyTable_
    uint64_t hash = 0;
  };
  bool setData(std::shared_ptr<const base::Bytes> data, base::Error* error);
  // Points the reader at `bytes`, converted to UTF-8 when they are UTF-16 or UTF-32.
  bool setText(std::string_view bytes, base::Error* error);
  // Reads one whole document (see deserialize) from the text set.
  std::optional<base::Value> readDocument(base::Error* error);
  // Lets go of the text and trims what the last document left oversized.
  void finishDocument();
  std::optional<base::Value> scanValue(base::Error* error);
  std::optional<base::Value> scanDictionary(base::Error* error);
  std::optional<base::Value> scanArray(base::Error* error);
  // Reads a string; `*out` views its decoded bytes (in the text or in scratch_) until the next
  // string is read.
  bool scanString(std::string_view* out, base::Error* error);
  base::Value stringValue(std::string_view bytes);
  static Probe probeOf(std::string_view text);
  // The slot of a cache of `slots` (a power of two) for a text with `probe`.
  static size_t slotOf(const Probe& probe, size_t slots);
  // The key table's text equal to `bytes`, added when new, with its hash. Valid until the next key.
  const CachedKey& internKey(std::string_view bytes);
  std::optional<base::Value> scanNumber(base::Error* error);
  void skipWhitespace();
  bool atEnd() const { return current_ >= text_.size(); }
  char byte() const { return text_[current_]; }
  void fail(base::Error* error, int64_t code, std::string_view description) const;

  static constexpr size_t kTextCacheSlots = 512;
  static constexpr size_t kKeySlots = 1024;

  std::shared_ptr<const base::Bytes> held_;
  std::string_view text_;  // the data as UTF-8
  std::string converted_;  // the text when the data came in UTF-16 or UTF-32
  size_t current_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::vector<Member> members_;        // of the objects being read, innermost last
  std::vector<base::Value> elements_;  // of the arrays being read, innermost last
  // Texts of 23 to 79 bytes already read, handed out again without a copy.
  std::unique_ptr<CachedText[]> texts_;
  std::shared_ptr<KJSONKeyTable> keyTable_;
  std::unique_ptr<CachedKey[]> keySlots_;  // recent keys by probe
  std::optional<base::Value> nullObject_ = base::Value();
  uint64_t options_ = kKJSONDeserializationOptionsMutableContainers;
};

// Reads the UTF-8 bytes of `text` (no data when empty-optional) as one document, as a new reader
// with the default options would. The result is the top-level value, an array as well as a
// dictionary. Each thread reuses one reader of its own, which keeps no data between calls.
std::optional<base::Value> dictionaryWithJSONString(const std::optional<std::string>& text,
                                                    base::Error* error);
std::optional<base::Value> dictionaryWithJSONData(std::shared_ptr<const base::Bytes> data,
                                                  base::Error* error);

}  // namespace portico::analytics
