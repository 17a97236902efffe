// The cost of keeping one usage event while the server is away, with 1,000 events waiting and
// with a full archive (the cap, where each new event pushes the oldest out), next to SQLite
// keeping the same event as a row:
//   store_event/portico/<queued>  the agent takes the event (UsageAgent::postEvent, batch
//                                  policy) and its store queue writes the archive to the user
//                                  defaults and synchronises them (file and folder flushed)
//                                  before the next event: every event durable on its own, the
//                                  most it costs
//   post_event/portico/<queued>   what the caller pays for one event: the agent keeps it in
//                                  memory and the writes run behind, one for all the events that
//                                  came meanwhile (all written when the case ends)
//   store_event/sqlite/<queued>   one row inserted (and the oldest deleted past the cap) in a
//                                  WAL database with synchronous=FULL, one transaction per event
// items_per_second counts events.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analytics/UsageAgent.h"
#include "bench/BenchCommandLine.h"
#include "bench/TemporaryFolder.h"
#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"

namespace portico {
namespace {

size_t queuedFor(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

std::shared_ptr<analytics::Event> event(size_t i) {
  auto e = std::make_shared<analytics::Event>();
  e->event_id = "event_" + std::to_string(i % 17);
  e->time = "2026-03-10 12:00:00";
  e->activity = "%2Fwww%2Fpage" + std::to_string(i % 9) + ".html";
  e->label = "";
  e->acc = 1;
  e->version = "2.5";
  e->json = "";
  return e;
}

// An agent, not started (it never reaches a server), whose user defaults in a new home hold
// `queued` events as an earlier run left them.
struct AgentHome {
  explicit AgentHome(size_t queued) : folder("usage_queue_bench") {
    std::filesystem::create_directories(folder.path() / "home/Library/Preferences");
    std::filesystem::create_directories(folder.path() / "bundle");
    analytics::UsageServices services;
    services.sandbox = std::make_shared<platform::Sandbox>(folder.path() / "home");
    services.userDefaults = platform::UserDefaults::create(*services.sandbox, "com.portico.bench");
    services.bundle = std::make_shared<platform::Bundle>(
        folder.path() / "bundle",
        base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.portico.bench")},
                                {"CFBundleShortVersionString", base::Value("2.5")}}));
    services.notificationCenter = std::make_shared<platform::NotificationCenter>();
    services.deviceProfile = std::make_shared<platform::DeviceProfile>("com.portico.bench");
    services.clock = platform::Clock::system();
    std::vector<platform::ArchiveObject> events;
    for (size_t i = 0; i < queued; ++i) events.emplace_back(platform::CodableRef(event(i)));
    base::Result<base::Bytes> data = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject::array(std::move(events), base::Mutability::Mutable),
        analytics::usageCodingRegistry());
    if (!data.ok()) std::abort();
    services.userDefaults->setObject("eventArray", base::Value(std::move(*data)));
    if (!services.userDefaults->synchronize().ok()) std::abort();
    agent = std::make_unique<analytics::UsageAgent>(services);
    // The archive is read once, before the first event, as the start does.
    (void)agent->getArchiveEvent();
  }

  bench::TemporaryFolder folder;
  std::unique_ptr<analytics::UsageAgent> agent;
};

void storeEventPortico(benchmark::State& state) {
  AgentHome home(queuedFor(state));
  size_t i = 0;
  for (auto _ : state) {
    home.agent->postEvent("event_" + std::to_string(i++ % 17));
    home.agent->waitUntilIdle();
  }
  state.SetItemsProcessed(state.iterations());
}

void postEventPortico(benchmark::State& state) {
  AgentHome home(queuedFor(state));
  size_t i = 0;
  for (auto _ : state) home.agent->postEvent("event_" + std::to_string(i++ % 17));
  home.agent->waitUntilIdle();
  state.SetItemsProcessed(state.iterations());
}

void storeEventSqlite(benchmark::State& state) {
  const size_t queued = queuedFor(state);
  const size_t cap = analytics::usageArchiveCap("eventArray").records;
  bench::TemporaryFolder folder("usage_queue_bench_sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.path() / "events.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("the database cannot be opened");
    return;
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE events (seq INTEGER PRIMARY KEY, event_id TEXT, time TEXT,"
               " activity TEXT, label TEXT, acc INTEGER, version TEXT, json TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (NULL, ?, ?, ?, ?, ?, ?, ?)", -1, &insert,
                     nullptr);
  sqlite3_stmt* trim = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM events WHERE seq <= (SELECT MAX(seq) FROM events) - ?", -1,
                     &trim, nullptr);
  auto add = [&](const analytics::Event& e) {
    sqlite3_bind_text(insert, 1, e.event_id->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, e.time->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, e.activity->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, e.label->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, e.acc);
    sqlite3_bind_text(insert, 6, e.version->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, e.json->c_str(), -1, SQLITE_TRANSIENT);
    bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return ok;
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (size_t i = 0; i < queued; ++i) (void)add(*event(i));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    // One durable transaction per event, as the agent's archive is written per event above.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    bool ok = add(*event(i++));
    sqlite3_bind_int64(trim, 1, static_cast<sqlite3_int64>(cap));
    ok = ok && sqlite3_step(trim) == SQLITE_DONE;
    sqlite3_reset(trim);
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(trim);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// 1,000 events waiting, and the cap.
void queues(benchmark::internal::Benchmark* b) {
  b->ArgName("queued")
      ->Arg(1000)
      ->Arg(static_cast<int64_t>(analytics::usageArchiveCap("eventArray").records))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace portico

BENCHMARK(portico::storeEventPortico)->Name("store_event/portico")->Apply(portico::queues);
BENCHMARK(portico::storeEventSqlite)->Name("store_event/sqlite")->Apply(portico::queues);
BENCHMARK(portico::postEventPortico)->Name("post_event/portico")->Apply(portico::queues);
