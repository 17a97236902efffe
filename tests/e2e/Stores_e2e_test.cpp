// The `portico` program's stores under the worst a machine does to them: the process killed at
// any moment while a page writes to each store, a disk that fills up, a home that turns
// read-only, two starts on one home from different environments. Whatever the page was told was
// stored is there afterwards, and every store still opens.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/PropertyList.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The stores a page writes to, by the name the page's acknowledgement lines use.
const char* const kStores[] = {"defaults", "properties", "storage", "contacts", "startad"};

// A page that writes one key to every store, waits for the five answers, and goes on with the
// next key, for ever (or until every store has refused `failuresToEnd` writes, when it says
// "DONE"). Each "OK" it is given is logged by the application ("ACK <store> <key>") before the
// page goes on; each refusal is logged as "NAK <store> <key>". Keys are "<run>-<n>"; `padding`
// characters make each value bigger (to fill a disk). The user identifier, one value that each
// write replaces, grows by 32 characters a write: a new copy of the same size would fit in the
// room its old copy frees, so a full disk would never refuse it.
std::string writingPage(int run, size_t padding, int failuresToEnd) {
  return "var run = " + std::to_string(run) + ", padding = " + std::to_string(padding) +
         ", failuresToEnd = " + std::to_string(failuresToEnd) +
         R"JS(;
var n = 0, failures = {};
function say(line) { Portico.exec('com.portico.debugconsole', 'log', [line], {}); }
function big(key) { return padding ? key + ' ' + new Array(padding + 1).join('x') : key; }
function step() {
  var key = run + '-' + (n++), pending = 5, value = big(key);
  var refused = 0;
  for (var s in failures) { if (failures[s] >= failuresToEnd) refused++; }
  if (failuresToEnd && refused === 5) { say('DONE'); return; }
  function write(store, service, action, options) {
    Portico.exec(service, action, [], options, function () {
      say('ACK ' + store + ' ' + key);
      if (--pending === 0) setTimeout(step, 0);
    }, function () {
      failures[store] = (failures[store] || 0) + 1;
      say('NAK ' + store + ' ' + key);
      if (--pending === 0) setTimeout(step, 0);
    });
  }
  write('defaults', 'com.portico.usage', 'postUserIdentifier',
        {userIdentifier: key + ' ' + new Array(32 * n + 1).join('u')});
  write('properties', 'com.portico.properties', 'setProperty', {name: key, value: value});
  write('storage', 'com.portico.storage', 'executeSql',
        {fileName: 'crash', sql: "insert into t(k, v) values('" + key + "', '" + value + "')"});
  write('contacts', 'com.portico.contacts', 'save', {contact: {note: key, nickname: value}});
  write('startad', 'com.portico.startad', 'updateWelcomeRequestTbl',
        {querySql: '', isDoUpdate: '1',
         sql: "insert into welcomeRequestTbl(id, url) values('" + key + "', '" + value + "')"});
}
Portico.exec('com.portico.storage', 'executeSql', [],
             {fileName: 'crash', sql: 'create table if not exists t(k, v)'}, step, step);
)JS";
}

// What the page was told: the keys acknowledged (and refused) per store, from the log.
struct Answers {
  std::map<std::string, std::vector<std::string>> acked;
  std::map<std::string, int> refused;
  bool done = false;
};

Answers answersIn(const std::string& log) {
  Answers answers;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("] DONE") != std::string::npos) answers.done = true;
    for (const char* tag : {"] ACK ", "] NAK "}) {
      size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 6));
      std::string store, key;
      words >> store >> key;
      if (key.empty()) continue;  // a line cut by the kill
      if (tag[2] == 'A') {
        answers.acked[store].push_back(key);
      } else {
        ++answers.refused[store];
      }
    }
  }
  return answers;
}

