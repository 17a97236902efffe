#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Text.h"
#include "plugins/common/SimpleDes.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::services::startad::testing {

using portico::testing::LoopbackHttpServer;
using portico::testing::RecordedRequest;
using portico::testing::ScriptedResponse;

// The service name the bundle's settings map to the start-ad plug-in; pages call it by this name.
inline constexpr const char* kStartAdService = "com.portico.startad";

// How long a test waits for the loopback servers on the loop's clock: short of a request's or a
// download's time-out (20 s), which the loop would jump to once the servers, which share a loaded
// machine with many other programs, fell silent for a moment.
inline constexpr std::chrono::seconds kServerWait{15};

// One advertisement request as the server decoded it: the form field "para" un-hexed, DES-
// decrypted under the key and decoded from GB 18030, split into its "key=value" pairs.
struct AdRequest {
  std::string contentType;
  std::string plainText;  // the decrypted request text
  std::vector<std::pair<std::string, std::string>> pairs;
  bool decoded = false;

  std::optional<std::string> value(const std::string& key) const {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

// The advertisement server and the image host on one loopback HTTP server. POSTs to "/ad" are
// decoded and answered with the next scripted reply body (an empty object when none is left);
// "/img/<name>" serves the image bodies set with image() (404 for others); an image held with
// hold() is answered only once it is released. Thread-safe.
class LoopbackAdServer {
 public:
  explicit LoopbackAdServer(std::string key) : key_(std::move(key)) {
    http_.setHandler([this](const RecordedRequest& request) { return answer(request); });
  }
  ~LoopbackAdServer() {
    // Held answers go out before the server's threads are joined.
    std::lock_guard lock(mutex_);
    held_.clear();
    released_.notify_all();
  }

  std::string url(const std::string& path) const { return http_.url(path); }
  std::string adURL() const { return http_.url("/ad"); }
  std::string imageURL(const std::string& name) const { return http_.url("/img/" + name); }

  void reply(std::string body) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(body));
  }
  void image(const std::string& name, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    images_[name] = std::move(response);
  }

  // Requests for image `name` wait for release(name) before they are answered.
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    released_.notify_all();
  }

  std::vector<AdRequest> adRequests() const {
    std::lock_guard lock(mutex_);
    return adRequests_;
  }
  // The image names asked for, in order.
  std::vector<std::string> imageRequests() const {
    std::lock_guard lock(mutex_);
    return imageRequests_;
  }
  size_t requestCount() const { return http_.requestCount(); }
  // Every request received, in order.
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

 private:
  ScriptedResponse answer(const RecordedRequest& request) {
    std::string path = request.path();
    if (path == "/ad" && request.method == "POST") {
      AdRequest decoded = decode(request);
      std::lock_guard lock(mutex_);
      adRequests_.push_back(std::move(decoded));
      std::string body = "{}";
      if (!replies_.empty()) {
        body = std::move(replies_.front());
        replies_.pop_front();
      }
      return ScriptedResponse::ok(body, "application/json");
    }
    if (path.starts_with("/img/")) {
      std::string name = path.substr(5);
      std::unique_lock lock(mutex_);
      imageRequests_.push_back(name);
      released_.wait(lock, [&] { return !held_.contains(name); });
      auto found = images_.find(name);
      if (found != images_.end()) return found->second;
    }
    ScriptedResponse missing = ScriptedResponse::ok("not found");
    missing.status = 404;
    missing.reason = "Not Found";
    return missing;
  }

  AdRequest decode(const RecordedRequest& request) const {
    AdRequest decoded;
    decoded.contentType = request.header("Content-Type").value_or("");
    if (!request.body.starts_with("para=")) return decoded;
    std::optional<std::string> plain =
        plugins::SimpleDes().decrypt(request.body.substr(5), key_, 1);
    if (!plain) return decoded;
    decoded.plainText = *plain;
    decoded.decoded = true;
    size_t start = 0;
    while (start <= plain->size()) {
      size_t end = plain->find(';', start);
      if (end == std::string::npos) end = plain->size();
      std::string pair = plain->substr(start, end - start);
      size_t equals = pair.find('=');
      if (equals != std::string::npos) {
        decoded.pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
      }
      start = end + 1;
    }
    return decoded;
  }

  std::string key_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<std::string> replies_;
  std::map<std::string, ScriptedResponse> images_;
  std::vector<AdRequest> adRequests_;
  std::vector<std::string> imageRequests_;
  std::set<std::string> held_;
  std::condition_variable released_;
  // Last: its threads end before the members they use go.
  LoopbackHttpServer http_;
};

}  // namespace portico::services::startad::testing
