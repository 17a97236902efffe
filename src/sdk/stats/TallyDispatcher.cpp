/*
 * Posts event texts as one enciphered request and passes the answer on to the online
 * configuration. sendEvent writes an event and joins send, which queues sendNow on the dispatcher
 * queue; there nsRequest encodes, posts and deciphers, and handleReply takes whatever body came
 * back. Failures surface as false through the callback and a debug line. Queued work captures
 * `this`, so the dispatcher must stay alive until the queue has run it.
 */
#include "sdk/stats/TallyDispatcher.h"

#include <cstdio>

#include "base/Text.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/Clock.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyHelper.h"
#include "sdk/stats/TallyQueues.h"

namespace portico::sdk::stats {

TallyDispatcher::TallyDispatcher(const TallyConfig& config, TallyQueues& queues,
                                 platform::net::URLLoader& loader, const TallyEventSources& events,
                                 TallyDataConfigHolder& holder)
    : config_(config), queues_(queues), loader_(loader), events_(events), holder_(holder) {}

// Texts go in verbatim, so each must already be valid JSON; an empty list gives "[]".
std::string TallyDispatcher::joinTexts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  return out + "]";
}

std::optional<TallyReportBody> TallyDispatcher::encodeBody(const base::Bytes& json,
                                                           std::string_view key) {
  TallyReportBody report;
  // 255 bytes go out as they are, 256 are compressed. The receiver tells the two forms apart by
  // the encoding name alone.
  if (json.size() < 256) {
    report.body = json;
    report.encoding = "rc4";
  } else {
    base::Bytes compressed;
    if (TallyHelper::GZip(json, &compressed) != 0) return std::nullopt;
    // The prefix is the length before compression: 300 bytes (0x12C) give 0, 0, 1, 44.
    uint32_t n = static_cast<uint32_t>(json.size());
    report.body = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    report.body.insert(report.body.end(), compressed.begin(), compressed.end());
    report.encoding = "rc4,gzip";
  }
  // Enciphers in place and last, so the length prefix is covered as well as the gzip data.
  TallyHelper::ChiperRC4(report.body, key);
  return report;
}

void TallyDispatcher::sendEvent(std::shared_ptr<TallyEvent> event,
                                std::function<void(bool)> callback) {
  if (!event) return;
  const TallyConfig& config = config_;
  // Written on the caller's thread before anything is queued. This advances the event index even
  // if the event is then dropped below.
  std::string text = event->toJsonString(events_);
  size_t length = base::text::utf16Length(text);
  // The limit counts UTF-16 units, not bytes, and a text of exactly the limit still passes. Type 3
  // is exempt at any size.
  if (length > config.maxReportEventLength() && event->getType() != 3) {
    tallyDebug(config, "[ERROR]Too large event content length to report:%zu", length);
    // True here means the caller is done with the event: it would be just as large on the next
    // attempt.
    if (callback) callback(true);
    return;
  }
  if (text.empty()) {
    // Sent in a batch, an empty text would make the whole array unreadable.
    tallyDebug(config, "[ERROR]Drop event that cannot be written as JSON.");
    if (callback) callback(true);
    return;
  }
  send({std::move(text)}, std::move(callback));
}

void TallyDispatcher::send(std::vector<std::string> texts, std::function<void(bool)> callback) {
  if (texts.empty()) return;
  // The closure owns the texts and the callback, so the caller may return before the request
  // starts.
  queues_.submit(TallyQueue::kDispatcher,
                 [this, texts = std::move(texts), callback = std::move(callback)] {
                   sendNow(texts, callback);
                 });
}

void TallyDispatcher::sendNow(const std::vector<std::string>& texts,
                              const std::function<void(bool)>& callback) {
  const TallyConfig& config = config_;
  std::string text = joinTexts(texts);
  std::optional<base::Bytes> reply;
  if (!nsRequest(base::Bytes(text.begin(), text.end()), &reply)) {
    if (callback) callback(false);
    return;
  }
  tallyDebug(config, "Send stat request success");
  // Called before the reply is looked at, so a body that cannot be decoded never turns a delivered
  // report into a failed one.
  if (callback) callback(true);
  if (reply) handleReply(*reply);
}

void TallyDispatcher::handleReply(const base::Bytes& body) {
  const TallyConfig& config = config_;
  platform::JSONReadingOptions options;
  options.mutableContainers = true;
  auto decoded = platform::JSONSerialization::JSONObjectWithData(body, options);
  if (!decoded.ok()) {
    tallyDebug(config, "Decode JSON error :%s", decoded.error().localizedDescription().c_str());
    return;
  }
  // Null for an array or a bare value, which is then dropped.
  if (base::DictionaryRef dict = decoded->asDictionary()) {
    tallyDebug(config, "online cfg is %s", decoded->debugDescription().c_str());
    holder_.updateOnlineConfig(*dict);
  }
}