// The run and the number of a key "<run>-<n>", in the order they were written.
std::pair<long, long> serialOf(const std::string& key) {
  size_t dash = key.find('-');
  if (dash == std::string::npos) return {-1, -1};
  return {std::strtol(key.c_str(), nullptr, 10), std::strtol(key.c_str() + dash + 1, nullptr, 10)};
}

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
    setChildEnv("PORTICO_SHARED", (dir_ / "shared").string());
    loop_ = platform::GlibRunLoop::createForMainThread();
  }

  // A bundle (a copy of the checkout's) whose start page is `script`; a marked home beside it.
  KeepingPage page(const fs::path& dir, const std::string& script) {
    KeepingPage made = writeKeepingPage(dir, "");
    writeFile(made.bundle / "www/index.html",
              "<html><head><script src=\"portico.js\"></script></head><body><script>\n" + script +
                  "\n</script></body></html>");
    return made;
  }

  // The output of `sqlite3 db sql` (a line per row), run as its own program.
  std::string sqlite(const fs::path& db, const std::string& sql) {
    const fs::path out = dir_ / "sqlite-output.txt";
    pid_t pid = startProgram({"sqlite3", "-batch", db.string(), sql}, out);
    if (pid <= 0) return "<sqlite3 did not start>";
    int status = waitFor(pid);
    std::string text = readFile(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "<sqlite3 failed> " + text;
  }

  // Checks every store of `home`: it parses (an SQLite integrity check, a property list read),
  // nothing is set aside as damaged, and each key acknowledged in `answers` is stored. Returns
  // how many acknowledged keys are missing; the test fails for each.
  int lostIn(const fs::path& home, const Answers& answers) {
    int lost = 0;
    const std::map<std::string, std::pair<fs::path, std::string>> databases = {
        {"storage", {home / "Documents/crash.db", "select k from t"}},
        {"contacts",
         {home / "Library/AddressBook/AddressBook.sqlitedb", "select value from single_value"}},
        {"startad", {home / "Library/Caches/TESSALYDB.db", "select id from welcomeRequestTbl"}},
    };
    std::map<std::string, std::set<std::string>> stored;
    for (const auto& [store, place] : databases) {
      if (!fs::exists(place.first)) continue;
      EXPECT_EQ(sqlite(place.first, "PRAGMA integrity_check"), "ok\n") << store;
      std::istringstream rows(sqlite(place.first, place.second));
      std::string row;
      while (std::getline(rows, row)) stored[store].insert(row);
    }
    const fs::path properties = home / "Documents/local.properties";
    if (fs::exists(properties)) {
      base::Result<base::Value> read = platform::PropertyList::readFile(properties);
      EXPECT_TRUE(read.ok() && read->asDictionary()) << "local.properties does not parse";
      if (read.ok() && read->asDictionary()) {
        for (const std::string& key : read->asDictionary()->keys()) {
          stored["properties"].insert(key);
        }
      }
    }
    // The user identifier is one value, overwritten by each write: what is stored is the last
    // acknowledged one or a later one.
    std::pair<long, long> storedUser{-1, -1};
    const fs::path defaults = home / "Library/Preferences/com.portico.app.plist";
    if (fs::exists(defaults)) {
      base::Result<base::Value> read = platform::PropertyList::readFile(defaults);
      EXPECT_TRUE(read.ok() && read->asDictionary()) << "the user defaults do not parse";
      if (read.ok() && read->asDictionary()) {
        const base::Value user = read->asDictionary()->get("userid");
        if (user.isString()) storedUser = serialOf(std::string(*user.asString()));
      }
    }
    for (const auto& [store, keys] : answers.acked) {
      if (store == "defaults") {
        if (!keys.empty() && storedUser < serialOf(keys.back())) {
          ++lost;
          ADD_FAILURE() << "the user identifier " << keys.back() << " was acknowledged, "
                        << storedUser.first << "-" << storedUser.second << " is stored";
        }
        continue;
      }
      for (const std::string& key : keys) {
        if (stored[store].count(key) != 0) continue;
        ++lost;
        ADD_FAILURE() << store << ": " << key << " was acknowledged and is not stored";
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
          << entry.path() << " was set aside as damaged";
    }
    return lost;
  }

  // Turns the loop until `predicate` holds, at most `limit`.
  bool waitUntil(const std::function<bool()>& predicate, milliseconds limit) {
    return pollUntil(*loop_, predicate, limit, milliseconds(10));
  }

  // A private mount namespace for a shell script: how `unshare` may make one here, or why not.
  std::optional<std::vector<std::string>> privateMounts(std::string& why) {
    for (std::vector<std::string> unshare :
         {std::vector<std::string>{"unshare", "-m"}, {"unshare", "-Urm"}}) {
      std::vector<std::string> probe = unshare;
      probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
                                 (dir_ / "probe").string()});
      fs::create_directories(dir_ / "probe");
      pid_t pid = startProgram(probe, dir_ / "probe.txt");
      int status = pid > 0 ? waitFor(pid) : -1;
      if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return unshare;
      why = readFile(dir_ / "probe.txt");
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<platform::RunLoop> loop_;
};

// Kills the application at random moments, again and again, while its page writes to every
// store; after each kill every store opens, parses and holds every write the page was told was
// done. PORTICO_CRASH_KILLS sets the number of kills (50 by default).
TEST_F(StoresTest, NoAcknowledgedWriteIsLostWhenTheApplicationIsKilled) {
  int kills = 50;
  if (const char* wanted = std::getenv("PORTICO_CRASH_KILLS"))
    kills = std::max(1, std::atoi(wanted));
  const char* seedText = std::getenv("PORTICO_CRASH_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE("PORTICO_CRASH_SEED=" + std::to_string(seed));
  KeepingPage made = page(dir_ / "app", writingPage(0, 0, 0));
  const std::vector<std::string> arguments = {"--bundle", made.bundle.string(), "--home",
                                              made.home.string()};
  int acknowledged = 0, lost = 0;
  for (int kill = 0; kill < kills && !HasFatalFailure(); ++kill) {
    writeFile(made.bundle / "www/index.html",
              "<html><head><script src=\"portico.js\"></script></head><body><script>\n" +
                  writingPage(kill, 0, 0) + "\n</script></body></html>");
    const fs::path log = dir_ / ("run-" + std::to_string(kill) + ".txt");
    pid_t pid = startPortico(arguments, log);
    ASSERT_GT(pid, 0);
    // Every other kill lands while the stores are opened and the page loads; the others while
    // the page writes.
    if (kill % 2 == 1) {
      bool writing = waitUntil([&] { return readFile(log).find("] ACK ") != std::string::npos; },
                               seconds(120));
      if (!writing) {
        ::kill(pid, SIGKILL);
        waitFor(pid);
        FAIL() << "the page never wrote: " << readFile(log);
      }
    }
    const milliseconds moment(std::uniform_int_distribution<int>(0, 700)(random));
    (void)waitUntil([] { return false; }, moment);  // the random moment of the kill
    ::kill(pid, SIGKILL);
    int status = waitFor(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the application ended by itself: " << readFile(log);
    Answers answers = answersIn(readFile(log));
    for (const auto& [store, keys] : answers.acked) acknowledged += static_cast<int>(keys.size());
    lost += lostIn(made.home, answers);
  }
  std::printf("%d kills: %d acknowledged writes, %d acknowledged writes lost\n", kills,
              acknowledged, lost);
  std::printf("%d acknowledged writes lost\n", lost);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(acknowledged, 0);
}

// A home whose disk fills up, and one that turns read-only while the page writes: every store
// refuses what it cannot keep (the page hears the error), nothing refused is acknowledged, and
// what was acknowledged is there. The home is a small tmpfs in a mount namespace of its own.
// A page's statement that never ends runs beside the main loop, not on it: the page goes on
// being served while it runs, and SIGTERM still ends the application at once and cleanly (the
// statement is interrupted as the plug-in goes).
TEST_F(StoresTest, AnEndlessStatementNeitherFreezesTheApplicationNorOutlivesSigterm) {
  KeepingPage made = page(dir_ / "app", R"JS(
function say(line) { Portico.exec('com.portico.debugconsole', 'log', [line], {}); }
Portico.exec('com.portico.storage', 'executeSql', [],
             {fileName: 'endless', sql: 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL ' +
                                        'SELECT x + 1 FROM c) SELECT count(*) FROM c'},
             function () { say('ANSWERED'); }, function () { say('ANSWERED'); });
setTimeout(function () { say('STILL SERVED'); }, 500);
)JS");
  const fs::path log = dir_ / "endless.txt";
  pid_t pid = startPortico({"--bundle", made.bundle.string(), "--home", made.home.string()}, log);
  ASSERT_GT(pid, 0);
  const bool served = waitUntil(
      [&] { return readFile(log).find("] STILL SERVED") != std::string::npos; }, seconds(120));
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended =
      waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(20));
  if (ended) expectNoLeakReport(pid, status);
  if (!ended) {
    kill(pid, SIGKILL);
    (void)waitFor(pid);
  }
  ASSERT_TRUE(served) << readFile(log);
  ASSERT_TRUE(ended) << "SIGTERM did not end the application\n" << readFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
  EXPECT_EQ(readFile(log).find("] ANSWERED"), std::string::npos) << readFile(log);
}

TEST_F(StoresTest, AFullOrReadOnlyHomeRefusesWhatItCannotKeep) {
  std::string why;
  std::optional<std::vector<std::string>> unshare = privateMounts(why);
  if (!unshare) GTEST_SKIP() << "no private mount namespace can be made here: " << why;
  struct Case {
    const char* name;
    const char* fault;  // what the shell does to the tmpfs once every store has taken a write
  };
  const Case cases[] = {
      // Filled until the tmpfs has no room left (dd's complaint goes beside the test's files:
      // there is no room for it on the tmpfs).
      {"full",
       "LC_ALL=C dd if=/dev/zero of=\"$1/filler\" bs=4k 2>\"$6.dd\"; "
       "grep -q 'No space left' \"$6.dd\""},
      // Files the application holds open keep the tmpfs busy, so the home turns read-only as a
      // read-only bind put over it. The bind is made read-only before it is moved there: once in
      // place, a file the application opened for writing through it would make the change to
      // read-only fail (the mount is busy).
      {"read-only",
       "mount --bind \"$1/home\" \"$1/ro\" && mount -o remount,bind,ro \"$1/ro\" && "
       "mount --move \"$1/ro\" \"$1/home\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / c.name;
    const fs::path mountPoint = root / "mnt";
    const fs::path copy = root / "copy";
    fs::create_directories(mountPoint);
    KeepingPage made = page(root / "app", writingPage(1, 0, 3));
    const fs::path pidFile = root / "pid", faultNow = root / "fault-now", end = root / "end";
    // In the namespace: the home moves onto the tmpfs, the application runs there (its pid
    // written out), the tmpfs fills up or turns read-only when the test says so (and says
    // whether that took), and once the application has ended the home is copied out for the
    // checks.
    std::string script =
        "set -e; mount -t tmpfs -o size=32m,mode=0700 tmpfs \"$1\"; mkdir \"$1/ro\"; "
        "cp -a \"$2\" \"$1/home\"; set +e; \"$3\" --bundle \"$4\" --home \"$1/home\" & "
        "echo $! > \"$5.tmp\"; mv \"$5.tmp\" \"$5\"; "
        "while [ ! -e \"$6\" ] && [ ! -e \"$7\" ]; do sleep 0.05; done; "
        "if [ -e \"$6\" ]; then if " +
        std::string(c.fault) +
        "; then : > \"$6.taken\"; else : > \"$6.failed\"; fi; fi; "
        "while [ ! -e \"$7\" ]; do sleep 0.05; done; wait; "
        "umount \"$1/home\" 2>/dev/null; rm -f \"$1/filler\"; cp -a \"$1/home\" \"$8\"";
    std::vector<std::string> argv = *unshare;
    argv.insert(argv.end(), {"sh", "-c", script, "sh", mountPoint.string(), made.home.string(),
                             program().string(), made.bundle.string(), pidFile.string(),
                             faultNow.string(), end.string(), copy.string()});
    const fs::path log = root / "log.txt";
    pid_t shell = startProgram(argv, log);
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }, seconds(60))) << readFile(log);
    pid_t app = std::atoi(readFile(pidFile).c_str());
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntil([&] { return answersIn(readFile(log)).acked.size() == 5; }, seconds(120)))
        << readFile(log);
    writeFile(faultNow, "");
    fs::path taken = faultNow, failed = faultNow;
    taken += ".taken";
    failed += ".failed";
    bool answered = waitUntil([&] { return fs::exists(taken) || fs::exists(failed); }, seconds(60));
    if (!answered || !fs::exists(taken)) {
      ::kill(app, SIGKILL);
      writeFile(end, "");
      waitFor(shell);
      FAIL() << "the fault was not made: " << readFile(log);
    }
    bool done = waitUntil([&] { return answersIn(readFile(log)).done; }, seconds(120));
    ::kill(app, SIGKILL);
    writeFile(end, "");
    int status = waitFor(shell);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
    Answers answers = answersIn(readFile(log));
    EXPECT_TRUE(done) << "the page did not hear every store refuse: " << readFile(log);
    for (const char* store : kStores) {
      EXPECT_GE(answers.refused[store], 1) << store << " never refused a write";
    }
    EXPECT_EQ(lostIn(copy, answers), 0);
  }
}

