#include "platform/net/httpstream/ConnectionPool.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/net/HTTPStream.h"

namespace portico::platform::net::httpstream {

namespace {

struct Parked {
  PoolKey key;
  uint64_t owner;
  std::unique_ptr<Connection> connection;
};

std::mutex& poolMutex() {
  static std::mutex m;
  return m;
}
std::vector<Parked>& pool() {
  static std::vector<Parked> p;
  return p;
}

}  // namespace

void parkConnection(const PoolKey& key, uint64_t owner, std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> replaced;
  std::lock_guard<std::mutex> lock(poolMutex());
  auto& p = pool();
  for (auto& entry : p) {
    if (entry.key == key) {
      replaced = std::move(entry.connection);
      entry.owner = owner;
      entry.connection = std::move(connection);
      return;
    }
  }
  p.push_back(Parked{key, owner, std::move(connection)});
}

std::unique_ptr<Connection> takeConnection(const PoolKey& key) {
  std::lock_guard<std::mutex> lock(poolMutex());
  auto& p = pool();
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->key == key) {
      std::unique_ptr<Connection> c = std::move(it->connection);
      p.erase(it);
      return c;
    }
  }
  return nullptr;
}

void withdrawConnection(uint64_t owner) {
  std::unique_ptr<Connection> closing;
  std::lock_guard<std::mutex> lock(poolMutex());
  auto& p = pool();
  auto it = std::find_if(p.begin(), p.end(), [&](const Parked& e) { return e.owner == owner; });
  if (it != p.end()) {
    closing = std::move(it->connection);
    p.erase(it);
  }
}

size_t parkedCount() {
  std::lock_guard<std::mutex> lock(poolMutex());
  return pool().size();
}

}  // namespace portico::platform::net::httpstream

namespace portico::platform::net {
size_t parkedHTTPConnectionCount() { return httpstream::parkedCount(); }
}  // namespace portico::platform::net
