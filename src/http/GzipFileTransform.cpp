/*
 * Copies a source file through two callbacks into a destination file, turning each failure of
 * opening, reading or writing into a compression error. The source is read in fixed pieces; the
 * chunk callback gets each piece, and what it writes itself lands before what it returns. After
 * the last read, the end callback gets the byte total and supplies the closing output. Success is
 * reported only once the destination has closed without error.
 */
#include "http/GzipFileTransform.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "http/WireErrors.h"

namespace portico::http {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds the error text around path a: "Compression", " failed the file does not exist" and "/a"
// give "Compression of /a failed the file does not exist". Tail and b are appended as they are, so
// the middle must bring its own spaces.
std::string format(std::string_view verb, std::string_view middle, const std::string& a,
                   std::string_view tail = {}, const std::string& b = {}) {
  std::string s(verb);
  s += " of ";
  s += a;
  s += middle;
  if (!tail.empty() || !b.empty()) {
    s += tail;
    s += b;
  }
  return s;
}

}  // namespace

base::Status transformGzipFile(
    const std::string& sourcePath, const std::string& destinationPath, std::string_view verb,
    const std::function<base::Result<base::Bytes>(const uint8_t*, size_t, bool last,
                                                  const GzipFileWriter& write)>& chunk,
    const std::function<base::Result<base::Bytes>(uint64_t totalRead)>& end) {
  // "e": the descriptors are closed on exec.
  File out(std::fopen(destinationPath.c_str(), "wbe"));
  if (!out) {
    return wireError(kCompressionError, format(verb, " failed because we were to create a file at ",
                                               sourcePath, "", destinationPath));
  }
  std::error_code ec;
  if (!std::filesystem::exists(sourcePath, ec)) {
    return wireError(kCompressionError,
                     format(verb, " failed the file does not exist", sourcePath));
  }
  File in(std::fopen(sourcePath.c_str(), "rbe"));
  if (!in) {
    return wireError(
        kCompressionError,
        format(verb, " failed because we were unable to read from the source data file",
               sourcePath),
        posixError(errno));
  }
  auto writeFailure = [&](int err) {
    return wireError(kCompressionError,
                     format(verb,
                            " failed because we were unable to write to the destination data "
                            "file at ",
                            sourcePath, "", destinationPath),
                     posixError(err));
  };
  auto writeAll = [&](const base::Bytes& bytes) -> bool {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  };
  // The first failure of a write the chunk makes itself; the chunk stops there.
  std::optional<int> chunkWriteError;
  // The failure is remembered with its errno at once, because later calls may overwrite errno.
  // Once it is set, further writes are refused without touching the file.
  const GzipFileWriter write = [&](const uint8_t* bytes, size_t length) -> bool {
    if (chunkWriteError) return false;
    if (length == 0 || std::fwrite(bytes, 1, length, out.get()) == length) return true;
    chunkWriteError = errno ? errno : EIO;
    return false;
  };

  std::vector<uint8_t> buffer(kGzipFileChunkSize);
  uint64_t total = 0;
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (std::ferror(in.get())) {
      return wireError(
          kCompressionError,
          format(verb, " failed because we were unable to read from the source data file",
                 sourcePath),
          posixError(errno ? errno : EIO));
    }
    if (n == 0) break;
    total += n;
    // A file of 300000 bytes gives pieces of 262144 and 37856, the second marked last. One of
    // exactly 262144 bytes gives a single piece not marked last, then an empty read ends the loop;
    // an empty file never reaches the chunk. So the end callback must be able to finish the output
    // by itself.
    bool last = n < buffer.size();
    base::Result<base::Bytes> produced = chunk(buffer.data(), n, last, write);
    // Tested before the chunk's own result, so the write error wins over whatever error the chunk
    // made of it.
    if (chunkWriteError) return writeFailure(*chunkWriteError);
    if (!produced.ok()) return produced.error();
    if (!writeAll(*produced)) return writeFailure(errno ? errno : EIO);
    if (last) break;
  }
  base::Result<base::Bytes> rest = end(total);
  if (!rest.ok()) return rest.error();
  if (!writeAll(*rest)) return writeFailure(errno ? errno : EIO);
  // Buffered bytes may reach the disk only at the close, so its result counts too. Releasing first
  // keeps the deleter from closing the file a second time.
  std::FILE* f = out.release();
  if (std::fclose(f) != 0) return writeFailure(errno ? errno : EIO);
  return base::Status::success();
}

}  // namespace portico::http
