/*
 * Keeps idle connections in a list searched by key or by owner, and caches TLS contexts beside
 * them. park() hands a connection over; after that either take() gives it to a new holder or
 * withdraw() closes it, whichever comes first. The two stores have separate mutexes, so building a
 * context does not hold up parking.
 */
#include "platform/net/httpstream/ConnectionPool.h"

#include <algorithm>

#include "platform/net/httpstream/TlsContext.h"

namespace portico::platform::net::httpstream {

ConnectionPool::~ConnectionPool() {
  // Nobody else can reach the pool any more; the connections close with it.
  parked_.clear();
}

void ConnectionPool::park(const PoolKey& key, uint64_t owner,
                          std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> replaced;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : parked_) {
    if (entry.key == key) {
      replaced = std::exchange(entry.connection, std::move(connection));
      // The entry changes owner too, so a withdraw() by the previous owner does not close the new
      // connection.
      entry.owner = owner;
      return;
    }
  }
  parked_.push_back(Parked{key, owner, std::move(connection)});
}

std::unique_ptr<Connection> ConnectionPool::take(const PoolKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it =
      std::find_if(parked_.begin(), parked_.end(), [&](const Parked& e) { return e.key == key; });
  if (it == parked_.end()) return nullptr;
  std::unique_ptr<Connection> c = std::move(it->connection);
  parked_.erase(it);
  return c;
}

// Stops at the first match, so it relies on an owner having one connection parked at a time.
void ConnectionPool::withdraw(uint64_t owner) {
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(parked_.begin(), parked_.end(),
                         [&](const Parked& e) { return e.owner == owner; });
  if (it != parked_.end()) {
    closing = std::move(it->connection);
    parked_.erase(it);
  }
}

size_t ConnectionPool::parkedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_.size();
}

base::Result<std::shared_ptr<SSL_CTX>> ConnectionPool::tlsContextFor(
    const HTTPStreamTLSSettings& settings) {
  TlsKey key{settings.validatesCertificateChain, settings.clientCertificateChainPath,
             settings.clientPrivateKeyPath, settings.extraTrustedCertificatesPath};
  // Held while the context is built, so that two threads with equal settings do not both build it.
  std::lock_guard<std::mutex> lock(tlsMutex_);
  if (auto it = tlsContexts_.find(key); it != tlsContexts_.end()) return it->second;
  base::Result<std::shared_ptr<SSL_CTX>> made = makeTlsContext(settings);
  // Failures are not kept, so the next call tries again. The key holds paths, not contents: after
  // a certificate file changes, the same path still gives the cached context.
  if (made.ok()) tlsContexts_.emplace(key, *made);
  return made;
}

}  // namespace portico::platform::net::httpstream

namespace portico::platform::net {

std::shared_ptr<HTTPConnectionPool> HTTPConnectionPool::create() {
  return std::make_shared<httpstream::ConnectionPool>();
}

}  // namespace portico::platform::net
