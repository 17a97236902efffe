// Feeds arbitrary bytes to the property-list reader (XML and binary). Whatever parses must write
// back as a binary property list that parses again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exception.h"
#include "platform/storage/PropertyList.h"

using portico::platform::PropertyList;
using portico::platform::PropertyListFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = PropertyList::read(std::span(data, size), portico::base::Mutability::Mutable);
  if (!value.ok()) return 0;
  auto binary = PropertyList::write(*value, PropertyListFormat::Binary);
  PORTICO_CHECK(binary.ok());
  PORTICO_CHECK(PropertyList::read(*binary).ok());
  (void)PropertyList::write(*value, PropertyListFormat::XML);
  return 0;
}
