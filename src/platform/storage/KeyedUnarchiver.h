#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/storage/KeyedCoding.h"

namespace portico::platform {

// What an unarchiver accepts. Archives come from other applications and pasteboards, so
// everything is bounded and only the listed classes of ours are made.
struct UnarchiveOptions {
  // Registered classes the caller accepts. Plain values (texts, numbers, data, dates, arrays,
  // dictionaries, null) are always accepted.
  std::vector<std::string> allowedClasses;
  // When the archive names a class that is not accepted, decode the object as the first class of
  // its "$classes" chain that is registered and accepted (a newer subclass of a peer decodes as
  // its nearest known ancestor). Without this such an archive fails.
  bool decodeAsAncestor = false;
  size_t maxInputSize = size_t{16} << 20;
  size_t maxObjects = size_t{1} << 20;  // entries of "$objects"
  size_t maxDepth = 256;                // nested objects
};

// Reads the platform's keyed-archive format (binary or XML property list) written by
// KeyedArchiver or the platform's own archiver. The decode calls read $top until an object is
// being decoded, and that object's fields inside its decode function.
//
// Malformed archives, reference cycles, classes outside the allow-list and values of the wrong
// type never crash: the first such problem is kept in error() and every decode from then on
// yields an absent value (null, 0, false, empty). An object referred to twice is decoded once
// and shared. One archive per unarchiver; not thread-safe.
class KeyedUnarchiver {
 public:
  // Parses `data` and checks the archive's frame ("$archiver" = "NSKeyedArchiver", "$version",
  // "$objects", "$top"). Fails with kCoderReadCorruptError (kCocoaErrorDomain). `registry` must
  // outlive the unarchiver.
  static base::Result<std::unique_ptr<KeyedUnarchiver>> create(std::span<const uint8_t> data,
                                                               const CodingRegistry& registry,
                                                               UnarchiveOptions options = {});

  // The object under `key` of a whole archive. Fails (kCoderReadCorruptError) when the archive
  // is malformed or holds a class that is not accepted, and (kCoderValueNotFoundError) when
  // nothing is stored under `key`; a stored null gives a null node.
  static base::Result<ArchiveObject> unarchiveObjectWithData(std::span<const uint8_t> data,
                                                             const CodingRegistry& registry,
                                                             UnarchiveOptions options = {},
                                                             std::string_view key = "root");
  // The same for archives of plain values only.
  static base::Result<ArchiveObject> unarchiveObjectWithData(std::span<const uint8_t> data,
                                                             std::string_view key = "root");

  bool containsValueForKey(std::string_view key) const;
  ArchiveObject decodeObjectForKey(std::string_view key);
  // The object under `key` when it is a T; null otherwise.
  template <typename T>
  std::shared_ptr<T> decodeObjectOfClassForKey(std::string_view key) {
    return decodeObjectForKey(key).objectAs<T>();
  }
  // A text stored as an object; empty when absent or not a text.
  std::optional<std::string> decodeStringForKey(std::string_view key);
  // Numbers read as the platform reads them: any stored number converts; a value outside the
  // requested range sets error() and gives 0.
  int32_t decodeInt32ForKey(std::string_view key);
  int64_t decodeInt64ForKey(std::string_view key);
  double decodeDoubleForKey(std::string_view key);
  float decodeFloatForKey(std::string_view key);
  bool decodeBoolForKey(std::string_view key);
  // Bytes stored inline or as a data object; empty when absent.
  base::Bytes decodeDataForKey(std::string_view key);

  // The first problem met, if any.
  const std::optional<base::Error>& error() const { return error_; }

  ~KeyedUnarchiver();

 private:
  struct State;
  friend class ObjectDecoder;
  KeyedUnarchiver(std::unique_ptr<State> state);
  const base::Value* lookup(std::string_view key) const;
  std::optional<double> number(std::string_view key);
  void fail(std::string_view why);

  std::unique_ptr<State> state_;
  std::optional<base::Error> error_;
};

}  // namespace portico::platform
