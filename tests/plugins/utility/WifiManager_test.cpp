/*
 * Checks a plug-in that reports the network state, sweeps the local network for devices, asks a
 * server for their makers and keeps the names a user gives them. The plain tests feed fixed input
 * to the record merging and the reply parsing. The fixtures launch a container, swap the plug-in's
 * sources for members the tests can change, and drive it through page calls on a loop with a
 * simulated clock. A check first answers with the neighbour step's list, then once for each device
 * as its look-up ends. The last group runs against real kernel networking in a namespace, and is
 * skipped where none can be set up.
 */
#include "plugins/utility/WifiManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/Reachability.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/PropertyList.h"
#include "plugins/utility/WifiManagerNetTool.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/WifiTestNetwork.h"

namespace portico::plugins {
namespace {

using base::Value;
using platform::net::InterfaceAddress;
using platform::net::InterfaceKind;
using platform::net::Interfaces;
using platform::net::SocketAddress;
using portico::testing::LoopbackHttpServer;
using portico::testing::RecordedRequest;
using portico::testing::ScriptedResponse;
using testing::isAnswer;

constexpr const char* kWifiService = "com.portico.wifi";
constexpr uint32_t kReachable = platform::net::kReachabilityFlagsReachable;
constexpr uint32_t kWWAN = platform::net::kReachabilityFlagsIsWWAN;

const char* const kTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "10.77.0.1        0x1         0x2         3c:15:c2:0a:0b:0c     *        wlan0\n"
    "10.77.0.2        0x1         0x2         00:16:3e:aa:bb:01     *        wlan0\n"
    "10.77.0.3        0x1         0x0         00:00:00:00:00:00     *        wlan0\n"
    "10.77.0.4        0x1         0x2         ff:ff:ff:ff:ff:ff     *        wlan0\n"
    "10.77.0.5        0x1         0x2         00:00:00:00:00:01     *        wlan0\n"
    "10.78.0.9        0x1         0x2         00:16:3e:cc:dd:02     *        eth1\n"
    "10.77.1.9        0x1         0x2         00:16:3e:cc:dd:03     *        eth1\n";

// Gives a marker instead of failing when the record or the key is not there, so a comparison with
// "" passes just for a string that is present and empty. A value of another type reads as
// "<absent>" too. `records` itself must not be null.
std::string field(const base::DictionaryRef& records, const std::string& mac, const char* key) {
  const Value* record = records->find(mac);
  if (!record) return "<no record>";
  const Value v = record->asDictionary()->get(key);
  return v.isString() ? std::string(*v.asString()) : "<absent>";
}

TEST(WifiManagerRecordsTest, NeighboursOfTheOwnNetworkBecomeRecordsMergedWithKnownDevices) {
  auto table = Interfaces::parseNeighbourTable(kTable);
  platform::net::HardwareAddress own = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x17};
  // The known entry is keyed in upper case while the table spells the address in lower case, so
  // the merge works only if the address is normalised before it is looked up.
  base::DictionaryRef known = base::Dictionary::make(
      {{"00:16:3E:AA:BB:01",
        base::makeDictionary({{"reName", "printer"}, {"lastFindTime", "2026-01-02 03:04:05"}})}});
  auto records =
      WifiManager::recordsFor(table, "10.77.0.23", own, known, "2026-12-12 10:00:00", "Lab Phone");
  // The order counts: the table's rows in their order, then the own device, which has no row in
  // the table and is built from the address and hardware address passed in.
  EXPECT_EQ(records->keys(), (std::vector<std::string>{"3C:15:C2:0A:0B:0C", "00:16:3E:AA:BB:01",
                                                       "02:42:AC:11:00:17"}));
  // A new device.
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "ip"), "10.77.0.1");
  // The key is the first three bytes of the address joined by dashes: 3C:15:C2:0A:0B:0C gives
  // 3C-15-C2. The maker look-up sends this value.
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "macKey"), "3C-15-C2");
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "macAddr"), "");
  // "1" marks a device seen for the first time, "2" one that was already in the known devices.
  // They are strings, not numbers.
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "firstFind"), "1");
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "findTime"), "2026-12-12 10:00:00");
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "lastFindTime"), "2026-12-12 10:00:00");
  EXPECT_EQ(field(records, "3C:15:C2:0A:0B:0C", "reName"), "<absent>");
  // A known one keeps its name and was first found when it was last seen.
  EXPECT_EQ(field(records, "00:16:3E:AA:BB:01", "firstFind"), "2");
  EXPECT_EQ(field(records, "00:16:3E:AA:BB:01", "reName"), "printer");
  // The time moves along: the old lastFindTime, 2026-01-02 03:04:05, becomes findTime, and the
  // time of this check takes its place as lastFindTime.
  EXPECT_EQ(field(records, "00:16:3E:AA:BB:01", "findTime"), "2026-01-02 03:04:05");
  EXPECT_EQ(field(records, "00:16:3E:AA:BB:01", "lastFindTime"), "2026-12-12 10:00:00");
  // The handset itself.
  EXPECT_EQ(field(records, "02:42:AC:11:00:17", "ip"), "10.77.0.23");
  EXPECT_EQ(field(records, "02:42:AC:11:00:17", "reName"), "Lab Phone(本机)");
}

