#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/HTTPStream.h"
#include "platform/net/URL.h"

namespace portico::http {

// Engine state shared by the requests of one context (WireHTTPContext). Internal to the engine.

// One kept-alive connection record of the pool.
struct WireConnectionRecord {
  int32_t id = 0;
  std::string host;
  int32_t port = 0;  // the port written in the URL, 0 when none
  std::string scheme;
  std::optional<uint32_t> request;  // the request using it; empty while idle
  std::shared_ptr<platform::net::HTTPStream> stream;
  std::optional<std::chrono::steady_clock::time_point> expires;
};

// True when `a` and `b` have the same origin: scheme and host (letter case ignored) and port
// (the scheme's default when none is written).
bool isSameOrigin(const platform::net::URL& a, const platform::net::URL& b);

// A unique name in the system's temporary folder.
std::string wireTemporaryPath();

}  // namespace portico::http
