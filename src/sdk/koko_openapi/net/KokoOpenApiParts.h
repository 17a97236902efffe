#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace portico::sdk::koko_openapi {

class ZuzurivRequest;

// The Open API call numbers: 1001 first, then one more per call. Thread-safe (a call may be made
// on any thread).
class KokoCallSeq {
 public:
  KokoCallSeq() = default;
  KokoCallSeq(const KokoCallSeq&) = delete;
  KokoCallSeq& operator=(const KokoCallSeq&) = delete;

  int32_t next() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<int32_t> seq_{1000};
};

// The servers whose setting is empty: their requests are not sent, and the first skip of each is
// logged. Main thread only.
class UnconfiguredServers {
 public:
  UnconfiguredServers() = default;
  UnconfiguredServers(const UnconfiguredServers&) = delete;
  UnconfiguredServers& operator=(const UnconfiguredServers&) = delete;

  // Logs that the setting `what` is empty and its requests are not sent, once per setting.
  void skip(const std::string& what);

 private:
  std::set<std::string> logged_;
};

// Requests that run on their own (reports nobody waits for): the ones still running when this
// goes away are cancelled. Main thread only.
class DetachedRequests {
 public:
  DetachedRequests() = default;
  ~DetachedRequests();
  DetachedRequests(const DetachedRequests&) = delete;
  DetachedRequests& operator=(const DetachedRequests&) = delete;

  // Keeps track of `request` (weakly: it lives as long as it runs).
  void track(const std::shared_ptr<ZuzurivRequest>& request);

 private:
  std::vector<std::weak_ptr<ZuzurivRequest>> requests_;
};

}  // namespace portico::sdk::koko_openapi
