#pragma once

#include <cstddef>
#include <span>

#include "base/Result.h"
#include "base/Value.h"

// The XML property-list format. Parsing goes through libplist after a bounded pre-scan;
// writing is our own so that unsigned 64-bit integers, control characters and reals come out
// exactly. Internal to the storage module.
namespace portico::platform::plist {

// Parses an XML property list of at most `maxValues` values; see PropertyList::read for the value
// mapping and failures.
base::Result<base::Value> readXml(std::span<const uint8_t> data, base::Mutability mutability,
                                  size_t maxValues);

// Serializes `value` as an XML property list (tab-indented, UTF-8).
base::Result<base::Bytes> writeXml(const base::Value& value);

}  // namespace portico::platform::plist
