#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Result.h"
#include "base/Value.h"

struct z_stream_s;

namespace portico::http {

// Gzip compression of request bodies, in memory or file to file. One object holds one deflate
// stream with a gzip wrapper (window bits 31). Errors are kWireHTTPRequestErrorDomain code 11.
// Thread rule: one thread at a time per object; the static helpers make their own objects and
// may run on any thread.
class WireDataCompressor {
 public:
  WireDataCompressor();
  ~WireDataCompressor();  // closes the stream when it is still ready
  WireDataCompressor(const WireDataCompressor&) = delete;
  WireDataCompressor& operator=(const WireDataCompressor&) = delete;

  // A new compressor whose stream has been set up; fails with zlib's set-up error.
  static base::Result<std::unique_ptr<WireDataCompressor>> compressor();

  // True between a successful setupStream() and closeStream().
  bool streamReady() const { return streamReady_; }

  // Sets up the deflate stream unless it is ready already. Empty on success.
  std::optional<base::Error> setupStream();

  // Compresses `length` bytes and returns the output this call produced (possibly empty). With
  // `shouldFinish` the stream is finished and the output ends with the gzip trailer; finishing
  // with no input writes the trailer of what was compressed before. Without input and without
  // finishing the result is empty. A zlib failure leaves the stream ready.
  base::Result<base::Bytes> compressBytes(const uint8_t* bytes, size_t length, bool shouldFinish);

  // Ends the deflate stream if it is ready. Empty on success; idempotent.
  std::optional<base::Error> closeStream();

  // The gzip form of all of `data` (empty for empty input).
  static base::Result<base::Bytes> compressData(const base::Bytes& data);

  // Compresses the file at `sourcePath` into a complete gzip file at `destinationPath` (created
  // or truncated), in 262144-byte chunks. A failure after the destination was opened leaves it
  // partly written.
  static base::Status compressDataFromFile(const std::string& sourcePath,
                                           const std::string& destinationPath);

  // The error for a zlib status: "Compression of data failed with code %d".
  static base::Error deflateErrorWithCode(int code);

 private:
  std::unique_ptr<z_stream_s> zStream_;
  bool streamReady_ = false;
};

}  // namespace portico::http
