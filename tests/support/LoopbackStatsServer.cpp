/*
 * Plays a statistics server for tests: each request is deciphered, gunzipped when its encoding
 * says so, parsed and checked, then stored with its findings and answered from a queue of scripted
 * replies. A malformed request is still recorded and answered, and its faults are kept as text in
 * the report. The request handler and the test's accessors share the reports and the reply queue
 * under one mutex, while decoding runs outside it. The reply is picked after decoding, so a test
 * scripts its replies before it triggers the report they are meant for.
 */
#include "tests/support/LoopbackStatsServer.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include "platform/json/JSONSerialization.h"

namespace portico::testing {
namespace {

// Succeeds only when the input is exactly one complete gzip stream; truncated input, empty input
// and bytes left over after the stream all give nullopt.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream stream{};
  // 31 is the largest window, 15 bits, plus 16, which makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int status;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // Output larger than the buffer takes several turns: 40000 bytes come out as 16384, 16384 and
    // 7232. Cut-off input ends the loop too, since zlib returns Z_BUF_ERROR once it can make no
    // progress.
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (status == Z_OK);
  bool ended = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!ended) return std::nullopt;
  return out;
}

}  // namespace

std::string LoopbackStatsServer::rc4(std::string_view data, std::string_view key) {
  // OpenSSL 3 keeps RC4 in its legacy provider, which has to be loaded explicitly. A library
  // context of its own leaves the process-wide one unchanged, and the static sets it up once for
  // all calls.
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, "RC4", nullptr);
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int length = 0;
  int total = 0;
  EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  // The length goes between choosing the cipher and giving the key, because RC4 would otherwise
  // take 16 bytes. The key's characters are the key bytes: 32 hex digits make a 32-byte key, not a
  // 16-byte one.
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                      nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  total = length;
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &length);
  total += length;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(total);
  return out;
}

LoopbackStatsServer::LoopbackStatsServer(std::string key) : key_(std::move(key)) {
  // The queue must hold at least one reply, because answer() reads its front without checking.
  replies_.push_back(Reply{});
  server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

LoopbackStatsServer::~LoopbackStatsServer() = default;

std::string LoopbackStatsServer::url() const { return server_.url("/mstat/report"); }

void LoopbackStatsServer::setReplies(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_.assign(replies.begin(), replies.end());
  if (replies_.empty()) replies_.push_back(Reply{});
}

ScriptedResponse LoopbackStatsServer::answer(const RecordedRequest& request) {
  StatsReport report;
  report.request = request;
  report.encoding = request.header("Content-Encoding").value_or("");
  std::vector<std::string> problems;
  if (request.method != "POST") problems.push_back("method " + request.method);
  if (request.path() != "/mstat/report") problems.push_back("path " + request.path());
  if (request.header("Connection") != "keep-alive") problems.push_back("Connection header");
  if (request.header("Content-Type") != "json") problems.push_back("Content-Type header");

  // RC4 applies the same key stream both ways, so the enciphering function also deciphers.
  std::string plain = rc4(request.body, key_);
  if (report.encoding == "rc4") {
    report.json = plain;
  } else if (report.encoding == "rc4,gzip") {
    if (plain.size() < 4) {
      problems.push_back("no length prefix");
    } else {
      auto b = reinterpret_cast<const unsigned char*>(plain.data());
      // Bytes 00 00 01 2C give 300. Widening each byte first keeps the shift by 24 out of the sign
      // bit of an int.
      report.lengthPrefix =
          (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
      auto inflated = gunzip(std::string_view(plain).substr(4));
      if (!inflated) {
        problems.push_back("body does not gunzip");
      } else {
        report.json = *inflated;
        if (*report.lengthPrefix != report.json.size()) problems.push_back("length prefix");
      }
    }
  } else {
    problems.push_back("Content-Encoding " + report.encoding);
  }
  if (!report.json.empty()) {
    auto parsed = platform::JSONSerialization::JSONObjectWithData(report.json);
    if (parsed.ok()) report.events = parsed->asArray();
    if (!report.events) problems.push_back("body is not a JSON array: " + report.json);
  }
  for (const auto& p : problems) report.problem += (report.problem.empty() ? "" : "; ") + p;

  Reply reply;
  {
    // Recording and picking the reply under one lock keeps reports and replies in step. The front
    // is dropped only while another follows: with replies A and B, three reports get A, B, B.
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
  }
  if (reply.stall) return ScriptedResponse::stall();
  ScriptedResponse response;
  response.status = reply.status;
  response.reason = reply.status == 200 ? "OK" : "Error";
  if (reply.rc4) {
    response.body = rc4(reply.body, key_);
    response.headers.push_back({"Content-Encoding", "rc4"});
  } else {
    response.body = reply.body;
  }
  return response;
}

std::vector<StatsReport> LoopbackStatsServer::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

size_t LoopbackStatsServer::reportCount() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

std::vector<base::DictionaryRef> LoopbackStatsServer::events() const {
  std::vector<base::DictionaryRef> out;
  std::lock_guard lock(mutex_);
  for (const auto& report : reports_) {
    if (!report.events) continue;
    for (const base::Value& v : *report.events) {
      // Array elements that are not dictionaries are left out here without being noted as a
      // problem.
      if (base::DictionaryRef d = v.asDictionary()) out.push_back(d);
    }
  }
  return out;
}

std::vector<base::DictionaryRef> LoopbackStatsServer::eventsOfType(int64_t type) const {
  std::vector<base::DictionaryRef> out;
  // events() takes the mutex itself, so locking it here as well would deadlock.
  for (auto& e : events()) {
    if (e->get("et").intValue() == type) out.push_back(e);
  }
  return out;
}

std::vector<std::string> LoopbackStatsServer::problems() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& report : reports_) {
    if (!report.problem.empty()) out.push_back(report.problem);
  }
  return out;
}

}  // namespace portico::testing
