/*
 * Turns failures into base::Error values: parse and invalid-value errors carry a caller's detail
 * text, while file errors get a fixed sentence chosen by code.
 */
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

namespace {

// Every code without its own case falls to the save message, so a new read code needs a case here
// or it will be reported as a failed save.
const char* fileErrorText(int64_t code) {
  switch (code) {
    case kFileReadNoSuchFileError:
      return "The file couldn't be opened because there is no such file.";
    case kFileReadCorruptFileError:
      return "The file couldn't be opened because it isn't a regular file.";
    case kFileReadTooLargeError:
      return "The file couldn't be opened because it is too large.";
    case kFileReadUnknownError:
      return "The file couldn't be opened.";
    default:
      return "The file couldn't be saved.";
  }
}

}  // namespace

// For path "/a" and kFileReadNoSuchFileError the description ends "no such file. (/a)". The errno
// text is stored apart, as a plain string rather than a nested error object.
base::Error fileError(int64_t code, std::string_view path, int posixError) {
  auto info = base::Dictionary::make(
      {{base::kLocalizedDescriptionKey,
        base::Value(std::string(fileErrorText(code)) + " (" + std::string(path) + ")")},
       {"NSFilePath", base::Value(std::string(path))},
       {"NSUnderlyingError", base::Value(std::string(std::strerror(posixError)))}},
      base::Mutability::Immutable);
  return base::Error(kCocoaErrorDomain, code, info);
}

}  // namespace portico::platform::plist
