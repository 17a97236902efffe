#include "platform/FileStream.h"

#include <errno.h>
#include <fcntl.h>

#include <ext/stdio_filebuf.h>

namespace portico::platform {
namespace {

// Opens `path` with `flags`, close-on-exec, as the buffer of `stream` (which closes the descriptor
// when it goes). Without a descriptor `stream` fails, errno saying why, and there is no buffer.
std::unique_ptr<std::basic_filebuf<char>> openBuffer(const std::filesystem::path& path, int flags,
                                                     std::ios::openmode mode, std::ios& stream) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    stream.setstate(std::ios::failbit);
    errno = error;
    return nullptr;
  }
  auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios::binary);
  stream.rdbuf(buffer.get());
  return buffer;
}

// Closes `buffer` (writing what it holds first); `stream` fails when that does not succeed.
void closeBuffer(std::basic_filebuf<char>* buffer, std::ios& stream) {
  if (buffer != nullptr && buffer->close() == nullptr) stream.setstate(std::ios::failbit);
}

}  // namespace

InputFileStream::InputFileStream(const std::filesystem::path& path)
    : std::istream(nullptr), buffer_(openBuffer(path, O_RDONLY, std::ios::in, *this)) {}

InputFileStream::~InputFileStream() = default;

void InputFileStream::close() { closeBuffer(buffer_.get(), *this); }

OutputFileStream::OutputFileStream(const std::filesystem::path& path)
    : std::ostream(nullptr),
      buffer_(openBuffer(path, O_WRONLY | O_CREAT | O_TRUNC, std::ios::out, *this)) {}

OutputFileStream::~OutputFileStream() = default;

void OutputFileStream::close() { closeBuffer(buffer_.get(), *this); }

}  // namespace portico::platform
