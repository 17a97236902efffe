#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/ByteView.h"
#include "base/Value.h"
#include "platform/crypto/Cipher.h"
#include "platform/json/JSONSerialization.h"
#include "platform/text/TextEncoding.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::services::mall::testing {

// One call as the mall server decoded it.
struct MallCall {
  portico::testing::RecordedRequest http;
  std::string operation;   // the last path segment
  base::Value outer;       // the JsonText object
  std::string key;         // the key the content opened with ("" when there was no content)
  base::Value parameters;  // the decrypted parameter object (null without content)
};

// What the server answers to one call.
struct MallReply {
  int status = 200;
  // When set, sent as the body verbatim (instead of the envelope below).
  std::optional<std::string> rawBody;
  bool result = true;
  std::string timestamp = "20240101";
  // The inner "content": a value that is sealed with `sealKey` (JSON text, AES, Base64) when the
  // result is true and it is a container; sent as it stands otherwise.
  base::Value content;
  std::string sealKey = "7301946258314067";
  bool stall = false;
  std::string contentType = "application/json; charset=utf-8";
  // When set, the envelope is written in this charset (through iconv) instead of UTF-8.
  std::string bodyCharset;
};

// A points-mall service on loopback: it reads the "{'JsonText':'...'}" body like the service does,
// decodes the outer object with the platform's JSON reader, opens "content" with whichever of the
// known keys decrypts it to JSON, records the call and answers with the reply envelope
// {"d": "<inner JSON text>"} built from the handler's MallReply. Thread-safe.
class LoopbackMallServer {
 public:
  using Handler = std::function<MallReply(const MallCall&)>;

  explicit LoopbackMallServer(std::vector<std::string> keys = {"7301946258314067",
                                                               "qGwNuhRkZbTmLxEa"},
                              portico::testing::LoopbackHttpServer::Options options = {})
      : keys_(std::move(keys)), server_(std::move(options)) {
    server_.setHandler([this](const portico::testing::RecordedRequest& r) { return answer(r); });
  }

  std::string baseURL() const { return server_.url("/MallMobileService.asmx/"); }
  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Called on the server's thread after each call is recorded (e.g. to wake the test's loop).
  void setOnCall(std::function<void()> onCall) {
    std::lock_guard lock(mutex_);
    onCall_ = std::move(onCall);
  }
  std::vector<MallCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t requestCount() const { return server_.requestCount(); }

  static std::string keyBlockOf(const std::string& key) {
    std::string block = key.substr(0, 16);
    block.resize(16, '\0');
    return block;
  }
  static std::string seal(const std::string& key, std::string_view plain) {
    auto sealed = platform::crypto::encrypt(
        platform::crypto::CipherAlgorithm::AES128, platform::crypto::CipherMode::ECB,
        base::bytesOf(keyBlockOf(key)), {}, base::bytesOf(plain));
    return sealed.ok() ? base::base64Encode(sealed.value()) : std::string();
  }
  static std::optional<std::string> open(const std::string& key, std::string_view text) {
    base::Bytes raw = base::base64DecodeLenient(text);
    auto plain = platform::crypto::decrypt(platform::crypto::CipherAlgorithm::AES128,
                                           platform::crypto::CipherMode::ECB,
                                           base::bytesOf(keyBlockOf(key)), {}, raw);
    if (!plain.ok()) return std::nullopt;
    return std::string(plain.value().begin(), plain.value().end());
  }
  static std::string json(const base::Value& v) {
    auto text = platform::JSONSerialization::stringWithJSONObject(v);
    return text.ok() ? text.value() : std::string();
  }

 private:
  portico::testing::ScriptedResponse answer(const portico::testing::RecordedRequest& r) {
    MallCall call;
    call.http = r;
    std::string path = r.path();
    call.operation = path.substr(path.rfind('/') + 1);
    constexpr std::string_view kPrefix = "{'JsonText':'";
    constexpr std::string_view kSuffix = "'}";
    if (r.body.starts_with(kPrefix) && r.body.ends_with(kSuffix)) {
      std::string_view outer(r.body);
      outer = outer.substr(kPrefix.size(), outer.size() - kPrefix.size() - kSuffix.size());
      auto parsed = platform::JSONSerialization::JSONObjectWithData(outer);
      if (parsed.ok()) call.outer = parsed.value();
    }
    base::DictionaryRef outer = call.outer.asDictionary();
    base::Value contentValue = outer ? outer->get("content") : base::Value();
    std::optional<std::string_view> content = contentValue.asString();
    if (content && !content->empty()) {
      for (const std::string& key : keys_) {
        std::optional<std::string> plain = open(key, *content);
        if (!plain) continue;
        auto parameters = platform::JSONSerialization::JSONObjectWithData(*plain);
        if (!parameters.ok()) continue;
        call.key = key;
        call.parameters = parameters.value();
        break;
      }
    }
    Handler handler;
    std::function<void()> onCall;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handler = handler_;
      onCall = onCall_;
    }
    if (onCall) onCall();
    MallReply reply = handler ? handler(call) : MallReply{};
    if (reply.stall) return portico::testing::ScriptedResponse::stall();
    portico::testing::ScriptedResponse response;
    response.status = reply.status;
    response.reason = reply.status == 200 ? "OK" : "Error";
    response.headers = {{"Content-Type", reply.contentType}};
    if (reply.rawBody) {
      response.body = *reply.rawBody;
      return response;
    }
    base::Value sent = reply.content;
    if (reply.result && (sent.isDictionary() || sent.isArray())) {
      sent = base::Value(seal(reply.sealKey, json(sent)));
    }
    base::Value inner = base::makeDictionary(
        {{"result", reply.result}, {"timestamp", reply.timestamp}, {"content", sent}});
    response.body = json(base::makeDictionary({{"d", json(inner)}}));
    if (!reply.bodyCharset.empty()) {
      std::optional<platform::text::Encoding> charset =
          platform::text::encodingForIANACharsetName(reply.bodyCharset);
      base::Result<base::Bytes> written =
          platform::text::encode(response.body, charset.value_or(platform::text::Encoding::ASCII));
      // A charset the converter lacks, or a character the charset lacks, sends no body.
      response.body = written.ok() ? std::string(written->begin(), written->end()) : "";
    }
    return response;
  }

  std::vector<std::string> keys_;
  mutable std::mutex mutex_;  // guards handler_, onCall_ and calls_
  Handler handler_;
  std::function<void()> onCall_;
  std::vector<MallCall> calls_;
  // Last: its threads, which answer with everything above, end before any of it goes.
  portico::testing::LoopbackHttpServer server_;
};

}  // namespace portico::services::mall::testing
