/*
 * Makes a new, uniquely named folder under the system's temporary folder and removes it with its
 * contents at destruction, ignoring errors.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <system_error>

#include "base/Exception.h"

namespace portico::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place.
  std::string pattern = (std::filesystem::temp_directory_path() / "portico-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  PORTICO_CHECK(made != nullptr);
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace portico::testing
