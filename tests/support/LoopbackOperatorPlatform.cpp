/*
 * Answers HTTP requests on loopback the way an account server would, so that tests can check what
 * a client sent. The constructor hands answer() to the server, whose threads run it: it decodes a
 * request into a Call, records it, then picks a page or JSON text to return. Setters change those
 * answers for later requests, and calls() and logItems() give copies of what arrived, with mutex_
 * guarding the state that both sides touch. A bad signature is recorded but does not change the
 * reply; it only keeps log items from being stored.
 */
#include "tests/support/LoopbackOperatorPlatform.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>

#include "platform/json/JSONSerialization.h"

namespace portico::testing {

namespace {

// XXTEA written apart from the SDK's, from the cipher's published description.
constexpr uint32_t kDelta = 0x9E3779B9u;

// Packs bytes low byte first and fills the last word with zeros: "abcde" gives 0x64636261 and
// 0x00000065. The cast through uint8_t keeps bytes of 0x80 and up from being sign-extended over
// their neighbours.
std::vector<uint32_t> toWords(std::string_view bytes) {
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= uint32_t(uint8_t(bytes[i])) << (8 * (i % 4));
  }
  return words;
}

// The cipher takes exactly four key words, so a longer key is cut to its first 16 bytes and a
// shorter one is filled with zero bytes.
void keyOf(std::string_view key, uint32_t k[4]) {
  std::string padded(key.substr(0, 16));
  padded.resize(16, '\0');
  std::vector<uint32_t> w = toWords(padded);
  for (int i = 0; i < 4; ++i) k[i] = w[i];
}

// The mixing step shared by encrypt() and decrypt(). Both must pass the same sum, neighbours and
// position for a word, or the subtraction will not undo the addition.
uint32_t mix(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign; with fewer, as in "a%4", the sign is
    // kept as an ordinary character.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned value = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &value) == 1) {
        out += char(value);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// Splits at the first '=' of each piece, drops pieces that have none and lets a later duplicate
// win: "a=1&b&a=2=3" gives only a = "2=3". Decoding applies to values, not to keys, and comes
// after splitting so that an escaped '&' cannot end a piece.
std::map<std::string, std::string> splitPairs(std::string_view text, bool decode) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == text.npos ? text.npos : amp - start);
    size_t eq = piece.find('=');
    if (eq != piece.npos) {
      std::string value(piece.substr(eq + 1));
      out[std::string(piece.substr(0, eq))] = decode ? percentDecode(value) : value;
    }
    if (amp == text.npos) break;
    start = amp + 1;
  }
  return out;
}

ScriptedResponse json(std::string body) {
  return ScriptedResponse::ok(std::move(body), "application/json");
}

ScriptedResponse html(std::string body) {
  return ScriptedResponse::ok(std::move(body), "text/html; charset=utf-8");
}

}  // namespace

std::string LoopbackOperatorPlatform::encrypt(std::string_view text, std::string_view key) {
  std::vector<uint32_t> v = toWords(text);
  // The byte count travels as one more word, because the zero fill of the last text word could not
  // otherwise be told from text.
  v.push_back(uint32_t(text.size()));
  uint32_t k[4];
  keyOf(key, k);
  size_t n = v.size();
  uint32_t sum = 0, z = v[n - 1];
  // Short inputs get more rounds: 2 words take 6 + 26 = 32, while 53 words or more take 6.
  for (uint32_t rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    for (size_t p = 0; p < n; ++p) {
      uint32_t y = v[(p + 1) % n];
      // z carries the word just changed into the next step, and the last word takes v[0], already
      // changed in this round, as its right neighbour. decrypt() relies on this exact order.
      z = v[p] += mix(sum, y, z, p, e, k);
    }
  }
  std::string hex;
  for (uint32_t w : v) {
    char b[9];
    // Bytes go out low first, the reverse of toWords(): 0x64636261 prints as "61626364".
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", w & 0xff, (w >> 8) & 0xff, (w >> 16) & 0xff,
                  w >> 24);
    hex += b;
  }
  return hex;
}

