/*
 * Supplies the plain parts around an HTTP exchange: header fields kept as an ordered list and
 * searched without regard to case, and request bodies pulled piecemeal from memory or a file. A
 * caller fills in a message, makes a body source if it needs one, and passes both to create(),
 * which moves them into the socket implementation that does the network work. Body sources only
 * move forward, so one serves a single pass over the body.
 */
#include "platform/net/HTTPStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Text.h"
#include "platform/net/httpstream/SocketHTTPStream.h"

namespace portico::platform::net {

// Overwrites the first match in place, so the field keeps its position and its earlier spelling:
// setting "content-type" over "Content-Type" changes the value alone.
void HTTPRequestMessage::setHeaderFieldValue(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (base::text::equalsIgnoringCase(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

namespace {

std::optional<std::string> findField(const std::vector<std::pair<std::string, std::string>>& fields,
                                     std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (base::text::equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

class MemoryBodySource final : public HTTPBodySource {
 public:
  explicit MemoryBodySource(std::shared_ptr<const base::Bytes> bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> read(uint8_t* buffer, size_t capacity) override {
    // A null buffer reads as an empty body. offset_ never passes the size, so the subtraction
    // cannot wrap: 10 bytes read with capacity 4 give 4, 4, 2, then 0.
    size_t n = bytes_ ? std::min(capacity, bytes_->size() - offset_) : 0;
    if (n) std::memcpy(buffer, bytes_->data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<const base::Bytes> bytes_;
  size_t offset_ = 0;
};

class FileBodySource final : public HTTPBodySource {
 public:
  explicit FileBodySource(std::FILE* file) : file_(file) {}
  ~FileBodySource() override { std::fclose(file_); }
  base::Result<size_t> read(uint8_t* buffer, size_t capacity) override {
    size_t n = std::fread(buffer, 1, capacity, file_);
    // fread gives 0 both at the end and on failure, and ferror tells them apart. Bytes read before
    // a failure are returned first.
    if (n == 0 && std::ferror(file_)) {
      int err = errno ? errno : EIO;
      return base::Error::withDescription(kHTTPStreamPOSIXErrorDomain, err, std::strerror(err));
    }
    return n;
  }

 private:
  std::FILE* file_;
};

}  // namespace

std::optional<std::string> HTTPRequestMessage::headerFieldValue(std::string_view name) const {
  return findField(headers, name);
}

std::optional<std::string> HTTPResponseHead::headerFieldValue(std::string_view name) const {
  return findField(headers, name);
}

std::unique_ptr<HTTPBodySource> makeMemoryBodySource(std::shared_ptr<const base::Bytes> bytes) {
  return std::make_unique<MemoryBodySource>(std::move(bytes));
}

base::Result<std::unique_ptr<HTTPBodySource>> makeFileBodySource(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");  // "e": closed on exec
  if (!f) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    return base::Error::withDescription(kHTTPStreamPOSIXErrorDomain, err, std::strerror(err));
  }
  return std::unique_ptr<HTTPBodySource>(std::make_unique<FileBodySource>(f));
}

std::unique_ptr<HTTPStream> HTTPStream::create(HTTPRequestMessage message,
                                               std::unique_ptr<HTTPBodySource> body) {
  return httpstream::createSocketHTTPStream(std::move(message), std::move(body));
}

}  // namespace portico::platform::net
