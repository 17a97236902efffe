#include "http/WireDataDecompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "http/GzipFileTransform.h"
#include "http/WireErrors.h"

namespace portico::http {

WireDataDecompressor::WireDataDecompressor() : zStream_(std::make_unique<z_stream_s>()) {
  std::memset(zStream_.get(), 0, sizeof(z_stream_s));
}

WireDataDecompressor::~WireDataDecompressor() {
  // Ending the stream only frees zlib's memory; there is nobody left to tell of a failure.
  if (streamReady_) (void)closeStream();
}

base::Result<std::unique_ptr<WireDataDecompressor>> WireDataDecompressor::decompressor() {
  auto d = std::make_unique<WireDataDecompressor>();
  if (auto e = d->setupStream()) return *e;
  return d;
}

std::optional<base::Error> WireDataDecompressor::setupStream() {
  if (streamReady_) return std::nullopt;
  z_stream& s = *zStream_;
  s.zalloc = Z_NULL;
  s.zfree = Z_NULL;
  s.opaque = Z_NULL;
  s.avail_in = 0;
  s.next_in = Z_NULL;
  int status = inflateInit2(&s, 15 + 32);
  if (status != Z_OK) return inflateErrorWithCode(status);
  streamReady_ = true;
  streamEnded_ = false;
  return std::nullopt;
}

base::Result<base::Bytes> WireDataDecompressor::uncompressBytes(const uint8_t* bytes, size_t length,
                                                                uint64_t maximumLength) {
  base::Bytes out;
  base::Result<uint64_t> produced = inflateInto(bytes, length, maximumLength, &out);
  if (!produced.ok()) return produced.error();
  return out;
}

base::Result<uint64_t> WireDataDecompressor::countUncompressedBytes(const uint8_t* bytes,
                                                                    size_t length,
                                                                    uint64_t maximumLength) {
  return inflateInto(bytes, length, maximumLength, nullptr);
}

base::Result<uint64_t> WireDataDecompressor::uncompressBytesInPieces(const uint8_t* bytes,
                                                                     size_t length,
                                                                     const PieceReceiver& piece,
                                                                     size_t pieceLength) {
  return inflateInto(bytes, length, kUnlimited, nullptr, std::max<size_t>(pieceLength, 1), &piece);
}

base::Result<uint64_t> WireDataDecompressor::inflateInto(const uint8_t* bytes, size_t length,
                                                         uint64_t maximumLength, base::Bytes* kept,
                                                         size_t pieceLength,
                                                         const PieceReceiver* piece) {
  inputNotTaken_ = 0;
  // Only inflation in pieces may be stopped with output still inside the stream, so only it
  // inflates without input.
  if (length == 0 && !piece) return uint64_t{0};
  if (!streamReady_) return inflateErrorWithCode(Z_STREAM_ERROR);
  // Input after the end of the compressed stream is dropped.
  if (streamEnded_) return uint64_t{0};
  // One byte past the maximum shows the caller that the input decodes to more; nothing beyond it
  // is made, so a few bytes that stand for gigabytes cost no more than the maximum.
  const uint64_t cap = maximumLength == kUnlimited ? kUnlimited : maximumLength + 1;
  base::Bytes scratch;
  base::Bytes& out = kept ? *kept : scratch;
  out.resize(
      static_cast<size_t>(std::min<uint64_t>(kept ? length + length / 2 : pieceLength, cap)));
  z_stream& s = *zStream_;
  s.next_in = const_cast<Bytef*>(bytes);
  s.avail_in = static_cast<uInt>(length);
  uint64_t produced = 0;
  size_t filled = 0;
  // Hands the bytes made since the last piece on; false when the receiver stops the inflation.
  auto handOn = [&]() -> bool {
    const size_t n = filled;
    filled = 0;
    return n == 0 || (*piece)(out.data(), n);
  };
  // Go on while input remains, and also while the output came back full: zlib may still hold
  // decoded bytes (and the stream's end) after it has taken the last input byte.
  bool full = piece != nullptr;
  while (produced < cap && (s.avail_in > 0 || full)) {
    if (filled >= out.size()) {
      if (kept) {
        // Grows at least twofold: a highly compressed body (a few bytes that stand for megabytes)
        // must not cost a copy of everything so far for every few bytes it yields.
        out.resize(
            static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(2 * out.size(), 1024), cap)));
      } else if (piece) {
        if (!handOn()) {
          inputNotTaken_ = s.avail_in;
          return produced;
        }
      } else {
        filled = 0;  // counted bytes are not kept
      }
    }
    s.next_out = out.data() + filled;
    s.avail_out = static_cast<uInt>(std::min<uint64_t>(
        {out.size() - filled, cap - produced, std::numeric_limits<uInt>::max()}));
    const uLong before = s.total_out;
    int status = inflate(&s, Z_NO_FLUSH);
    const size_t got = s.total_out - before;
    filled += got;
    produced += got;
    full = filled >= out.size();
    if (status == Z_STREAM_END) {
      streamEnded_ = true;
      break;
    }
    if (status == Z_BUF_ERROR && s.avail_in == 0) break;  // nothing more to give out
    if (status != Z_OK) return inflateErrorWithCode(status);
  }
  if (kept) out.resize(filled);
  if (piece) (void)handOn();  // the last piece; nothing follows it to stop
  return produced;
}