std::optional<std::string> LoopbackOperatorPlatform::decrypt(std::string_view hex,
                                                             std::string_view key) {
  // A word is 8 digits, and at least two words are needed: one of text and the length.
  if (hex.size() % 8 != 0 || hex.size() < 16) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1) {
      return std::nullopt;
    }
    bytes += char(value);
  }
  std::vector<uint32_t> v = toWords(bytes);
  uint32_t k[4];
  keyOf(key, k);
  size_t n = v.size();
  uint32_t rounds = 6 + 52 / n;
  // Starts from the sum that encrypt() ended with; the product wraps modulo 2^32 just as the
  // repeated additions did.
  uint32_t sum = rounds * kDelta, y = v[0];
  for (; rounds > 0; --rounds) {
    uint32_t e = (sum >> 2) & 3;
    // Walks from the last word down, so that each v[p - 1] still holds the value it had when
    // encrypt() changed v[p]. Word 0 follows separately because its left neighbour is the last
    // word.
    for (size_t p = n - 1; p > 0; --p) y = v[p] -= mix(sum, y, v[p - 1], p, e, k);
    y = v[0] -= mix(sum, y, v[n - 1], 0, e, k);
    sum -= kDelta;
  }
  uint32_t length = v[n - 1];
  // A wrong key usually shows here, as the last word then decrypts to an arbitrary number. With 3
  // words, a length above 8 is refused.
  if (length > 4 * (n - 1)) return std::nullopt;
  return bytes.size() >= length ? std::optional<std::string>([&] {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += char((v[i / 4] >> (8 * (i % 4))) & 0xff);
    return plain;
  }())
                                : std::nullopt;
}

// The 20-byte digest becomes 40 upper-case digits. answer() compares them as plain text, so the
// case of the digits matters.
std::string LoopbackOperatorPlatform::hmacSha1(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", digest[i]);
    out += b;
  }
  return out;
}

std::vector<LoopbackOperatorPlatform::Part> LoopbackOperatorPlatform::parseMultipart(
    std::string_view body, std::string_view boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  while (at != body.npos) {
    size_t start = at + delimiter.size();
    // Two dashes right after the delimiter mark the end of the body.
    if (body.substr(start, 2) == "--") break;
    start += 2;  // "\r\n"
    // The line break before a delimiter belongs to the delimiter, so it is searched for as well
    // and stays out of the content. A part with no delimiter after it is dropped, while the parts
    // before it are kept.
    size_t next = body.find("\r\n" + delimiter, start);
    if (next == body.npos) break;
    std::string_view whole = body.substr(start, next - start);
    size_t headEnd = whole.find("\r\n\r\n");
    if (headEnd == whole.npos) break;
    Part part;
    std::string_view head = whole.substr(0, headEnd);
    part.content = std::string(whole.substr(headEnd + 4));
    size_t lineStart = 0;
    while (lineStart < head.size()) {
      size_t end = head.find("\r\n", lineStart);
      std::string_view line =
          head.substr(lineStart, end == head.npos ? head.npos : end - lineStart);
      size_t colon = line.find(':');
      if (colon != line.npos) {
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (name == "Content-Disposition") {
          size_t n = value.find("name=\"");
          // The 6 skips name=" and the 10 below skips filename=", so each value runs from there to
          // its closing quote.
          if (n != value.npos) part.name = value.substr(n + 6, value.find('"', n + 6) - n - 6);
          size_t f = value.find("filename=\"");
          if (f != value.npos)
            part.filename = value.substr(f + 10, value.find('"', f + 10) - f - 10);
        }
        part.headers.emplace_back(std::move(name), std::move(value));
      }
      if (end == head.npos) break;
      lineStart = end + 2;
    }
    parts.push_back(std::move(part));
    // Skipping the 2 bytes of the line break lands on the delimiter that ended this part, which
    // also opens the next one.
    at = body.find(delimiter, next + 2);
  }
  return parts;
}

