#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {

// Reads one number at the front of `text` (locale-independently), skipping white space and one
// comma before it; false (text unchanged in meaning) when none is there.
bool takeSampleNumber(std::string_view& text, double& out);

// Calls `line` with each line of the sample file at `path` that is not blank and not a "#"
// comment, trimmed. Fails (`domain`, code 1) when the file cannot be read.
base::Status readSampleLines(const std::filesystem::path& path, const char* domain,
                             const std::function<void(std::string_view line)>& line);

}  // namespace portico::platform
