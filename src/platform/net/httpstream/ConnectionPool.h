#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/httpstream/Connection.h"

namespace portico::platform::net::httpstream {

// Where kept-alive connections wait between exchanges. A connection is parked under the tag,
// scheme, host and port it was opened for, the TLS settings its session was set up and checked
// with and the proxy it goes through, and by the stream that parked it (its owner). Only a
// stream with an equal key can take it (so a stream that validates certificates never gets a
// session nobody checked); the owner can withdraw it (closing it) as long as nobody
// took it. One connection per key: parking a second closes the first. Thread-safe.
struct PoolKey {
  int64_t tag = 0;
  std::string scheme;  // lower case
  std::string host;
  int port = 0;
  // The TLS settings (https only) and the proxy ("" for a direct connection).
  bool validatesCertificateChain = true;
  std::string clientCertificateChainPath;
  std::string clientPrivateKeyPath;
  std::string extraTrustedCertificatesPath;
  std::string proxy;
  bool operator==(const PoolKey&) const = default;
};

void parkConnection(const PoolKey& key, uint64_t owner, std::unique_ptr<Connection> connection);
// The connection parked under `key`, removed from the pool; null when none.
std::unique_ptr<Connection> takeConnection(const PoolKey& key);
// Closes the connection `owner` parked, if it is still in the pool.
void withdrawConnection(uint64_t owner);
size_t parkedCount();

}  // namespace portico::platform::net::httpstream
