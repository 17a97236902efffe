#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/storage/PropertyList.h"

// The binary property-list format ("bplist00"), read and written by our own code so that every
// offset, count and nesting level of untrusted input is checked before it is used, and so that
// integer widths, unsigned 64-bit values, 32-bit reals and UIDs are written exactly as the
// platform writes them. Internal to the storage module.
namespace portico::platform::plist {

inline constexpr const char* kUidKey = "CF$UID";
// Seconds from 1970-01-01 to 2001-01-01, the reference date of property lists and archives.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Bounds applied while reading.
struct BinaryReadLimits {
  size_t maxDepth = 512;
  // Values produced in total; shared sub-trees count every time they are reached, which stops
  // a small file from expanding into an enormous tree.
  size_t maxNodes = PropertyList::kMaxValues;
  // Bytes of text and data produced in total, for the same reason.
  size_t maxPayloadBytes = size_t{256} << 20;
};

// Parses a binary property list. Containers get the given mutability. A UID becomes a one-entry
// dictionary {"CF$UID": integer}, as in the XML form. Integers get the 32-bit width when their
// value fits a signed 32-bit integer and the unsigned flag when it exceeds the signed 64-bit range.
// Fails with a corrupt-data error on anything malformed; never reads outside `data`.
base::Result<base::Value> readBinary(std::span<const uint8_t> data, base::Mutability mutability,
                                     const BinaryReadLimits& limits = {});

// Builds a binary property list object by object. Scalars are stored once however often they are
// added. Indexes returned refer to objects of this writer. Not thread-safe.
class BinaryWriter {
 public:
  // Adds a value with everything it contains. One-entry {"CF$UID": n} dictionaries become UIDs.
  // Fails on a null or on nesting deeper than 512 (property lists have no null).
  base::Result<uint64_t> addValue(const base::Value& value);
  uint64_t addString(std::string_view text);
  uint64_t addInteger(const base::Integer& value);
  uint64_t addReal(double value);
  uint64_t addFloat(float value);  // written as a 4-byte real
  uint64_t addBool(bool value);
  uint64_t addData(std::span<const uint8_t> data);
  uint64_t addDate(base::Date date);
  uint64_t addUid(uint64_t uid);
  uint64_t addArray(std::vector<uint64_t> elements);
  uint64_t addDictionary(std::vector<uint64_t> keys, std::vector<uint64_t> values);
  // Reserves an index for a container filled in later with setArray / setDictionary.
  uint64_t reserve();
  void setArray(uint64_t index, std::vector<uint64_t> elements);
  void setDictionary(uint64_t index, std::vector<uint64_t> keys, std::vector<uint64_t> values);

  // The encoded property list with `top` as its root object.
  base::Bytes finish(uint64_t top) const;

 private:
  struct Object {
    std::string scalar;  // the encoded bytes of a scalar
    bool isDictionary = false;
    bool isContainer = false;
    std::vector<uint64_t> refs;  // array elements, or dictionary keys followed by values
  };
  uint64_t addScalar(std::string encoded);
  base::Result<uint64_t> addValueAt(const base::Value& value, size_t depth);

  std::vector<Object> objects_;
  std::map<std::string, uint64_t> scalars_;
};

}  // namespace portico::platform::plist
