#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::http {

// The chunk size of file compression and inflation.
inline constexpr size_t kGzipFileChunkSize = 262144;

// Writes bytes to the destination file at once; false when the write failed (the transformation
// then fails with the write error, whatever the chunk answers).
using GzipFileWriter = std::function<bool(const uint8_t* bytes, size_t length)>;

// Feeds the file at `sourcePath` through `chunk` in kGzipFileChunkSize pieces and writes what it
// returns to `destinationPath` (created or truncated). `chunk` is told whether the piece is the
// last one (shorter than a full chunk), and may also write output itself through `write` as it
// makes it, before what it returns; `end` runs after the last read with the total number of
// bytes read and returns any remaining output. `verb` is "Compression" or "Decompression" and
// starts every file error text. Any thread.
base::Status transformGzipFile(
    const std::string& sourcePath, const std::string& destinationPath, std::string_view verb,
    const std::function<base::Result<base::Bytes>(const uint8_t*, size_t, bool last,
                                                  const GzipFileWriter& write)>& chunk,
    const std::function<base::Result<base::Bytes>(uint64_t totalRead)>& end);

}  // namespace portico::http
