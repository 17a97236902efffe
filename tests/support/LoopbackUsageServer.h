#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::testing {

// One upload as the analytics server decoded it.
struct UsageUpload {
  RecordedRequest request;
  std::string path;   // the request's path, e.g. "/usage/event.php" or "/index.php"
  std::string query;  // what follows "?" ("/usage/postTag" for the operations sent "as is")
  std::string json;   // the JSON text after "content=", exactly as sent
  base::DictionaryRef content;  // the parsed object (null when it did not parse)
  std::string problem;          // what was wrong with the request; empty when it was fine
};

// A loopback analytics server. It takes the agent's form POSTs, checks the method and the
// "content=" field that holds the JSON text (sent raw, not form-encoded), parses the JSON with
// the platform's parser (not the agent's reader) and records the upload under its operation: the
// path for the ".php" operations, the query for the others. It answers each operation with its
// scripted reply, by default {"flag":1,"msg":"ok"}. Thread-safe.
class LoopbackUsageServer {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{\"flag\":1,\"msg\":\"ok\"}";
    bool drop = false;  // close the connection without answering
  };

  LoopbackUsageServer();
  ~LoopbackUsageServer();

  // The base URL the agent is given: "http://127.0.0.1:<port>/index.php?".
  std::string baseURL() const;
  uint16_t port() const { return server_.port(); }

  // The reply to the operation `operation` ("/usage/event.php", "/usage/postTag", ...); "" sets
  // the reply to every operation without one of its own.
  void setReply(const std::string& operation, Reply reply);

  // Called with each upload on the server's connection thread before it is answered; a test uses
  // it to act while the agent waits for the reply.
  void setOnUpload(std::function<void(const UsageUpload&)> onUpload);

  std::vector<UsageUpload> uploads() const;
  // The uploads of one operation, in order of arrival.
  std::vector<UsageUpload> uploadsTo(const std::string& operation) const;
  size_t uploadCount() const;
  // Problems found in any upload.
  std::vector<std::string> problems() const;

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, Reply> replies_;
  std::function<void(const UsageUpload&)> onUpload_;
  std::vector<UsageUpload> uploads_;
  LoopbackHttpServer server_;  // last: stops before the state its handler uses goes
};

// The operation an upload names: its path, or its query for the uploads sent to "/index.php?".
std::string usageOperationOf(const RecordedRequest& request);

}  // namespace portico::testing