// A maker's name needs both a numeric result of 0 and a company that is a string. Everything else,
// down to a reply that is no JSON object or is empty, falls back to the same text for an unknown
// device, so a caller gets a name to show in each of these cases.
TEST(WifiManagerNetToolTest, OnlyAFoundReplyWithACompanyNamesTheMaker) {
  struct Case {
    const char* body;
    const char* company;
  } cases[] = {
      {R"({"result": 0, "company": "Acme Devices"})", "Acme Devices"},
      {R"({"result": 1, "company": "Acme Devices"})", "未知设备"},
      {R"({"result": 0})", "未知设备"},
      {R"({"result": 0, "company": 7})", "未知设备"},
      {R"("a fragment")", "未知设备"},
      {"<html>busy</html>", "未知设备"},
      {"", "未知设备"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    EXPECT_EQ(WifiManagerNetTool::companyFromReply(base::Bytes(body.begin(), body.end())),
              c.company);
  }
}

// A fixed clock in UTC.
class FixedClock final : public platform::Clock {
 public:
  // Only the wall time is fixed. The monotonic and boot times come from the system's clock, so
  // code that measures a duration with them still sees time pass.
  platform::WallTime now() const override {
    return platform::WallTime(std::chrono::seconds(seconds));
  }
  platform::MonotonicTime monotonicNow() const override { return system_->monotonicNow(); }
  platform::BootTime bootNow() const override { return system_->bootNow(); }
  platform::LocalTime localTime(int64_t s) const override { return system_->localTime(s); }
  std::string timeZoneName() const override { return "UTC"; }

  // Public so that a test can move the time stamps of later checks; the plug-in holds this same
  // object, so a change takes effect without setting its sources again.
  int64_t seconds = 1765533600;

 private:
  std::shared_ptr<platform::Clock> system_ = platform::Clock::system();
};

// Runs the plug-in with made-up interfaces, neighbours and reachability. A test calls start()
// first, which fills `manager`, and may change `interfaces`, `table` or the flags before or after
// it, as the sources read them at the time of each call.
class WifiManagerTest : public testing::UtilityFixture {
 protected:
  // The loop's clock runs ahead of real time while it waits for outside input (it jumps to the
  // URL loader's and the probes' timers). So that a loopback look-up server, which shares the
  // machine with many other test programs, may answer late, waits for it allow kPeerWait of loop
  // time (their real time stays bounded) and the look-ups time out far beyond that; a test that
  // wants the time-out moves the clock there.
  static constexpr std::chrono::minutes kPeerWait{10};
  static constexpr double kLookupWaitSeconds = 3600;

  // Reachable without the WWAN flag is the state reported as "WIFI", so a test starts on Wi-Fi
  // unless it sets other flags.
  void beforeLaunch() override {
    platform().reachability = reach;
    reach->setFlags(platform::net::internetReachabilityAddress(), kReachable);
  }
  // `settings` become the plug-in's own entry, "WifiManager", beside the "Plugins" entry that maps
  // the service to its class. A failed assertion in here ends this helper, not the test that
  // called it.
  void start(std::initializer_list<std::pair<std::string_view, Value>> settings = {}) {
    base::DictionaryRef entry = base::Dictionary::make();
    for (const auto& [k, v] : settings) entry->set(k, v);
    launch({{"Plugins", base::makeDictionary({{kWifiService, "WifiManager"}})},
            {"WifiManager", Value(entry)}});
    manager = std::dynamic_pointer_cast<WifiManager>(delegate->getCommandInstance(kWifiService));
    ASSERT_TRUE(manager);
    // Starts from the system's sources and replaces some of them. With `realNetwork` the addresses
    // and the hardware address stay the system's, and just the neighbours are read through the
    // waiting helper; `realNetwork` must therefore be set before start().
    WifiManagerSources sources = WifiManagerSources::system();
    if (realNetwork) sources.neighbours = neighboursOnceResolved;
    if (!realNetwork) {
      sources.addresses = [this]() -> base::Result<std::vector<InterfaceAddress>> {
        if (!interfacesReadable) return base::Error("NSPOSIXErrorDomain", 13);
        return interfaces;
      };
      sources.neighbours = [this] {
        ++neighbourReads;
        return Interfaces::parseNeighbourTable(table);
      };
      // Without a hardware address the own device has no key for a record, so the checks on
      // made-up networks list the table's devices alone.
      sources.hardwareAddress = [](std::string_view) {
        return std::optional<platform::net::HardwareAddress>();
      };
    }
    sources.clock = clock;
    manager->setSources(sources);
    manager->setMakerLookupTimeout(kLookupWaitSeconds);
  }
  // The system's neighbour table once the peers of the test network (WifiTestNetwork) are
  // resolved in it, or after 30 s without. The kernel resolves the swept peers in real time, which
  // a loaded machine may do after the loop has jumped its clock to the check's read of the table.
  static base::Result<std::vector<platform::net::NeighbourEntry>> neighboursOnceResolved() {
    // Both peers must have a complete entry; an address the kernel is still resolving does not
    // count.
    auto resolved = [](const std::vector<platform::net::NeighbourEntry>& table) {
      int peers = 0;
      for (const auto& entry : table) {
        std::string ip = entry.address.addressText();
        if (entry.complete && (ip == "10.77.0.1" || ip == "10.77.0.2")) ++peers;
      }
      return peers == 2;
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      auto table = Interfaces::neighbours();
      // An error is returned at once, as waiting would not help. At the limit the table goes back
      // as it is, so a peer that was not resolved shows up in the test's expectations instead of
      // blocking it for good.
      if (!table.ok() || resolved(*table) || std::chrono::steady_clock::now() > limit) return table;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Without an IPv4 address the interface gets a link-local IPv6 one: it is there, up and running,
  // but offers no IPv4 network to sweep.
  static InterfaceAddress wireless(const char* name, std::optional<SocketAddress> address) {
    InterfaceAddress a;
    a.name = name;
    a.address = address.value_or(SocketAddress::parse("fe80::1").value());
    a.up = a.running = true;
    a.kind = InterfaceKind::kWireless;
    return a;
  }
  // Starts a check answering callback id `callbackId`.
  void startCheck(const char* callbackId = "check") {
    // Unlike callOnce, this does not wait for an answer, so a test can rename, ask for the status
    // or start another check while this one is running.
    queue(kWifiService, "check", Value(base::Dictionary::make()), base::makeArray({callbackId}));
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
  }
  // The answers written from now until `done` holds for them, in order.
  std::vector<testing::Answer> answersUntil(
      const std::function<bool(const std::vector<testing::Answer>&)>& done, std::string_view what,
      platform::Duration limit = kPeerWait) {
    // Answers are taken in whatever batches the loop yields, so the result may hold more than
    // `done` asked for. `done` is also called with an empty list and must check that before it
    // looks at the first answer. Callers assert the size before they index.
    std::vector<testing::Answer> answers;
    spinUntil(
        [&] {
          for (auto& a : takeAnswers()) answers.push_back(std::move(a));
          return done(answers);
        },
        limit, what);
    return answers;
  }
  std::string knownFile() const {
    return (home() / "Library/Caches" / WifiManager::kKnownDevicesFile).string();
  }
  // A file that cannot be opened reads as an empty string.
  std::string fileBytes() const {
    std::ifstream in(knownFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<platform::net::FakeReachabilityProvider> reach =
      std::make_shared<platform::net::FakeReachabilityProvider>();
  std::shared_ptr<WifiManager> manager;
  std::vector<InterfaceAddress> interfaces;
  bool interfacesReadable = true;
  std::string table = kTable;
  // Counted by the made-up source only; it stays 0 with `realNetwork`.
  int neighbourReads = 0;  // by the checks' neighbour steps
  bool realNetwork = false;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
};

// The WWAN flag decides over the reachable one: with both set, "wifi" fails with status 9 and
// "networkStatus" says "2G/3G/4G". "networkStatus" succeeds even without a connection, where its
// text is "NONE".
TEST_F(WifiManagerTest, TheNetworkStateComesFromReachability) {
  start();
  struct Case {
    uint32_t flags;
    bool wifi;
    const char* status;
  } cases[] = {
      {kReachable, true, "WIFI"},
      {kReachable | kWWAN, false, "2G/3G/4G"},
      {0, false, "NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    reach->setFlags(platform::net::internetReachabilityAddress(), c.flags);
    EXPECT_TRUE(isAnswer(callOnce(kWifiService, "wifi"), c.wifi, c.wifi ? 1 : 9,
                         Value(c.wifi ? "success" : "2")));
    EXPECT_TRUE(isAnswer(callOnce(kWifiService, "networkStatus"), true, 1, Value(c.status)));
  }
}

TEST_F(WifiManagerTest, TheHostOfTheSettingIsAskedInsteadOfTheInternetConnection) {
  // The internet address keeps its plain reachable flag from beforeLaunch, so asking it instead of
  // the host would answer "WIFI" and fail the test.
  reach->setFlags("operator.test", kReachable | kWWAN);
  start({{"ReachabilityHost", Value("operator.test")}});
  EXPECT_TRUE(isAnswer(callOnce(kWifiService, "networkStatus"), true, 1, Value("2G/3G/4G")));
}

TEST_F(WifiManagerTest, ACheckThatCannotSweepAnswersAtOnceAndSendsNothing) {
  start({{"Interface", Value("wlan7")}});
  interfaces = {wireless("wlan7", SocketAddress::ipv4(10, 77, 0, 23))};
  reach->setFlags(platform::net::internetReachabilityAddress(), kReachable | kWWAN);
  EXPECT_TRUE(isAnswer(callOnce(kWifiService, "check"), false, 9, Value("2")));

  reach->setFlags(platform::net::internetReachabilityAddress(), kReachable);
  // wlan0 has a usable address, but the setting names wlan7: a check must not move to another
  // interface than the one it was told to use. The text "1" sets this case apart from "2", given
  // for no Wi-Fi and for interfaces that cannot be read.
  interfaces = {wireless("wlan7", std::nullopt),
                wireless("wlan0", SocketAddress::ipv4(10, 1, 1, 1))};
  EXPECT_TRUE(isAnswer(callOnce(kWifiService, "check"), false, 9, Value("1")));

  interfacesReadable = false;
  EXPECT_TRUE(isAnswer(callOnce(kWifiService, "check"), false, 9, Value("2")));
  // No timer is left, so no sweep or neighbour step was scheduled behind the error answers.
  EXPECT_EQ(loop().pendingTimerCount(), 0u);
}

TEST_F(WifiManagerTest, RenameNamesOnlyAKnownDevice) {
  start();
  base::DictionaryRef known = base::Dictionary::make(
      {{"3C:15:C2:0A:0B:0C",
        base::makeDictionary({{"mac", "3C:15:C2:0A:0B:0C"}, {"reName", "Acme"}})}});
  std::filesystem::create_directories(home() / "Library/Caches");
  ASSERT_TRUE(platform::PropertyList::writeFile(knownFile(), Value(known),
                                                platform::PropertyListFormat::XML)
                  .ok());
  const std::string before = fileBytes();
  // The -99 stands for a reply that is not JSON, so it cannot be mistaken for the plug-in's own 0
  // (renamed) or -1 (not renamed).
  auto backStatus = [](const testing::Answer& a) {
    auto reply = platform::JSONSerialization::JSONObjectWithData(*a.message.asString());
    return reply.ok() ? reply->asDictionary()->get("backStatus").intValue() : -99;
  };
  // The call itself succeeds even when nothing is renamed; the page learns the outcome from
  // backStatus in the JSON text.
  auto unknown = callOnce(kWifiService, "rename",
                          base::makeDictionary({{"mac", "00:11:22:33:44:55"}, {"name", "x"}}));
  EXPECT_TRUE(unknown.success);
  EXPECT_FALSE(unknown.keepCallback);
  EXPECT_EQ(backStatus(unknown), -1);
  EXPECT_EQ(backStatus(callOnce(
                kWifiService, "rename",
                base::makeDictionary({{"mac", "3C:15:C2:0A:0B:0C"}, {"name", int64_t{5}}}))),
            -1);
  // Compared byte for byte: a refused rename must leave the stored devices alone, both for an
  // unknown address and for a name that is not a string.
  EXPECT_EQ(fileBytes(), before);

  EXPECT_EQ(backStatus(callOnce(
                kWifiService, "rename",
                base::makeDictionary({{"mac", "3C:15:C2:0A:0B:0C"}, {"name", "Door bell"}}))),
            0);
  EXPECT_EQ(field(manager->getLocalMacs(), "3C:15:C2:0A:0B:0C", "reName"), "Door bell");
  // The rename changes one field and keeps the rest of the record.
  EXPECT_EQ(field(manager->getLocalMacs(), "3C:15:C2:0A:0B:0C", "mac"), "3C:15:C2:0A:0B:0C");

  // A damaged file counts as none.
  std::ofstream(knownFile(), std::ios::binary) << "not a property list";
  EXPECT_FALSE(manager->getLocalMacs());
  EXPECT_EQ(
      backStatus(callOnce(kWifiService, "rename",
                          base::makeDictionary({{"mac", "3C:15:C2:0A:0B:0C"}, {"name", "y"}}))),
      -1);
}

// A check belongs to the document that started it: a frame's check ends with the frame (its
// neighbour step never comes and nothing is answered), while the page's check goes on when one of
// its frames ends and reaches the page; the page's end ends the checks of both.
TEST_F(WifiManagerTest, ACheckEndsWithTheDocumentThatStartedIt) {
  start({{"Interface", Value("wlan0")}});
  // None of the table's rows lie in 127.0.0.x and the own device has no record, so a check finds
  // no devices. Its neighbour step is then its one and only answer, which is why a check that goes
  // on is expected to give exactly one.
  interfaces = {wireless("wlan0", SocketAddress::ipv4(127, 0, 0, 23))};
  struct Case {
    const char* name;
    bool byFrame;
    bool endPage;  // the page's process ends; else the frame is removed
    bool goesOn;
  };
  const Case cases[] = {{"a frame's check, the frame removed", true, false, false},
                        {"a frame's check, the page gone", true, true, false},
                        {"the page's check, a frame removed", false, false, true},
                        {"the page's check, the page gone", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, since a case that ends the page leaves a new document in its
    // place, and a call made for the old one would belong to nobody.
    const uint64_t page = webView->pageDocument();
    const uint64_t frame = commitFrame();
    callAs(*manager, "check", c.byFrame ? frame : page, "check");
    // Set to zero after the check has started and before its document ends, so what is counted is
    // the step that comes later.
    neighbourReads = 0;
    const size_t dropped = webView->scriptsForOtherPages().size();
    if (c.endPage) {
      webView->endWebProcess(platform::WebProcessEnd::Crashed);
      webView->finishLoad();
    } else {
      webView->removeFrameDocument(frame);
    }
    takeAnswers();
    loop().advance(std::chrono::seconds(5));  // past the neighbour step
    loop().runUntilIdle();
    // Counting the reads shows that the check itself has stopped; an empty list of answers alone
    // would also fit a check that ran on and had its answer dropped.
    EXPECT_EQ(neighbourReads, c.goesOn ? 1 : 0);
    std::vector<testing::Answer> answers = takeAnswers();
    ASSERT_EQ(answers.size(), c.goesOn ? 1u : 0u);
    if (c.goesOn) {
      EXPECT_TRUE(answers[0].success);
      EXPECT_EQ(answers[0].callbackId, "check");
    }
    // Nothing was handed to a document that had ended.
    EXPECT_EQ(webView->scriptsForOtherPages().size(), dropped);
  }
}

// Adds a real URL loader, set in the constructor so that it is in place before start() launches
// the container.
class WifiManagerLookupTest : public WifiManagerTest {
 protected:
  WifiManagerLookupTest() { urlLoader = platform::net::CurlURLLoader::create(); }
};

TEST_F(WifiManagerLookupTest, TheServerIsAskedForTheMakerPrefixAndItsAnswerNamesTheDevice) {
  LoopbackHttpServer server;
  std::string reply = R"({"result": 0, "company": "Acme Devices"})";
  server.setHandler([&](const RecordedRequest&) { return ScriptedResponse::ok(reply); });
  start();
  auto record =
      base::Dictionary::make({{"mac", Value("3C:15:C2:0A:0B:0C")}, {"macKey", Value("3C-15-C2")}});
  // Stays empty until the callback runs, so a look-up still under way differs from one that ended
  // with an empty name.
  std::optional<std::string> company;
  WifiManagerNetTool tool(
      record, [&](const std::string& c) { company = c; }, kLookupWaitSeconds);
  // Drives the look-up directly, without a check, so the host, port and time stamp are the test's
  // own and the body can be compared as a whole.
  tool.postMacInfo(*urlLoader, "127.0.0.1", server.port(), 1765533600);
  spinUntil([&] { return company.has_value(); }, kPeerWait, "the look-up");
  EXPECT_EQ(company, "Acme Devices");
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest sent = server.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/agent/2/ieeeMac/ieeeMac.json");
  // Just the maker prefix leaves the device: the body carries macKey, not the full address in
  // "mac".
  EXPECT_EQ(sent.body, "appId=k52217_1.0&mac=3C-15-C2&timestamp=1765533600&clientType=iOS");

  // No server configured: unknown at once, nothing sent.
  std::optional<std::string> none;
  WifiManagerNetTool offline(record, [&](const std::string& c) { none = c; });
  offline.postMacInfo(*urlLoader, "", 99, 1);
  // Read without running the loop in between: with an empty host the callback has to come before
  // postMacInfo returns.
  EXPECT_EQ(none, "未知设备");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A check on the loopback network (its probes stay on this machine) whose maker look-ups hang
// until the test lets their time-out run out, so that the page renames devices while the check
// still runs.
TEST_F(WifiManagerLookupTest, ARenameDuringARunningCheckIsKeptByItsLaterWrites) {
  // A look-up reaches the server on the server's threads: its arrival is posted to the loop, which
  // thus sees it at once.
  int arrived = 0;
  // Declared after `arrived`, and so destroyed before it, as the handler refers to it. The handler
  // posts the increment to the loop, so `arrived` changes on the test's thread alone and needs no
  // lock.
  LoopbackHttpServer server;
  server.setHandler([&](const RecordedRequest&) {
    loop().post([&] { ++arrived; });
    return ScriptedResponse::stall();
  });
  start({{"Interface", Value("wlan0")},
         {"MakerLookupHost", Value("127.0.0.1")},
         {"MakerLookupPort", Value(int64_t{server.port()})}});
  interfaces = {wireless("wlan0", SocketAddress::ipv4(127, 0, 0, 23))};
  table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "127.0.0.1        0x1         0x2         3c:15:c2:0a:0b:0c     *        wlan0\n"
      "127.0.0.2        0x1         0x2         00:16:3e:aa:bb:01     *        wlan0\n";
  // One device of the check is known, another known device is not in this network now.
  std::filesystem::create_directories(home() / "Library/Caches");
  ASSERT_TRUE(platform::PropertyList::writeFile(
                  knownFile(),
                  Value(base::Dictionary::make(
                      {{"3C:15:C2:0A:0B:0C",
                        base::makeDictionary({{"mac", "3C:15:C2:0A:0B:0C"}, {"reName", "Acme"}})},
                       {"00:16:3E:CC:DD:02",
                        base::makeDictionary({{"mac", "00:16:3E:CC:DD:02"}, {"reName", "Old"}})}})),
                  platform::PropertyListFormat::XML)
                  .ok());

  startCheck();
  auto answers = answersUntil([](const auto& a) { return !a.empty(); }, "the neighbour step");
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].success);
  // Both look-ups must be hanging before the renames, so that these fall between the check's first
  // list and the writes it makes when the look-ups end. Writes made from the records as they were
  // at the start would bring "Acme" and "Old" back.
  spinUntil([&] { return arrived == 2; }, kPeerWait, "the look-ups");

  for (const auto& [mac, name] :
       {std::pair{"3C:15:C2:0A:0B:0C", "Door bell"}, std::pair{"00:16:3E:CC:DD:02", "Garage"}}) {
    auto renamed =
        callOnce(kWifiService, "rename", base::makeDictionary({{"mac", mac}, {"name", name}}));
    auto reply = platform::JSONSerialization::JSONObjectWithData(*renamed.message.asString());
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->asDictionary()->get("backStatus").intValue(), 0);
  }
  // Moves the loop's clock by the whole time-out, 3600 s, in one step; both look-ups then end as
  // an unknown maker.
  loop().advance(platform::seconds(kLookupWaitSeconds));
  // A fresh list: the neighbour step's answer was taken before, so these two are the look-ups'
  // replies, one for each device, and the second is the check's last.
  answers = answersUntil([](const auto& a) { return a.size() >= 2; }, "the look-ups' time-outs");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1].keepCallback);
  base::DictionaryRef known = manager->getLocalMacs();
  ASSERT_TRUE(known);
  EXPECT_EQ(field(known, "3C:15:C2:0A:0B:0C", "reName"), "Door bell");
  // The maker and the name are kept apart: a look-up sets the company of a device but leaves a
  // name it already has. A new device without a name, like 00:16:3E:AA:BB:01, takes the maker's
  // text as its name.
  EXPECT_EQ(field(known, "3C:15:C2:0A:0B:0C", "company"), "未知设备");
  EXPECT_EQ(field(known, "00:16:3E:CC:DD:02", "reName"), "Garage");
  EXPECT_EQ(field(known, "00:16:3E:AA:BB:01", "reName"), "未知设备");
  // The page's last list shows the new name too.
  auto last = platform::JSONSerialization::JSONObjectWithData(*answers[1].message.asString());
  ASSERT_TRUE(last.ok());
  // Without this flag the loop would pass unnoticed if the list did not hold the device at all.
  bool listed = false;
  for (const Value& item : *last->asDictionary()->get("items").asArray()) {
    if (*item.asDictionary()->get("mac").asString() != "3C:15:C2:0A:0B:0C") continue;
    listed = true;
    EXPECT_EQ(*item.asDictionary()->get("reName").asString(), "Door bell");
  }
  EXPECT_TRUE(listed);
}

// A whole check in a network namespace: the own interface br0 (10.77.0.23/24) bridges two peers
// in namespaces of their own; a third link in 10.78.0.0/24 has a known neighbour. The maker
// look-up server listens on the namespace's loopback.
class WifiManagerCheckTest : public WifiManagerTest {
 protected:
  WifiManagerCheckTest() {
    urlLoader = platform::net::CurlURLLoader::create();
    realNetwork = true;
  }
  // Needs the right to create namespaces, so the tests are skipped where that is refused. After a
  // skip the test body does not run, hence `network_` is set in each test that uses it.
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "no network namespace: " << ns_.error();
    network_ = std::make_unique<portico::testing::WifiTestNetwork>(ns_);
    if (!network_->ok()) GTEST_SKIP() << "cannot build the test network";
  }
  void TearDown() override { network_.reset(); }

  int64_t echoesAt(int i) { return network_->echoesAt(i, (home() / "snmp.txt").string()); }

  // Runs a check to its last reply.
  std::vector<testing::Answer> runCheck(size_t devices) {
    // A check of 3 devices gives 4 replies: the neighbour step's and one for each device. It also
    // stops at a failed first reply, after which no others are to be expected, so that a broken
    // check shows at once instead of after the full wait.
    startCheck();
    return answersUntil(
        [&](const auto& a) { return a.size() >= devices + 1 || (!a.empty() && !a[0].success); },
        "the check's replies");
  }

  // Gives an empty dictionary for anything but a JSON object, so that the expectations can read
  // keys from it without a null check and fail on the value.
  static base::DictionaryRef json(const testing::Answer& a) {
    if (!a.message.isString()) return base::Dictionary::make();
    auto v = platform::JSONSerialization::JSONObjectWithData(*a.message.asString());
    return v.ok() && v->isDictionary() ? v->asDictionary() : base::Dictionary::make();
  }

  portico::testing::NetNamespace ns_;
  // Built from `ns_` and declared after it, so it is destroyed first; TearDown releases it earlier
  // still.
  std::unique_ptr<portico::testing::WifiTestNetwork> network_;
};

TEST_F(WifiManagerCheckTest, ACheckSweepsThreeTimesAndListsTheDevicesOfItsNetworkWithTheirMakers) {
  LoopbackHttpServer server;
  // Runs on the server's threads and touches nothing shared. The "&" after the prefix makes sure
  // the whole value of the field is matched.
  server.setHandler([](const RecordedRequest& r) {
    bool acme = r.body.find("mac=3C-15-C2&") != std::string::npos;
    return ScriptedResponse::ok(acme ? R"({"result": 0, "company": "Acme"})" : R"({"result": 1})");
  });
  start({{"Interface", Value("br0")},
         {"MakerLookupHost", Value("127.0.0.1")},
         {"MakerLookupPort", Value(int64_t{server.port()})}});
  const std::string deviceName = platform().deviceProfile->name();

  auto answers = runCheck(3);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(json(answers[0])->get("totalSize").intValue(), 3);
  EXPECT_EQ(json(answers[0])->get("backStatus").intValue(), 0);
  EXPECT_TRUE(answers[0].keepCallback);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(answers[i].success);
    EXPECT_EQ(answers[i].callbackId, "check");
    // The size counts the devices done so far, 1, 2, 3, whichever look-up ends first. The callback
    // is kept up to the last reply, which releases it.
    EXPECT_EQ(json(answers[i])->get("size").intValue(), static_cast<int64_t>(i));
    EXPECT_EQ(json(answers[i])->get("backStatus").intValue(), 1);
    EXPECT_EQ(answers[i].keepCallback, i < 3);
  }
  // Keyed by address because the tests do not rely on the order of the list; two records for one
  // address would leave fewer than 3 keys.
  std::map<std::string, base::DictionaryRef> byIp;
  base::ArrayRef items = json(answers[3])->get("items").asArray();
  ASSERT_TRUE(items);
  for (const Value& item : *items) {
    byIp[std::string(*item.asDictionary()->get("ip").asString())] = item.asDictionary();
  }
  ASSERT_EQ(byIp.size(), 3u);
  ASSERT_TRUE(byIp.count("10.77.0.1") && byIp.count("10.77.0.2") && byIp.count("10.77.0.23"));
  EXPECT_EQ(*byIp["10.77.0.1"]->get("mac").asString(), "3C:15:C2:0A:0B:0C");
  EXPECT_EQ(*byIp["10.77.0.1"]->get("macKey").asString(), "3C-15-C2");
  EXPECT_EQ(*byIp["10.77.0.1"]->get("company").asString(), "Acme");
  EXPECT_EQ(*byIp["10.77.0.1"]->get("reName").asString(), "Acme");
  EXPECT_EQ(*byIp["10.77.0.1"]->get("firstFind").asString(), "1");
  EXPECT_EQ(*byIp["10.77.0.2"]->get("reName").asString(), "未知设备");
  EXPECT_EQ(*byIp["10.77.0.23"]->get("reName").asString(), deviceName + "(本机)");
  // The own device is looked up as well, though its name stays the device's own.
  EXPECT_EQ(server.requests().size(), 3u);
  // Three passes, one echo each.
  EXPECT_EQ(echoesAt(0), 3);
  EXPECT_EQ(echoesAt(1), 3);

  // The next check knows them all; a rename shows in it.
  const std::string firstTime(*byIp["10.77.0.1"]->get("lastFindTime").asString());
  auto renamed =
      callOnce(kWifiService, "rename",
               base::makeDictionary({{"mac", "00:16:3E:AA:BB:01"}, {"name", "Printer"}}));
  EXPECT_EQ(json(renamed)->get("backStatus").intValue(), 0);
  // The next check must carry another time stamp, or its lastFindTime could not be told from the
  // first check's.
  clock->seconds += 3600;
  answers = runCheck(3);
  ASSERT_EQ(answers.size(), 4u);
  byIp.clear();
  items = json(answers[3])->get("items").asArray();
  ASSERT_TRUE(items);
  for (const Value& item : *items) {
    byIp[std::string(*item.asDictionary()->get("ip").asString())] = item.asDictionary();
  }
  ASSERT_EQ(byIp.size(), 3u);
  for (auto& [ip, record] : byIp) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(*record->get("firstFind").asString(), "2");
    // One check stamps its devices with the same fixed time, so the value read from one record
    // holds for all three.
    EXPECT_EQ(*record->get("findTime").asString(), firstTime);
    EXPECT_NE(*record->get("lastFindTime").asString(), firstTime);
  }
  // The second check looks this device up again and finds no maker, which must not replace the
  // name the user gave.
  EXPECT_EQ(*byIp["10.77.0.2"]->get("reName").asString(), "Printer");
  EXPECT_EQ(*byIp["10.77.0.23"]->get("reName").asString(), deviceName + "(本机)");
}

