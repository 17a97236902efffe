// Search over 10,000 people (name, two phones, an e-mail), with a filter that matches about 1%
// of them, multiple on, fields name and phoneNumbers: the contacts plug-in's search path (its
// saved people, kept across searches as the plug-in keeps them; match every saved person, map the
// matches) next to a SQLite LIKE scan of the same names and numbers in the same database. The
// saved people are read again only when the file changed; BM_PluginSearchAfterAChange measures a
// search that has to read them again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/Value.h"
#include "bench/BenchCommandLine.h"
#include "bench/TemporaryFolder.h"
#include "platform/contacts/AddressBook.h"
#include "platform/contacts/SavedPeopleCache.h"
#include "plugins/device/PTContact.h"
#include "plugins/device/PTContacts.h"

namespace {

namespace ab = portico::platform::contacts;
using portico::plugins::PTContact;
using portico::plugins::PTContacts;

constexpr int kPeople = 10000;

const std::filesystem::path& databasePath() {
  // A folder of this run's own: two runs side by side (two test runs in one build folder) must
  // not remove or change each other's database.
  static const portico::bench::TemporaryFolder folder("portico_contacts_bench");
  static const std::filesystem::path path = [] {
    auto file = folder.path() / "AddressBook.sqlitedb";
    auto book = ab::AddressBook::open(file);
    if (!book.ok()) std::abort();
    for (int i = 0; i < kPeople; ++i) {
      auto person = ab::Person::create();
      // Every hundredth person is a "Zoë".
      person->setValue(ab::kABPersonFirstNameProperty,
                       i % 100 == 0 ? std::string("Zoë") : "Person" + std::to_string(i));
      person->setValue(ab::kABPersonLastNameProperty, "Family" + std::to_string(i));
      ab::MultiValue phones(ab::kABMultiStringPropertyType);
      phones.addValueAndLabel("+1 555 " + std::to_string(100000 + i),
                              ab::kABPersonPhoneMobileLabel);
      phones.addValueAndLabel("+1 666 " + std::to_string(100000 + i), ab::kABWorkLabel);
      person->setValue(ab::kABPersonPhoneProperty, phones);
      ab::MultiValue emails(ab::kABMultiStringPropertyType);
      emails.addValueAndLabel("p" + std::to_string(i) + "@example.com", ab::kABHomeLabel);
      person->setValue(ab::kABPersonEmailProperty, emails);
      (*book)->addRecord(person);
    }
    if (!(*book)->save().ok()) std::abort();
    return file;
  }();
  return path;
}

void BM_PluginSearch(benchmark::State& state) {
  const auto& path = databasePath();
  auto fields = portico::base::makeArray({"name", "phoneNumbers"});
  portico::base::Value filter("zoe");
  ab::SavedPeopleCache cache(path);
  size_t matches = 0;
  for (auto _ : state) {
    auto returnFields = PTContact::calcReturnFields(fields);
    auto results = PTContacts::findContacts(cache, filter, true, returnFields, {});
    if (!results.ok()) std::abort();
    matches = (*results)->count();
    benchmark::DoNotOptimize(results);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations() * kPeople);
}
BENCHMARK(BM_PluginSearch)->Unit(benchmark::kMillisecond);

// The same search after another connection changed the file (one person's last name, with a
// space added or taken off in turn), so that every search reads all people again.
void BM_PluginSearchAfterAChange(benchmark::State& state) {
  const auto& path = databasePath();
  auto fields = portico::base::makeArray({"name", "phoneNumbers"});
  portico::base::Value filter("zoe");
  sqlite3* writer = nullptr;
  if (sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::abort();
  }
  ab::SavedPeopleCache cache(path);
  size_t matches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (sqlite3_exec(writer,
                     "UPDATE single_value SET value = CASE WHEN value LIKE '% ' THEN "
                     "rtrim(value) ELSE value || ' ' END WHERE person = 1 AND property = 1",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    state.ResumeTiming();
    auto returnFields = PTContact::calcReturnFields(fields);
    auto results = PTContacts::findContacts(cache, filter, true, returnFields, {});
    if (!results.ok()) std::abort();
    matches = (*results)->count();
    benchmark::DoNotOptimize(results);
  }
  sqlite3_close(writer);
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations() * kPeople);
}
BENCHMARK(BM_PluginSearchAfterAChange)->Unit(benchmark::kMillisecond);

void BM_SqliteLikeScan(benchmark::State& state) {
  const auto& path = databasePath();
  size_t matches = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT p.id FROM person p WHERE EXISTS (SELECT 1 FROM single_value s WHERE "
        "s.person = p.id AND s.value LIKE ?1) OR EXISTS (SELECT 1 FROM multi_value m "
        "WHERE m.person = p.id AND m.value LIKE ?1) ORDER BY p.id",
        -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "%zo%", -1, SQLITE_STATIC);
    matches = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++matches;
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations() * kPeople);
}
BENCHMARK(BM_SqliteLikeScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return portico::bench::benchMain(argc, argv); }