// A new home on a disk with no room left: the application says so and ends with status 2, as
// for a home it may not write.
TEST_F(StoresTest, ANewHomeOnAFullDiskIsRefusedWithTheReason) {
  std::string why;
  std::optional<std::vector<std::string>> unshare = privateMounts(why);
  if (!unshare) GTEST_SKIP() << "no private mount namespace can be made here: " << why;
  const fs::path mountPoint = dir_ / "mnt";
  fs::create_directories(mountPoint);
  KeepingPage made = page(dir_ / "app", "");
  std::string script =
      "set -e; mount -t tmpfs -o size=1m tmpfs \"$1\"; "
      "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null || true; "
      "\"$2\" --bundle \"$3\" --home \"$1/home\"";
  std::vector<std::string> argv = *unshare;
  argv.insert(argv.end(), {"sh", "-c", script, "sh", mountPoint.string(), program().string(),
                           made.bundle.string()});
  const fs::path log = dir_ / "log.txt";
  pid_t pid = startProgram(argv, log);
  ASSERT_GT(pid, 0);
  int status = waitFor(pid);
  ASSERT_TRUE(WIFEXITED(status)) << readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(log);
  EXPECT_NE(readFile(log).find("is full"), std::string::npos) << readFile(log);
}

// Two starts on one home whose environments put their shared folders in different places are
// still one application: the lock is in the home. The second hands its URL to the first at the
// socket the first listens on, and nothing is left in the shared folder once the first ends.
TEST_F(StoresTest, TwoStartsOnOneHomeFromDifferentEnvironmentsAreOneApplication) {
  KeepingPage made =
      writeKeepingPage(dir_ / "app",
                       "window.handleOpenURL = function (url) { keep('url=' + url); };\n"
                       "keep('loaded');");
  const std::vector<std::string> arguments = {"--bundle", made.bundle.string(), "--home",
                                              made.home.string()};
  setChildEnv("PORTICO_SHARED", (dir_ / "shared-first").string());
  pid_t first = startPortico(arguments, dir_ / "first.txt");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntil([&] { return readFile(made.seen) == "loaded\n"; }, seconds(180)))
      << readFile(dir_ / "first.txt");

  setChildEnv("PORTICO_SHARED", (dir_ / "shared-second").string());
  std::vector<std::string> open = arguments;
  open.insert(open.end(), {"--open-url", "portico-app://later"});
  int second = runPortico(open, dir_ / "second.txt");
  bool handed = waitUntil(
      [&] { return readFile(made.seen) == "loaded\nurl=portico-app://later\n"; }, seconds(60));
  bool stillUp = ::kill(first, 0) == 0;
  ::kill(first, SIGTERM);
  int firstStatus = waitFor(first);

  ASSERT_TRUE(WIFEXITED(second));
  EXPECT_EQ(WEXITSTATUS(second), 0) << readFile(dir_ / "second.txt");
  EXPECT_TRUE(handed) << readFile(made.seen) << readFile(dir_ / "second.txt");
  EXPECT_TRUE(stillUp);
  ASSERT_TRUE(WIFEXITED(firstStatus));
  std::vector<std::string> left;
  for (const char* shared : {"shared-first", "shared-second"}) {
    if (!fs::exists(dir_ / shared)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / shared)) {
      if (entry.path().extension() == ".lock" || entry.path().extension() == ".sock") {
        left.push_back(entry.path().string());
      }
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace portico::testing
