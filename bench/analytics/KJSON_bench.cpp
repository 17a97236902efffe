// Speed of the analytics agent's JSON reader and writer next to RapidJSON (DOM) on what the agent
// really reads and writes:
//   replies  the server's small reply objects ({"flag":1,"msg":"ok"} and update replies), one
//            document each
//   batch    one batch-upload body: 200 events, 50 page visits and 20 device snapshots
// Benchmarks are named decode/<lib>/<corpus> and encode/<lib>/batch; items_per_second counts
// documents, bytes_per_second JSON text.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "analytics/KJSONDeserializer.h"
#include "analytics/KJSONSerializer.h"
#include "base/Value.h"
#include "bench/BenchCommandLine.h"

namespace {

using portico::base::Array;
using portico::base::Dictionary;
using portico::base::DictionaryRef;
using portico::base::Value;

// Times two JSON libraries on the same texts, in pairs of cases that differ only in the library
// called. The reply texts are put together by hand, while the batch is built as a tree of values
// that KJSONSerializer turns into text; both decoders parse that text, and RapidJSON's encoder
// starts from a DOM parsed from it. Both texts are built on first use and then shared by the cases
// as constants. Each case loops over its work, then reports its documents and bytes through
// count(), so the rates of a pair rest on equal amounts.
std::vector<std::string> replies() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    // True for 0, 10, 20 and so on to 990: 100 long update replies among 900 short ones.
    if (i % 10 == 0) {
      out.push_back("{\"flag\":1,\"msg\":\"ok\",\"description\":\"Version " + std::to_string(i) +
                    " brings fixes\",\"version\":\"3." + std::to_string(i) +
                    "\",\"fileurl\":\"https://updates.example/app\",\"forceupdate\":\"0\","
                    "\"time\":\"2026-03-10 12:00:00\"}");
    } else {
      // The flag cycles through -1, 0 and 1: i = 1 gives 0, i = 2 gives 1, i = 3 gives -1, so
      // negative numbers are parsed too.
      out.push_back("{\"flag\":" + std::to_string(i % 3 - 1) + ",\"msg\":\"message " +
                    std::to_string(i) + "\"}");
    }
  }
  return out;
}

// Builds a new tree on each call. The events' acc, 0 to 199, are its only numbers; even duration
// is a string, so the batch weighs mostly string handling.
DictionaryRef batch() {
  auto events = Array::make();
  for (int i = 0; i < 200; ++i) {
    // The two moduli make names repeat out of step: event 20 is event_3 on page2.html.
    events->append(Value(
        Dictionary::make({{"event_identifier", Value("event_" + std::to_string(i % 17))},
                          {"time", Value("2026-03-10 12:00:00")},
                          {"activity", Value("%2Fwww%2Fpage" + std::to_string(i % 9) + ".html")},
                          {"label", Value("")},
                          {"acc", Value(i)},
                          {"appkey", Value("5f44a522ecf38304e1a9c134a71f4e92")},
                          {"version", Value("2.5")}})));
  }
  auto visits = Array::make();
  for (int i = 0; i < 50; ++i) {
    visits->append(
        Value(Dictionary::make({{"session_id", Value("0123456789ABCDEF0123456789ABCDEF")},
                                {"start_millis", Value("2026-03-10 12:00:00")},
                                {"end_millis", Value("2026-03-10 12:01:00")},
                                {"duration", Value("60000.000000")},
                                {"activities", Value("%2Fwww%2Findex.html")},
                                {"appkey", Value("5f44a522ecf38304e1a9c134a71f4e92")},
                                {"version", Value("2.5")}})));
  }
  auto clients = Array::make();
  for (int i = 0; i < 20; ++i) {
    clients->append(
        Value(Dictionary::make({{"platform", Value("iOS")},
                                {"os_version", Value("8.4")},
                                {"language", Value("en")},
                                {"resolution", Value("750x1334")},
                                {"deviceid", Value("0123456789abcdef0123456789abcdef01234567")},
                                {"userid", Value("")},
                                {"mccmnc", Value("")},
                                {"version", Value("2.5")},
                                {"network", Value("WIFI")},
                                {"devicename", Value("iPhone7,2")},
                                {"modulename", Value("iPhone")},
                                {"time", Value("2026-03-10 12:00:00")},
                                {"appkey", Value("5f44a522ecf38304e1a9c134a71f4e92")},
                                {"isjailbroken", Value("0")}})));
  }
  return Dictionary::make({{"appkey", Value("5f44a522ecf38304e1a9c134a71f4e92")},
                           {"eventInfo", Value(events)},
                           {"activityInfo", Value(visits)},
                           {"clientData", Value(clients)}});
}

