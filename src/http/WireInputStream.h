#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/net/HTTPStream.h"

namespace portico::http {

class WireHTTPRequest;
class WireBandwidthThrottle;

// The body of a request as the connection reads it: a memory or file source whose reads keep to
// the engine's bandwidth budget and count toward it. While throttled a read takes the share the
// budget allows now and asks the request to re-check its schedule; with nothing allowed it takes
// nothing and pauses the connection (kHTTPBodyPaused) until the request resumes it.
// Thread rule: read on the connection's loop thread; the budget's read lock, shared by every body
// of the context, makes the budget check of one read atomic with respect to the others.
class WireInputStream final : public platform::net::HTTPBodySource {
 public:
  // A body over the file at `path`; fails when the file cannot be opened.
  static base::Result<std::unique_ptr<WireInputStream>> inputStreamWithFileAtPath(
      const std::string& path, const std::shared_ptr<WireHTTPRequest>& request,
      WireBandwidthThrottle& throttle);
  // A body over bytes in memory (shared, not copied).
  static std::unique_ptr<WireInputStream> inputStreamWithData(
      std::shared_ptr<const base::Bytes> data, const std::shared_ptr<WireHTTPRequest>& request,
      WireBandwidthThrottle& throttle);

  base::Result<size_t> read(uint8_t* buffer, size_t capacity) override;

 private:
  WireInputStream(std::unique_ptr<platform::net::HTTPBodySource> stream,
                  std::weak_ptr<WireHTTPRequest> request, WireBandwidthThrottle& throttle)
      : stream_(std::move(stream)), request_(std::move(request)), throttle_(throttle) {}

  std::unique_ptr<platform::net::HTTPBodySource> stream_;
  std::weak_ptr<WireHTTPRequest> request_;  // the request owns its body
  WireBandwidthThrottle& throttle_;         // the request's context outlives the request
};

}  // namespace portico::http
