/*
 * Builds the error for unparsable data, copying the detail view into a string so that + can join
 * it.
 */
#include "platform/CocoaError.h"

#include <string>

namespace portico::platform {

base::Error makeReadCorruptError(std::string_view detail) {
  return base::Error::withDescription(
      kCocoaErrorDomain, kPropertyListReadCorruptError,
      "The data couldn't be read because it isn't in the correct format. (" + std::string(detail) +
          ")");
}

}  // namespace portico::platform