const std::vector<std::string>& replyCorpus() {
  static const std::vector<std::string> corpus = replies();
  return corpus;
}

// Dereferences the serializer's result unchecked, so batch() must stay something it can serialize.
const std::string& batchText() {
  static const std::string text =
      *portico::analytics::KJSONSerializer().serializeDictionary(*batch(), nullptr);
  return text;
}

// Takes the amounts of one iteration and must be called after the timed loop, when iterations()
// holds the full count: 10 passes over the 1000 replies make 10,000 items.
void count(benchmark::State& state, int64_t documents, int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * documents);
  state.SetBytesProcessed(state.iterations() * bytes);
}

int64_t replyBytes() {
  int64_t total = 0;
  for (const auto& text : replyCorpus()) total += static_cast<int64_t>(text.size());
  return total;
}

void decodeKJSONReplies(benchmark::State& state) {
  for (auto _ : state) {
    // One iteration is the whole corpus, not one reply, hence the corpus size passed to count()
    // below.
    for (const auto& text : replyCorpus()) {
      auto value = portico::analytics::dictionaryWithJSONString(text, nullptr);
      benchmark::DoNotOptimize(value);
    }
  }
  count(state, static_cast<int64_t>(replyCorpus().size()), replyBytes());
}

void decodeRapidJSONReplies(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : replyCorpus()) {
      // A new document for each reply puts the setup and release of its allocator inside the
      // timing, as the KJSON case also creates and drops its value each time.
      rapidjson::Document document;
      // This overload parses a copy, not in place, so the shared text stays intact for the next
      // pass.
      document.Parse(text.data(), text.size());
      benchmark::DoNotOptimize(document);
    }
  }
  count(state, static_cast<int64_t>(replyCorpus().size()), replyBytes());
}

void decodeKJSONBatch(benchmark::State& state) {
  for (auto _ : state) {
    auto value = portico::analytics::dictionaryWithJSONString(batchText(), nullptr);
    benchmark::DoNotOptimize(value);
  }
  count(state, 1, static_cast<int64_t>(batchText().size()));
}

void decodeRapidJSONBatch(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(batchText().data(), batchText().size());
    benchmark::DoNotOptimize(document);
  }
  count(state, 1, static_cast<int64_t>(batchText().size()));
}

void encodeKJSONBatch(benchmark::State& state) {
  // Built before the loop, so only the serializing and the release of its text are timed.
  DictionaryRef body = batch();
  for (auto _ : state) {
    auto text = portico::analytics::KJSONSerializer().serializeDictionary(*body, nullptr);
    benchmark::DoNotOptimize(text);
  }
  count(state, 1, static_cast<int64_t>(batchText().size()));
}

void encodeRapidJSONBatch(benchmark::State& state) {
  rapidjson::Document document;
  // Parsing stays outside the loop; the timed part only walks the finished DOM.
  document.Parse(batchText().data(), batchText().size());
  for (auto _ : state) {
    // A fresh buffer each pass includes its growth in the figure; reusing one would keep its
    // capacity and favour RapidJSON.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  // Counts the length of KJSON's text rather than of this buffer, so both encoders are credited
  // with the same bytes even if their output differs in length.
  count(state, 1, static_cast<int64_t>(batchText().size()));
}

}  // namespace

// Registration runs before main(), and these names, not the functions', are what
// --benchmark_filter matches.
BENCHMARK(decodeKJSONReplies)->Name("decode/kjson/replies");
BENCHMARK(decodeRapidJSONReplies)->Name("decode/rapidjson/replies");
BENCHMARK(decodeKJSONBatch)->Name("decode/kjson/batch");
BENCHMARK(decodeRapidJSONBatch)->Name("decode/rapidjson/batch");
BENCHMARK(encodeKJSONBatch)->Name("encode/kjson/batch");
BENCHMARK(encodeRapidJSONBatch)->Name("encode/rapidjson/batch");

// Passes no default flags, so repetitions and warm-up stay at Google Benchmark's own settings
// unless the command line or environment sets them.
int main(int argc, char** argv) { return portico::bench::benchMain(argc, argv); }
