// Decoding and encoding speed of the container's JSON codec next to RapidJSON (DOM), nlohmann/json
// and simdjson (DOM, decoding only) on four generated corpora of about 1 MB each:
//   commands      bridge queues of 1-50 command texts, and each command text (the bridge decodes
//                 both), as many small documents
//   twitter_like  one document of status objects with repeated keys and non-ASCII text
//   numbers       one document of arrays of floating-point numbers
//   strings       one document of escape-heavy strings
//   escaped_quotes one document holding one 8 MB string of escaped quotes (a large page argument
//                 that travels as JSON inside JSON)
// Benchmarks are named decode/<lib>/<corpus> and encode/<lib>/<corpus>; throughput is in bytes of
// JSON text per second. Decoding also reports peak_bytes: the most heap memory the
// library held at once while decoding, above what the program held before the benchmark started;
// memory a library keeps for reuse between documents counts.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Value.h"
#include "bench/BenchCommandLine.h"
#include "container/json/JSON.h"

namespace json = portico::container::json;
using portico::base::Value;

// ---- Memory accounting: every allocation of the program passes through these ----------------
// The C allocator's entry points are replaced by counting ones that call glibc's own, so the
// libraries' allocations are counted whatever allocator interface they use.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakLiveBytes{0};
// Counting is on only while a peak is measured (outside the timed loops), so that it costs the
// measured libraries nothing.
std::atomic<bool> counting{false};

void* counted(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return p;
  auto n = static_cast<int64_t>(malloc_usable_size(p));
  int64_t live = liveBytes.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = peakLiveBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakLiveBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncount(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}

// The most memory held at once while `work` runs on a thread of its own (so that nothing a
// library keeps per thread from earlier work serves it), including what the thread keeps until
// it ends.
template <typename Work>
double peakBytesOf(const Work& work) {
  liveBytes.store(0);
  peakLiveBytes.store(0);
  counting.store(true);
  std::thread(work).join();
  counting.store(false);
  return static_cast<double>(peakLiveBytes.load());
}
}  // namespace