LoopbackOperatorPlatform::LoopbackOperatorPlatform(std::string appKey, std::string appSecret)
    : appKey_(std::move(appKey)), appSecret_(std::move(appSecret)) {
  server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

// Drops the trailing slash so that callers can append paths that begin with one.
std::string LoopbackOperatorPlatform::webURL() const {
  std::string url = server_.url("");
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void LoopbackOperatorPlatform::setLoginRecord(std::string text) {
  std::lock_guard lock(mutex_);
  loginRecord_ = std::move(text);
}

// Once set, even to an empty string, this wins over the login record for the rest of the object's
// life.
void LoopbackOperatorPlatform::setCallbackParas(std::string paras) {
  std::lock_guard lock(mutex_);
  callbackParas_ = std::move(paras);
}

void LoopbackOperatorPlatform::setProfile(std::string text) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(text);
}

// Consulted after the built-in paths, so a reply set for one of those is not used. A second reply
// for the same path replaces the first.
void LoopbackOperatorPlatform::setReply(std::string path, std::string text) {
  std::lock_guard lock(mutex_);
  replies_[std::move(path)] = std::move(text);
}

void LoopbackOperatorPlatform::setAutoLogin(bool on) {
  std::lock_guard lock(mutex_);
  autoLogin_ = on;
}

// Paths add up and are not removed again. A stalled call is still recorded, so a test can see that
// it arrived.
void LoopbackOperatorPlatform::setStalled(std::string path) {
  std::lock_guard lock(mutex_);
  stalled_.push_back(std::move(path));
}

std::vector<LoopbackOperatorPlatform::Call> LoopbackOperatorPlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<LoopbackOperatorPlatform::Call> LoopbackOperatorPlatform::calls(
    std::string_view path) const {
  std::vector<Call> out;
  // calls() takes the lock itself, and mutex_ is not recursive, so it must not be held here. The
  // loop moves out of its own copy.
  for (Call& call : calls()) {
    if (call.path == path) out.push_back(std::move(call));
  }
  return out;
}

std::vector<base::DictionaryRef> LoopbackOperatorPlatform::logItems() const {
  std::lock_guard lock(mutex_);
  return logItems_;
}

ScriptedResponse LoopbackOperatorPlatform::answer(const RecordedRequest& request) {
  Call call;
  call.request = request;
  call.path = request.path();
  size_t q = request.target.find('?');
  if (q != std::string::npos) call.query = splitPairs(request.target.substr(q + 1), true);
  bool web = call.path == "/api/clientSuit/wapLogin4third.do";
  if (auto sign = call.query.find("sign"); sign != call.query.end()) {
    call.hasSign = true;
    // Uses count() first because operator[] would add an empty "paras", which the lookup below
    // would then try to decrypt.
    std::string paras = call.query.count("paras") ? call.query["paras"] : "(null)";
    // The signed text for appId "K" without paras is "K3jsonv1.3(null)", or
    // "K30301redirectv1.3(null)" for the login page. The paras that go in are the encrypted
    // digits, not the decrypted text.
    std::string text =
        call.query["appId"] + (web ? "30301" : "3") + (web ? "redirect" : "json") + "v1.3" + paras;
    call.signatureValid =
        call.query["appId"] == appKey_ && call.query["clientType"] == (web ? "30301" : "3") &&
        call.query["format"] == (web ? "redirect" : "json") && call.query["version"] == "v1.3" &&
        sign->second == hmacSha1(appSecret_, text);
  }
  if (auto paras = call.query.find("paras"); paras != call.query.end()) {
    call.parasText = decrypt(paras->second, appSecret_);
    // No percent-decoding here: that was done on the query, and '+' or '%' inside the decrypted
    // text stands for itself.
    if (call.parasText) call.paras = splitPairs(*call.parasText, false);
  }
  if (auto type = request.header("Content-Type");
      type && type->find("boundary=") != std::string::npos) {
    // Everything after "boundary=" is taken as the boundary, so it has to be unquoted and the last
    // parameter.
    call.parts = parseMultipart(request.body, type->substr(type->find("boundary=") + 9));
  } else if (request.body.find("--6P9zVP8wG3dnhOcguY4_8wPMUAhC8dUp7-vAW2dj") == 0) {
    call.parts = parseMultipart(request.body, "6P9zVP8wG3dnhOcguY4_8wPMUAhC8dUp7-vAW2dj");
  }

  // Decoding above needs only the request and the fixed key and secret, so the lock starts here
  // and covers recording and choosing the reply.
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  for (const std::string& path : stalled_) {
    if (path == call.path) return ScriptedResponse::stall();
  }
  if (web) {
    // Encrypted text is plain hex digits and fits into the link without escaping.
    std::string paras = callbackParas_ ? *callbackParas_ : encrypt(loginRecord_, appSecret_);
    return html(
        "<html><head><meta charset=\"utf-8\"><title>运营商-统一登录-账号</title></head><body>"
        "<a id=\"login\" href=\"/api/oauthLoginSuitCallBack.jsp?state=1&paras=" +
        paras + "\">登录</a> <a id=\"next\" href=\"/api/next.jsp\">next</a>" +
        (autoLogin_ ? "<script>window.addEventListener('load', function () { setTimeout(function "
                      "() { document.getElementById('login').click(); }, 200); });</script>"
                    : "") +
        "</body></html>");
  }
  if (call.path == "/api/oauthLoginSuitCallBack.jsp") {
    return html("<html><head><title>ok</title></head><body>ok</body></html>");
  }
  if (call.path == "/api/next.jsp") {
    return html("<html><head><title>下一页</title></head><body>next</body></html>");
  }
  if (call.path == "/api/oauth2/account/getUserInfo.do") return json(profile_);
  if (call.path == "/api/clientSuit/uploadResponseLog.do") {
    // Items are kept only from a correctly signed call whose paras decrypted. The reply below is
    // the same in either case.
    if (call.signatureValid && call.paras.count("items")) {
      auto items = platform::JSONSerialization::JSONObjectWithData(call.paras["items"]);
      if (items.ok()) {
        if (base::ArrayRef list = items->asArray()) {
          for (const base::Value& item : *list) {
            // Elements of the array that are not dictionaries are skipped.
            if (base::DictionaryRef d = item.asDictionary()) logItems_.push_back(d);
          }
        }
      }
    }
    return json(R"({"result":0,"msg":"logged"})");
  }
  if (auto reply = replies_.find(call.path); reply != replies_.end()) return json(reply->second);
  return json(R"({"result":0,"msg":"ok"})");
}

}  // namespace portico::testing
