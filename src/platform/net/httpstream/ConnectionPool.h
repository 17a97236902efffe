#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/Result.h"
#include "platform/net/HTTPStream.h"
#include "platform/net/httpstream/Connection.h"

namespace portico::platform::net::httpstream {

// The key a connection is parked under: the tag, scheme, host and port it was opened for, the
// TLS settings its session was set up and checked with and the proxy it goes through. Only a
// stream with an equal key can take it, so a stream that validates certificates never gets a
// session nobody checked.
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

// The implementation of HTTPConnectionPool: where kept-alive connections wait between exchanges,
// each under its key and owned by the stream that parked it (its owner, by serial number), and
// the TLS client contexts, one per distinct set of TLS settings, made on first use. The owner
// can withdraw its connection (closing it) as long as nobody took it. One connection per key:
// parking a second closes the first. Destroying the pool closes every connection in it.
// Thread-safe.
class ConnectionPool final : public HTTPConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool() override;

  void park(const PoolKey& key, uint64_t owner, std::unique_ptr<Connection> connection);
  // The connection parked under `key`, removed from the pool; null when none.
  std::unique_ptr<Connection> take(const PoolKey& key);
  // Closes the connection `owner` parked, if it is still in the pool.
  void withdraw(uint64_t owner);
  size_t parkedCount() const override;

  // The client context for `settings`, made once and kept for the pool's life.
  base::Result<std::shared_ptr<SSL_CTX>> tlsContextFor(const HTTPStreamTLSSettings& settings);

 private:
  struct Parked {
    PoolKey key;
    uint64_t owner;
    std::unique_ptr<Connection> connection;
  };
  using TlsKey = std::tuple<bool, std::string, std::string, std::string>;

  mutable std::mutex mutex_;  // guards parked_
  std::vector<Parked> parked_;
  std::mutex tlsMutex_;  // guards tlsContexts_
  std::map<TlsKey, std::shared_ptr<SSL_CTX>> tlsContexts_;
};

}  // namespace portico::platform::net::httpstream
