#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Result.h"

namespace portico::http {

// A file opened for writing (truncating or appending) whose every write is checked. Internal to
// the engine. Thread rule: one thread at a time.
class WireFileStream {
 public:
  static base::Result<std::unique_ptr<WireFileStream>> open(const std::string& path, bool append);
  // Creates the file `path`, which must not exist yet, readable and writable by this user alone
  // (mode 0600): the engine's own files. Fails with the system's error (EEXIST) when anything is
  // at the name already, a link or a file another program put there in its way, which is left as
  // it is: nothing is written through a link.
  static base::Result<std::unique_ptr<WireFileStream>> create(const std::string& path);
  ~WireFileStream();
  WireFileStream(const WireFileStream&) = delete;
  WireFileStream& operator=(const WireFileStream&) = delete;

  // Writes all of `bytes`; fails with the system's error.
  base::Status write(const uint8_t* bytes, size_t length);
  // Flushes and closes; fails when buffered bytes could not be written.
  base::Status close();

 private:
  explicit WireFileStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace portico::http