extern "C" {
void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

constexpr size_t kCorpusBytes = 1 << 20;

// ---- Corpus generation (plain text building, independent of every library measured) ----------

std::string jsonQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string word(std::mt19937& random) {
  static const char* const kWords[] = {"device",   "contacts", "camera",  "file",    "success",
                                       "callback", "position", "battery", "network", "storage",
                                       "portico",  "message",  "options", "quality", "timeout"};
  return kWords[random() % 15];
}

std::string command(std::mt19937& random, int n) {
  static const char* const kServices[] = {"Device",         "Contacts",     "Camera",
                                          "File",           "Geolocation",  "Notification",
                                          "Network Status", "Accelerometer"};
  std::string args = "[" + jsonQuoted(word(random) + std::to_string(random() % 1000));
  int extra = static_cast<int>(random() % 4);
  for (int i = 0; i < extra; ++i) args += "," + std::to_string(random() % 100000);
  if (random() % 2) {
    args += ",{\"quality\":" + std::to_string(random() % 100) +
            ",\"destinationType\":1,\"encodingType\":0,\"allowEdit\":false,\"filter\":" +
            jsonQuoted(
                "J\xc3\xa9r\xc3\xb4"
                "me " +
                word(random)) +
            ",\"multiple\":true}";
  }
  args += "]";
  return "{\"service\":" + jsonQuoted(kServices[random() % 8]) +
         ",\"action\":" + jsonQuoted(word(random)) +
         ",\"callbackId\":" + jsonQuoted("Cb" + std::to_string(n)) + ",\"args\":" + args + "}";
}

// Queue documents, each followed by the command documents it holds.
std::vector<std::string> commandsCorpus() {
  std::mt19937 random(1);
  std::vector<std::string> documents;
  size_t total = 0;
  int n = 0;
  while (total < kCorpusBytes) {
    int count = 1 + static_cast<int>(random() % 50);
    std::vector<std::string> commands;
    std::string queue = "[";
    for (int i = 0; i < count; ++i) {
      commands.push_back(command(random, n++));
      queue += (i ? "," : "") + jsonQuoted(commands.back());
    }
    queue += "]";
    total += queue.size();
    documents.push_back(std::move(queue));
    for (std::string& c : commands) {
      total += c.size();
      documents.push_back(std::move(c));
    }
  }
  return documents;
}

std::vector<std::string> twitterLikeCorpus() {
  std::mt19937 random(2);
  static const char* const kText[] = {
      "\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe8\x89\xaf\xe3\x81\x84\xe5\xa4\xa9\xe6\xb0\x97",
      "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
      "e",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
      "just setting up my portico \xf0\x9f\x98\x80",
      "RT @someone: see https://example.com/x?y=1",
      "\xea\xb0\x90\xec\x82\xac\xed\x95\xa9\xeb\x8b\x88\xeb\x8b\xa4"};
  std::string doc = "{\"statuses\":[";
  for (int i = 0; doc.size() < kCorpusBytes; ++i) {
    if (i) doc += ",";
    std::string text = kText[random() % 6];
    text += " ";
    text += kText[random() % 6];
    doc += "{\"created_at\":\"Sun Aug 31 00:29:15 +0000 2014\",\"id\":" +
           std::to_string(505874924095815681ULL + random()) +
           ",\"id_str\":" + jsonQuoted(std::to_string(505874924095815681ULL + i)) +
           ",\"text\":" + jsonQuoted(text) +
           ",\"source\":" + jsonQuoted("<a href=\"http://example.com/\" rel=\"nofollow\">web</a>") +
           ",\"truncated\":false,\"in_reply_to_status_id\":null,\"user\":{\"id\":" +
           std::to_string(random()) + ",\"name\":" + jsonQuoted(kText[random() % 6]) +
           ",\"screen_name\":" + jsonQuoted(word(random) + std::to_string(i)) +
           ",\"location\":\"\",\"description\":" + jsonQuoted(kText[random() % 6]) +
           ",\"followers_count\":" + std::to_string(random() % 100000) +
           ",\"friends_count\":" + std::to_string(random() % 1000) +
           ",\"verified\":false,\"lang\":\"ja\",\"profile_background_color\":\"C0DEED\"},"
           "\"geo\":null,\"retweet_count\":" +
           std::to_string(random() % 100) +
           ",\"favorite_count\":" + std::to_string(random() % 100) +
           ",\"entities\":{\"hashtags\":[],\"symbols\":[],\"urls\":[],\"user_mentions\":[]},"
           "\"favorited\":false,\"retweeted\":false,\"lang\":\"ja\"}";
  }
  doc += "]}";
  return {doc};
}

std::vector<std::string> numbersCorpus() {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
  std::string doc = "[";
  for (int i = 0; doc.size() < kCorpusBytes; ++i) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s[%.17g,%.17g,%.6g]", i ? "," : "", coordinate(random),
                  coordinate(random), coordinate(random) * 1e-3);
    doc += buffer;
  }
  doc += "]";
  return {doc};
}

std::vector<std::string> stringsCorpus() {
  std::mt19937 random(4);
  static const char* const kPieces[] = {"\\n",     "\\\"",    "\\\\",           "\\/",     "\\t",
                                        "\\u00e9", "\\u4eca", "\\ud83d\\ude00", "\\u0001", "abc",
                                        "line",    " ",       "\xc3\xa9",       "\\r",     "\\b"};
  std::string doc = "[";
  for (int i = 0; doc.size() < kCorpusBytes; ++i) {
    doc += i ? ",\"" : "\"";
    int pieces = 4 + static_cast<int>(random() % 40);
    for (int p = 0; p < pieces; ++p) doc += kPieces[random() % 15];
    doc += "\"";
  }
  doc += "]";
  return {doc};
}

std::vector<std::string> escapedQuotesCorpus() {
  std::string doc = "[\"";
  while (doc.size() < 8 * kCorpusBytes) doc += "\\\"";
  doc += "\"]";
  return {doc};
}

struct Corpus {
  const char* name;
  std::vector<std::string> documents;
  size_t bytes = 0;
};

std::vector<Corpus>& corpora() {
  static std::vector<Corpus> all = [] {
    std::vector<Corpus> c = {{"commands", commandsCorpus()},
                             {"twitter_like", twitterLikeCorpus()},
                             {"numbers", numbersCorpus()},
                             {"strings", stringsCorpus()},
                             {"escaped_quotes", escapedQuotesCorpus()}};
    for (Corpus& corpus : c) {
      for (const std::string& d : corpus.documents) corpus.bytes += d.size();
    }
    return c;
  }();
  return all;
}

// ---- Decoding ------------------------------------------------------------------------------

