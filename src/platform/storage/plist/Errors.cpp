#include "platform/storage/plist/Errors.h"

#include <cstring>
#include <string>

#include "platform/storage/PropertyList.h"

namespace portico::platform::plist {

base::Error corruptError(std::string_view detail) { return makeReadCorruptError(detail); }

base::Error invalidValueError(std::string_view detail) {
  return base::Error::withDescription(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                      "Property list invalid for format: " + std::string(detail));
}

base::Error fileError(int64_t code, std::string_view path, int posixError) {
  auto info = base::Dictionary::make(
      {{base::kLocalizedDescriptionKey,
        base::Value(std::string(code == kFileReadNoSuchFileError
                                    ? "The file couldn't be opened because there is no such file."
                                : code == kFileReadUnknownError ? "The file couldn't be opened."
                                                                : "The file couldn't be saved.") +
                    " (" + std::string(path) + ")")},
       {"NSFilePath", base::Value(std::string(path))},
       {"NSUnderlyingError", base::Value(std::string(std::strerror(posixError)))}},
      base::Mutability::Immutable);
  return base::Error(kCocoaErrorDomain, code, info);
}

}  // namespace portico::platform::plist
