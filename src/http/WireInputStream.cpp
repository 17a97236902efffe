#include "http/WireInputStream.h"

#include <mutex>

#include "http/WireBandwidthThrottle.h"
#include "http/WireHTTPRequest.h"

namespace portico::http {

base::Result<std::unique_ptr<WireInputStream>> WireInputStream::inputStreamWithFileAtPath(
    const std::string& path, const std::shared_ptr<WireHTTPRequest>& request,
    WireBandwidthThrottle& throttle) {
  auto source = platform::net::makeFileBodySource(path);
  if (!source.ok()) return source.error();
  return std::unique_ptr<WireInputStream>(
      new WireInputStream(std::move(*source), request, throttle));
}

std::unique_ptr<WireInputStream> WireInputStream::inputStreamWithData(
    std::shared_ptr<const base::Bytes> data, const std::shared_ptr<WireHTTPRequest>& request,
    WireBandwidthThrottle& throttle) {
  return std::unique_ptr<WireInputStream>(
      new WireInputStream(platform::net::makeMemoryBodySource(std::move(data)), request, throttle));
}

base::Result<size_t> WireInputStream::read(uint8_t* buffer, size_t capacity) {
  size_t length = capacity;
  {
    std::lock_guard<std::mutex> lock(throttle_.readLock());
    if (throttle_.isBandwidthThrottled()) {
      uint64_t allowed = throttle_.maxUploadReadLength();
      length = allowed <= capacity ? static_cast<size_t>(allowed) : capacity;
      // With the budget spent the connection pauses; the request takes it off the loop until
      // the wake-up time and puts it back then, which resumes the body.
      if (auto request = request_.lock()) request->performThrottlingSoon(length == 0);
    }
  }
  if (length == 0 && capacity != 0) return platform::net::kHTTPBodyPaused;
  base::Result<size_t> n = stream_->read(buffer, length);
  // Uploaded bytes count here, once, when the connection takes them.
  if (n.ok() && *n > 0) throttle_.incrementBandwidthUsedInLastSecond(*n);
  return n;
}

}  // namespace portico::http
