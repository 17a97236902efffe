#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::testing {

// One report as the statistics server decoded it.
struct StatsReport {
  RecordedRequest request;
  std::string encoding;                  // the request's Content-Encoding
  std::optional<uint32_t> lengthPrefix;  // the big-endian length before the gzip stream
  std::string json;                      // the decoded JSON array text
  base::ArrayRef events;                 // the parsed array (null when it did not parse)
  std::string problem;                   // what was wrong with the request; empty when it was fine
};

// A loopback statistics server: it takes report POSTs at "/mstat/report", checks the headers
// ("Connection: keep-alive", "Content-Type: json", "Content-Encoding" "rc4" or "rc4,gzip"),
// deciphers the body with RC4 under its key (OpenSSL's RC4, not the SDK's), checks the length
// prefix of "rc4,gzip" bodies against the gunzipped array, parses the array and records it. It
// answers with the scripted replies in order (the last one repeats), by default an empty 200.
// Thread-safe.
class LoopbackStatsServer {
 public:
  // What the server answers.
  struct Reply {
    int status = 200;
    std::string body;    // sent as it is, or enciphered when `rc4`
    bool rc4 = false;    // encipher the body and mark it "Content-Encoding: rc4"
    bool stall = false;  // never answer
  };

  static constexpr const char* kDefaultKey = "7e41c0b9d25a8f36e1940bd7c25f8a13";

  explicit LoopbackStatsServer(std::string key = kDefaultKey);
  ~LoopbackStatsServer();

  // "http://127.0.0.1:<port>/mstat/report".
  std::string url() const;
  // Replies for the next reports, in order; the last one keeps answering.
  void setReplies(std::vector<Reply> replies);
  void setReply(Reply reply) { setReplies({std::move(reply)}); }

  std::vector<StatsReport> reports() const;
  size_t reportCount() const;
  // Every event of every report received, in order of arrival.
  std::vector<base::DictionaryRef> events() const;
  // The events whose "et" is `type`.
  std::vector<base::DictionaryRef> eventsOfType(int64_t type) const;
  // Problems found in any report (empty when every report was well formed).
  std::vector<std::string> problems() const;

  // RC4 with `key` through OpenSSL, for scripting enciphered replies and checking bodies.
  static std::string rc4(std::string_view data, std::string_view key);

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  std::string key_;
  mutable std::mutex mutex_;  // guards the two below
  std::vector<StatsReport> reports_;
  std::deque<Reply> replies_;
  LoopbackHttpServer server_;  // last: stops before the state above goes
};

}  // namespace portico::testing
