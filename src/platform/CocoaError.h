#pragma once

#include <cstdint>
#include <string_view>

#include "base/Error.h"

namespace portico::platform {

// The platform's error domain of files, property lists, JSON texts and archives, and its codes.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kFileReadUnknownError = 256;
inline constexpr int64_t kFileReadCorruptFileError = 259;
inline constexpr int64_t kFileReadNoSuchFileError = 260;
inline constexpr int64_t kFileReadTooLargeError = 263;
inline constexpr int64_t kFileWriteUnknownError = 512;
inline constexpr int64_t kPropertyListReadCorruptError = 3840;
inline constexpr int64_t kPropertyListWriteInvalidError = 3852;
inline constexpr int64_t kCoderReadCorruptError = 4864;
inline constexpr int64_t kCoderValueNotFoundError = 4865;

// The error for data that cannot be parsed (property lists, JSON texts): kCocoaErrorDomain,
// kPropertyListReadCorruptError, described as "The data couldn't be read because it isn't in the
// correct format. (<detail>)". Thread-safe.
base::Error makeReadCorruptError(std::string_view detail);

}  // namespace portico::platform