bool TallyDispatcher::nsRequest(const base::Bytes& json, std::optional<base::Bytes>* reply) {
  const TallyConfig& config = config_;
  tallyDebug(config, "Send stat events to access server.");
  // A report URL set in the configuration wins over the one from the registrations.
  std::string address = config.statReportURL().value_or(config.registrations().reportURL);
  auto url = platform::net::URL::parse(address);
  if (!url) {
    tallyDebug(config, "Failed to send request for reason:%s", "bad report URL");
    return false;
  }
  platform::net::URLRequest request(*url);
  request.setHTTPMethod("POST");
  request.setTimeoutInterval(kTimeoutSeconds);
  request.setHTTPShouldHandleCookies(false);
  // A bad URL or failed compression returns before any network traffic. On every false return
  // `*reply` is left untouched.
  auto payload = encodeBody(json, config.reportKey());
  if (!payload) {
    tallyDebug(config, "Failed to gzip data.");
    return false;
  }
  platform::net::HTTPHeaderFields headers{{"Connection", "keep-alive"},
                                          {"Content-Type", "json"},
                                          {"Content-Encoding", payload->encoding}};
  request.setAllHTTPHeaderFields(std::move(headers));
  request.setHTTPBody(std::move(payload->body));

  // Blocks the calling thread until the request ends. Sharing canceller_ is what lets close()
  // reach a request that is already waiting here.
  auto result = loader_.sendSynchronousRequest(request, &canceller_);
  if (!result.ok()) {
    tallyDebug(config, "Failed to send request for reason:%s",
               result.error().localizedDescription().c_str());
    return false;
  }
  platform::net::URLLoadResult loaded = std::move(result).value();
  int status = loaded.response.statusCode();
  base::Bytes& body = loaded.data;
  // Other success codes, such as 204, count as failures too. Their body is logged as received,
  // without deciphering.
  if (status != 200) {
    tallyDebug(config, "Receive invalid response:%d", status);
    if (!body.empty()) {
      tallyDebug(config, "[ERROR]%s", std::string(body.begin(), body.end()).c_str());
    }
    return false;
  }
  if (body.empty()) {
    *reply = std::nullopt;
    return true;
  }
  auto encoding = loaded.response.valueForHTTPHeaderField("Content-Encoding");
  // Matches in any letter case and within a list such as "rc4,gzip". Without the header the body
  // is kept as received.
  if (encoding && base::text::toLower(*encoding).find("rc4") != std::string::npos) {
    // RC4 is symmetric, so the call that enciphers a report also deciphers a reply.
    TallyHelper::ChiperRC4(body, config.reportKey());
  }
  tallyDebug(config, "Report response content is %s with length:%zu",
             std::string(body.begin(), body.end()).c_str(), body.size());
  *reply = std::move(body);
  return true;
}

std::string TallyDispatcher::GetCurTime(const platform::Clock& clock) {
  auto now = clock.now();
  int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t seconds = millis / 1000;
  // Division rounds toward zero, so times before 1970 need one second less: -1 ms gives second -1
  // and, further down, millisecond 999.
  if (millis % 1000 < 0) --seconds;
  platform::LocalTime t = clock.localTime(seconds);
  // The clock gives the day of the year; turn it into month and day.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int month = 0;
  int day = t.yearDay;
  // yearDay counts from 0. Day 59 loses 31 for January and leaves 28: in a leap year that is below
  // 29 and stays February 29, otherwise February's 28 go too and it becomes March 1. The bound on
  // month keeps the index inside the table.
  while (month < 11 && day >= kDays[month] + (month == 1 && leap ? 1 : 0)) {
    day -= kDays[month] + (month == 1 && leap ? 1 : 0);
    ++month;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d:%03d", t.year, month + 1, day + 1,
                t.hour, t.minute, t.second, static_cast<int>(((millis % 1000) + 1000) % 1000));
  return text;
}

std::vector<std::string> TallyDispatcher::splitSpeedString(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` allows a last pass at the very end of the text. For "h1,80;" that pass starts at 6, finds
  // an empty part, drops it and moves start to 7, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    if (!part.empty()) {
      for (char& c : part) {
        if (c == ',') c = ':';
      }
      out.push_back("http://" + part);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace portico::sdk::stats
