#pragma once

#include <filesystem>
#include <string>

namespace portico::testing {

// Runs `script` with python3 in `folder` (the script is written there first). Returns the exit
// status (-1 when python3 could not be run); the combined output goes to `output` when given.
int runPython(const std::filesystem::path& folder, const std::string& script,
              std::string* output = nullptr);

}  // namespace portico::testing