// Runs `decodeAll` (decoding every document of the corpus once) in the timed loop, then once more
// to measure its peak memory.
template <typename DecodeAll>
void runDecode(benchmark::State& state, const Corpus* corpus, const DecodeAll& decodeAll) {
  for (auto _ : state) {
    if (!decodeAll()) {
      state.SkipWithError("parse error");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
  state.counters["peak_bytes"] = peakBytesOf(decodeAll);
}

void decodePortico(benchmark::State& state, const Corpus* corpus) {
  runDecode(state, corpus, [corpus] {
    for (const std::string& d : corpus->documents) {
      portico::base::Result<Value> v = json::objectFromJSONString(d);
      if (!v.ok()) return false;
      benchmark::DoNotOptimize(v);
    }
    return true;
  });
}

void decodeRapidJSON(benchmark::State& state, const Corpus* corpus) {
  runDecode(state, corpus, [corpus] {
    for (const std::string& d : corpus->documents) {
      rapidjson::Document document;
      document.Parse(d.data(), d.size());
      if (document.HasParseError()) return false;
      benchmark::DoNotOptimize(document);
    }
    return true;
  });
}

void decodeNlohmann(benchmark::State& state, const Corpus* corpus) {
  runDecode(state, corpus, [corpus] {
    for (const std::string& d : corpus->documents) {
      nlohmann::json document = nlohmann::json::parse(d);
      benchmark::DoNotOptimize(document);
    }
    return true;
  });
}

void decodeSimdjson(benchmark::State& state, const Corpus* corpus) {
  std::vector<simdjson::padded_string> padded;
  for (const std::string& d : corpus->documents) padded.emplace_back(d);
  // One parser for the whole run, as simdjson is meant to be used; its buffers count in the peak
  // only when they are made (the measuring run makes its own).
  auto parser = std::make_shared<simdjson::dom::parser>();
  auto decodeAll = [&padded](simdjson::dom::parser& p) {
    for (const simdjson::padded_string& d : padded) {
      simdjson::dom::element document;
      if (p.parse(d).get(document)) return false;
      benchmark::DoNotOptimize(document);
    }
    return true;
  };
  runDecode(state, corpus, [&] {
    if (counting.load()) {
      simdjson::dom::parser fresh;
      return decodeAll(fresh);
    }
    return decodeAll(*parser);
  });
}

// ---- Encoding ------------------------------------------------------------------------------

void encodePortico(benchmark::State& state, const Corpus* corpus) {
  std::vector<Value> values;
  for (const std::string& d : corpus->documents) values.push_back(*json::objectFromJSONString(d));
  for (auto _ : state) {
    for (const Value& v : values) {
      portico::base::Result<std::string> text = json::JSONString(v);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
}

void encodeRapidJSON(benchmark::State& state, const Corpus* corpus) {
  std::vector<rapidjson::Document> documents(corpus->documents.size());
  for (size_t i = 0; i < documents.size(); ++i) documents[i].Parse(corpus->documents[i].c_str());
  for (auto _ : state) {
    for (const rapidjson::Document& document : documents) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      document.Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
}

void encodeNlohmann(benchmark::State& state, const Corpus* corpus) {
  std::vector<nlohmann::json> documents;
  for (const std::string& d : corpus->documents) documents.push_back(nlohmann::json::parse(d));
  for (auto _ : state) {
    for (const nlohmann::json& document : documents) {
      std::string text = document.dump();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus->bytes));
}

void registerAll() {
  for (Corpus& corpus : corpora()) {
    std::string name = corpus.name;
    benchmark::RegisterBenchmark(("decode/portico/" + name).c_str(), decodePortico, &corpus);
    benchmark::RegisterBenchmark(("decode/rapidjson/" + name).c_str(), decodeRapidJSON, &corpus);
    benchmark::RegisterBenchmark(("decode/nlohmann/" + name).c_str(), decodeNlohmann, &corpus);
    benchmark::RegisterBenchmark(("decode/simdjson/" + name).c_str(), decodeSimdjson, &corpus);
  }
  for (Corpus& corpus : corpora()) {
    std::string name = corpus.name;
    benchmark::RegisterBenchmark(("encode/portico/" + name).c_str(), encodePortico, &corpus);
    benchmark::RegisterBenchmark(("encode/rapidjson/" + name).c_str(), encodeRapidJSON, &corpus);
    benchmark::RegisterBenchmark(("encode/nlohmann/" + name).c_str(), encodeNlohmann, &corpus);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  return portico::bench::benchMain(argc, argv);
}
