#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

// The most bytes a file a device profile names (sample files, the microphone's sound) may hold.
inline constexpr std::uintmax_t kMaxSampleFileBytes = 16 * 1024 * 1024;

// Reads one number at the front of `text` (locale-independently), skipping white space and one
// comma before it; false (text unchanged in meaning) when none is there.
bool takeSampleNumber(std::string_view& text, double& out);

// `value` as a message shows it: up to ten significant digits ("1000000001", "-1.5", "1e+12").
std::string sampleNumberText(double value);

// Checks, without opening it, that `path` names (through links) a regular file of at most
// kMaxSampleFileBytes. Fails (`domain`, code 1) with a one-line reason naming the path.
base::Status checkSampleFile(const std::filesystem::path& path, const char* domain);

// The whole content of the sample file at `path`, read with a bound: the file must be a regular
// file of at most kMaxSampleFileBytes (a device, a pipe or a folder is refused before anything is
// read). Fails (`domain`, code 1) with a one-line reason naming the path.
base::Result<std::string> readSampleFile(const std::filesystem::path& path, const char* domain);

// Calls `line` with each line of the sample file at `path` that is not blank and not a "#"
// comment, trimmed, and its 1-based line number; stops at the first line `line` answers false
// for. Fails as readSampleFile() does.
base::Status readSampleLines(const std::filesystem::path& path, const char* domain,
                             const std::function<bool(std::string_view line, size_t number)>& line);

}  // namespace portico::platform
