#include "http/WireDataCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "http/GzipFileTransform.h"
#include "http/WireErrors.h"

namespace portico::http {

WireDataCompressor::WireDataCompressor() : zStream_(std::make_unique<z_stream_s>()) {
  std::memset(zStream_.get(), 0, sizeof(z_stream_s));
}

WireDataCompressor::~WireDataCompressor() {
  // Ending the stream only frees zlib's memory; there is nobody left to tell of a failure.
  if (streamReady_) (void)closeStream();
}

base::Result<std::unique_ptr<WireDataCompressor>> WireDataCompressor::compressor() {
  auto c = std::make_unique<WireDataCompressor>();
  if (auto e = c->setupStream()) return *e;
  return c;
}

std::optional<base::Error> WireDataCompressor::setupStream() {
  if (streamReady_) return std::nullopt;
  z_stream& s = *zStream_;
  s.zalloc = Z_NULL;
  s.zfree = Z_NULL;
  s.opaque = Z_NULL;
  s.avail_in = 0;
  s.next_in = Z_NULL;
  int status = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) return deflateErrorWithCode(status);
  streamReady_ = true;
  return std::nullopt;
}

base::Result<base::Bytes> WireDataCompressor::compressBytes(const uint8_t* bytes, size_t length,
                                                            bool shouldFinish) {
  if (length == 0 && !shouldFinish) return base::Bytes();
  if (!streamReady_) return deflateErrorWithCode(Z_STREAM_ERROR);
  z_stream& s = *zStream_;
  // Grow by half the input each time; a finish without input only needs room for the trailer.
  const size_t growth = std::max<size_t>(length / 2, length == 0 ? 64 : 1);
  base::Bytes out(length / 2);
  s.next_in = const_cast<Bytef*>(bytes);
  s.avail_in = static_cast<uInt>(length);
  const uLong start = s.total_out;
  size_t produced = 0;
  do {
    if (produced >= out.size()) out.resize(out.size() + growth);
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<uInt>(out.size() - produced);
    int status = deflate(&s, shouldFinish ? Z_FINISH : Z_NO_FLUSH);
    produced = s.total_out - start;
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) return deflateErrorWithCode(status);
  } while (s.avail_out == 0);
  out.resize(produced);
  return out;
}

std::optional<base::Error> WireDataCompressor::closeStream() {
  if (!streamReady_) return std::nullopt;
  streamReady_ = false;
  int status = deflateEnd(zStream_.get());
  // Ending a stream that never finished reports Z_DATA_ERROR; the memory is freed all the same.
  if (status != Z_OK && status != Z_DATA_ERROR) return deflateErrorWithCode(status);
  return std::nullopt;
}

base::Result<base::Bytes> WireDataCompressor::compressData(const base::Bytes& data) {
  if (data.empty()) return base::Bytes();
  base::Result<std::unique_ptr<WireDataCompressor>> made = compressor();
  if (!made.ok()) return made.error();
  auto& c = *made;
  base::Result<base::Bytes> result = c->compressBytes(data.data(), data.size(), true);
  if (!result.ok()) return result.error();
  if (auto e = c->closeStream()) return *e;
  return result;
}

base::Status WireDataCompressor::compressDataFromFile(const std::string& sourcePath,
                                                      const std::string& destinationPath) {
  base::Result<std::unique_ptr<WireDataCompressor>> made = compressor();
  if (!made.ok()) return made.error();
  auto& c = *made;
  bool finished = false;
  base::Status status = transformGzipFile(
      sourcePath, destinationPath, "Compression",
      [&](const uint8_t* bytes, size_t n, bool last, const GzipFileWriter&) {
        finished = last;
        return c->compressBytes(bytes, n, last);
      },
      [&](uint64_t) -> base::Result<base::Bytes> {
        // An empty source, or one that is a whole number of chunks long, still needs the
        // stream's end: the gzip header of an empty member, or the trailer.
        if (finished) return base::Bytes();
        return c->compressBytes(nullptr, 0, true);
      });
  std::optional<base::Error> closeError = c->closeStream();
  if (!status.ok()) return status;
  if (closeError) return *closeError;
  return base::Status::success();
}

base::Error WireDataCompressor::deflateErrorWithCode(int code) {
  return wireError(kCompressionError,
                   "Compression of data failed with code " + std::to_string(code));
}

}  // namespace portico::http