std::optional<base::Error> WireDataDecompressor::closeStream() {
  if (!streamReady_) return std::nullopt;
  streamReady_ = false;
  int status = inflateEnd(zStream_.get());
  if (status != Z_OK) return inflateErrorWithCode(status);
  return std::nullopt;
}

base::Result<base::Bytes> WireDataDecompressor::uncompressData(const base::Bytes& data,
                                                               uint64_t maximumLength) {
  if (data.empty()) return base::Bytes();
  base::Result<std::unique_ptr<WireDataDecompressor>> made = decompressor();
  if (!made.ok()) return made.error();
  auto& d = *made;
  base::Result<base::Bytes> result = d->uncompressBytes(data.data(), data.size(), maximumLength);
  if (!result.ok()) return result.error();
  if (result->size() > maximumLength) return tooLargeError(maximumLength);
  if (!d->streamEnded()) return truncatedStreamError();
  if (auto e = d->closeStream()) return *e;
  return result;
}

base::Status WireDataDecompressor::uncompressDataFromFile(const std::string& sourcePath,
                                                          const std::string& destinationPath) {
  base::Result<std::unique_ptr<WireDataDecompressor>> made = decompressor();
  if (!made.ok()) return made.error();
  auto& d = *made;
  base::Status status = transformGzipFile(
      sourcePath, destinationPath, "Decompression",
      [&](const uint8_t* bytes, size_t n, bool, const GzipFileWriter& write) {
        // Each piece reaches the file before the next is made: a small source that stands for
        // gigabytes costs no more memory than one piece.
        base::Result<uint64_t> inflated = d->uncompressBytesInPieces(bytes, n, write);
        if (!inflated.ok()) return base::Result<base::Bytes>(inflated.error());
        return base::Result<base::Bytes>(base::Bytes());
      },
      [&](uint64_t total) -> base::Result<base::Bytes> {
        if (total > 0 && !d->streamEnded()) return truncatedStreamError();
        return base::Bytes();
      });
  std::optional<base::Error> closeError = d->closeStream();
  if (!status.ok()) return status;
  if (closeError) return *closeError;
  return base::Status::success();
}

base::Error WireDataDecompressor::inflateErrorWithCode(int code) {
  return wireError(kCompressionError,
                   "Decompression of data failed with code " + std::to_string(code));
}

base::Error WireDataDecompressor::truncatedStreamError() {
  return inflateErrorWithCode(Z_BUF_ERROR);
}

base::Error WireDataDecompressor::tooLargeError(uint64_t maximumLength) {
  return wireError(kCompressionError,
                   "Decompressed data is larger than " + std::to_string(maximumLength) + " bytes");
}

}  // namespace portico::http
