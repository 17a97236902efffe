/*
 * Plays an analytics server for tests: it splits each form POST into path, query and JSON content,
 * notes what is wrong with it, and answers with the reply scripted for its operation. Between
 * decoding and recording it runs the test's hook, so the order is decode, hook, record, reply.
 * Replies, hook and uploads are shared with the test's thread under one mutex.
 */
#include "tests/support/LoopbackUsageServer.h"

#include "platform/json/JSONSerialization.h"

namespace portico::testing {

std::string usageOperationOf(const RecordedRequest& request) {
  std::string path = request.path();
  size_t query = request.target.find('?');
  // A non-empty query wins: "/index.php?/usage/postTag" gives "/usage/postTag", while
  // "/usage/event.php" and a target ending in a bare "?" give the path.
  if (query != std::string::npos && query + 1 < request.target.size()) {
    return request.target.substr(query + 1);
  }
  return path;
}

LoopbackUsageServer::LoopbackUsageServer() {
  server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

LoopbackUsageServer::~LoopbackUsageServer() = default;

// The trailing "?" makes an operation appended to this URL arrive as the query.
std::string LoopbackUsageServer::baseURL() const { return server_.url("/index.php?"); }

void LoopbackUsageServer::setReply(const std::string& operation, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[operation] = std::move(reply);
}

ScriptedResponse LoopbackUsageServer::answer(const RecordedRequest& request) {
  UsageUpload upload;
  upload.request = request;
  upload.path = request.path();
  size_t query = request.target.find('?');
  if (query != std::string::npos) upload.query = request.target.substr(query + 1);
  if (request.method != "POST") upload.problem = "method " + request.method;
  static constexpr std::string_view kField = "content=";
  if (!request.body.starts_with(kField)) {
    upload.problem = "the body does not start with content=";
  } else {
    upload.json = request.body.substr(kField.size());
    auto parsed = platform::JSONSerialization::JSONObjectWithData(upload.json);
    if (parsed.ok()) upload.content = parsed->asDictionary();
    if (!upload.content) upload.problem = "the content is no JSON object: " + upload.json;
  }
  std::string operation = usageOperationOf(request);
  std::function<void(const UsageUpload&)> onUpload;
  {
    std::lock_guard lock(mutex_);
    // Copied out so the hook runs unlocked and may call setReply() or uploads() without deadlock.
    // The upload it is given is not yet counted in uploadCount().
    onUpload = onUpload_;
  }
  if (onUpload) onUpload(upload);
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    uploads_.push_back(std::move(upload));
    // Looked up after the hook, so a reply the hook sets already applies to this upload. The
    // operation's own reply comes first, then the one under "", then the default Reply.
    if (auto found = replies_.find(operation); found != replies_.end()) {
      reply = found->second;
    } else if (auto fallback = replies_.find(""); fallback != replies_.end()) {
      reply = fallback->second;
    }
  }
  // A dropped upload has been recorded by now, so tests can still count it.
  if (reply.drop) return ScriptedResponse::drop();
  ScriptedResponse response = ScriptedResponse::ok(reply.body, "text/html");
  response.status = reply.status;
  response.reason = reply.status == 200 ? "OK" : "Error";
  return response;
}

void LoopbackUsageServer::setOnUpload(std::function<void(const UsageUpload&)> onUpload) {
  std::lock_guard lock(mutex_);
  onUpload_ = std::move(onUpload);
}

std::vector<UsageUpload> LoopbackUsageServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<UsageUpload> LoopbackUsageServer::uploadsTo(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  std::vector<UsageUpload> out;
  for (const auto& upload : uploads_) {
    // Uses the same rule as answer(), so an operation name selects the same uploads here as it
    // does for replies.
    if (usageOperationOf(upload.request) == operation) out.push_back(upload);
  }
  return out;
}

size_t LoopbackUsageServer::uploadCount() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

std::vector<std::string> LoopbackUsageServer::problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& upload : uploads_) {
    if (!upload.problem.empty()) out.push_back(upload.path + ": " + upload.problem);
  }
  return out;
}

}  // namespace portico::testing
