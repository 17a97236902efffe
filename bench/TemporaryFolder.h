#pragma once

// A benchmark's scratch folder under the system's temporary directory.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace portico::bench {

// Makes a new folder named `<name>.XXXXXX` (aborting when it cannot) and removes it with
// everything in it when destroyed: a benchmark holds one in a static, so that each run cleans up
// after itself when the program ends.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;  // nothing more can be done about a folder left behind
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace portico::bench
