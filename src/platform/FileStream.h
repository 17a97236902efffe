#pragma once

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>

namespace portico::platform {

// std::ifstream and std::ofstream open their files without close-on-exec, and the standard library
// has no way to ask for it: a program the process starts meanwhile (WebKit's web process, which
// runs a page's code, above all) would hold the file. These streams read and write a file through
// a descriptor closed on exec and are otherwise used as those are. Each stream on one thread.

// The file at `path`, open for reading (binary) from its start. When it cannot be opened the
// stream starts failed (`!stream` holds) with errno saying why. close() closes the file before
// the stream goes.
class InputFileStream : public std::istream {
 public:
  explicit InputFileStream(const std::filesystem::path& path);
  ~InputFileStream() override;
  void close();

 private:
  std::unique_ptr<std::basic_filebuf<char>> buffer_;
};

// The file at `path`, made or emptied, open for writing (binary). When it cannot be opened the
// stream starts failed with errno saying why. close() writes what is buffered and closes the file;
// the stream fails when either does not succeed.
class OutputFileStream : public std::ostream {
 public:
  explicit OutputFileStream(const std::filesystem::path& path);
  ~OutputFileStream() override;
  void close();

 private:
  std::unique_ptr<std::basic_filebuf<char>> buffer_;
};

}  // namespace portico::platform
