#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace portico::testing {

// What a crash in the middle of writeFileAtomically() leaves beside a store's `file`: its
// temporary files (".<name>.XXXXXX"), plus dot-files that only look alike and must stay: another
// file's temporary name, and the store's name with another ending. plant() makes them; after the
// store was opened, expectSwept() checks that only the temporary files went.
class InterruptedWrites {
 public:
  explicit InterruptedWrites(std::filesystem::path file) : file_(std::move(file)) {}

  void plant() const {
    std::filesystem::create_directories(file_.parent_path());
    for (const std::filesystem::path& path : leftovers()) std::ofstream(path) << "<partial";
    for (const std::filesystem::path& path : unrelated()) std::ofstream(path) << "keep";
  }

  void expectSwept() const {
    for (const std::filesystem::path& path : leftovers()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    for (const std::filesystem::path& path : unrelated()) {
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
  }

 private:
  std::filesystem::path beside(const std::string& name) const { return file_.parent_path() / name; }
  std::vector<std::filesystem::path> leftovers() const {
    const std::string name = file_.filename().string();
    return {beside("." + name + ".k3Xq9Z"), beside("." + name + ".000000")};
  }
  std::vector<std::filesystem::path> unrelated() const {
    const std::string name = file_.filename().string();
    return {beside(".other.plist.k3Xq9Z"), beside("." + name + ".old"), beside(".hidden")};
  }

  std::filesystem::path file_;
};

}  // namespace portico::testing