TEST_F(WifiManagerCheckTest, ANewCheckCancelsTheRunningOneAndOtherCallsDoNotTakeItsReplies) {
  start({{"Interface", Value("br0")}});  // no look-up server: every maker is unknown at once
  queue(kWifiService, "check", Value(base::Dictionary::make()), base::makeArray({"first"}));
  EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
  EXPECT_TRUE(takeAnswers().empty());
  // Started while "first" is still running. All four replies must carry "check", so the cancelled
  // check adds none of its own, and the six seconds after it give any step left over from "first"
  // time to show.
  auto answers = runCheck(3);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_EQ(a.callbackId, "check");
  loop().advance(std::chrono::seconds(6));
  EXPECT_TRUE(takeAnswers().empty());  // nothing more for "first"

  // A status call during a check answers itself only.
  queue(kWifiService, "check", Value(base::Dictionary::make()), base::makeArray({"third"}));
  EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
  // Asked while "third" is running: the status goes to its own callback id, and the check goes on
  // answering to the id it was started with.
  auto status = callOnce(kWifiService, "networkStatus");
  EXPECT_EQ(status.callbackId, "cb");
  std::vector<testing::Answer> rest;
  spinUntil(
      [&] {
        for (auto& a : takeAnswers()) rest.push_back(std::move(a));
        return rest.size() >= 4;
      },
      std::chrono::seconds(30), "the third check");
  for (const auto& a : rest) EXPECT_EQ(a.callbackId, "third");
}

}  // namespace
}  // namespace portico::plugins
