#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Result.h"
#include "base/Value.h"

struct z_stream_s;

namespace portico::http {

// Inflation of gzip or zlib bodies (the header decides, window bits 47), chunk by chunk as a
// response arrives, or as a whole buffer or file. Errors are kWireHTTPRequestErrorDomain code 11.
// Thread rule: one thread at a time per object; the static helpers may run on any thread.
class WireDataDecompressor {
 public:
  // No bound on the output.
  static constexpr uint64_t kUnlimited = UINT64_MAX;

  // The most a piece of inflated output handed on at a time holds: whatever the ratio of a body,
  // inflating a block of it never makes more than this at once.
  static constexpr size_t kPieceLength = 262144;

  // Takes a piece of inflated output (never empty); answers false to stop the inflation after it.
  using PieceReceiver = std::function<bool(const uint8_t* bytes, size_t length)>;

  WireDataDecompressor();
  ~WireDataDecompressor();  // closes the stream when it is still ready
  WireDataDecompressor(const WireDataDecompressor&) = delete;
  WireDataDecompressor& operator=(const WireDataDecompressor&) = delete;

  // A new decompressor whose stream has been set up; fails with zlib's set-up error.
  static base::Result<std::unique_ptr<WireDataDecompressor>> decompressor();

  // True between a successful setupStream() and closeStream().
  bool streamReady() const { return streamReady_; }

  // True once the end of the compressed stream has been inflated. Bytes after the end are
  // dropped.
  bool streamEnded() const { return streamEnded_; }

  // Sets up the inflate stream unless it is ready already. Empty on success.
  std::optional<base::Error> setupStream();

  // Inflates `length` bytes and returns what they decode to (possibly empty). Corrupt input gives
  // the error of its zlib status and leaves the stream ready. At most `maximumLength` + 1 bytes
  // are produced: an answer longer than `maximumLength` means the input decodes to more, and the
  // input after that point has not been taken (the caller gives the stream up).
  base::Result<base::Bytes> uncompressBytes(const uint8_t* bytes, size_t length,
                                            uint64_t maximumLength = kUnlimited);

  // Inflates `length` bytes like uncompressBytes(), but hands what they decode to to `piece`, in
  // order, at most `pieceLength` bytes at a time, each piece before the next one is made. Answers
  // the number of bytes handed on. When `piece` answers false, inflation stops after that piece:
  // the last
  // inputNotTaken() bytes of the input are left for a later call, which may also be one without
  // input (`length` 0) to give out what the stream still holds.
  base::Result<uint64_t> uncompressBytesInPieces(const uint8_t* bytes, size_t length,
                                                 const PieceReceiver& piece,
                                                 size_t pieceLength = kPieceLength);

  // The input bytes the last inflation in pieces left because its receiver stopped it.
  size_t inputNotTaken() const { return inputNotTaken_; }

  // Inflates `length` bytes like uncompressBytes(), but only counts what they decode to, in a
  // small buffer of its own, and stops once the count passes `maximumLength`.
  base::Result<uint64_t> countUncompressedBytes(const uint8_t* bytes, size_t length,
                                                uint64_t maximumLength);

  // Ends the inflate stream if it is ready. Empty on success; idempotent.
  std::optional<base::Error> closeStream();

  // The inflated form of all of `data`; empty input gives empty output. Input that ends before
  // the compressed stream does is an error (zlib status -5), not a partial result, and so is
  // input that decodes to more than `maximumLength` bytes (tooLargeError()).
  static base::Result<base::Bytes> uncompressData(const base::Bytes& data,
                                                  uint64_t maximumLength = kUnlimited);

  // Inflates the file at `sourcePath` into `destinationPath` (created or truncated), reading
  // 262144-byte chunks and writing at most kPieceLength bytes of output at a time; a truncated
  // source is an error as above.
  static base::Status uncompressDataFromFile(const std::string& sourcePath,
                                             const std::string& destinationPath);

  // The error for a zlib status: "Decompression of data failed with code %d".
  static base::Error inflateErrorWithCode(int code);

  // The error a truncated stream gives (zlib status -5, no progress possible).
  static base::Error truncatedStreamError();

  // The error of input that decodes to more than `maximumLength` bytes.
  static base::Error tooLargeError(uint64_t maximumLength);

 private:
  // The one inflation loop: output goes to `kept`, grown as needed, or, when `kept` is null, is
  // written over and over into a buffer of `pieceLength` bytes, each filling handed to `piece`
  // (when set) before the next. Answers the count of bytes made.
  base::Result<uint64_t> inflateInto(const uint8_t* bytes, size_t length, uint64_t maximumLength,
                                     base::Bytes* kept, size_t pieceLength = 65536,
                                     const PieceReceiver* piece = nullptr);

  std::unique_ptr<z_stream_s> zStream_;
  bool streamReady_ = false;
  bool streamEnded_ = false;
  size_t inputNotTaken_ = 0;
};

}  // namespace portico::http
