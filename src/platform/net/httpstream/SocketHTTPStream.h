#pragma once

#include <memory>

#include "platform/net/HTTPStream.h"

namespace portico::platform::net::httpstream {

// The HTTPStream over non-blocking sockets and OpenSSL, driven by the run loop it is scheduled on.
std::unique_ptr<HTTPStream> createSocketHTTPStream(HTTPRequestMessage message,
                                                   std::unique_ptr<HTTPBodySource> body);

}  // namespace portico::platform::net::httpstream
