#include "sdk/push/RPService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/Reachability.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "sdk/push/RPClient.h"
#include "sdk/push/RPNetworkService.h"
#include "sdk/push/RPNotificationQueue.h"
#include "sdk/push/RPSession.h"
#include "sdk/push/RPUserDefaults.h"
#include "tests/support/LoopReaper.h"
#include "tests/support/LoopbackPushServer.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::push {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPushServer;

constexpr const char* kAppKey = "ABCDEFGHIJKLMNOPQRSTUVWX";

base::DictionaryRef parse(const std::string& json) {
  auto value = platform::JSONSerialization::JSONObjectWithData(json);
  return value.ok() ? value->asDictionary() : nullptr;
}

// Messages 1 to `count`, each with its id as its text.
std::vector<std::pair<uint32_t, std::string>> numberedMessages(uint32_t count) {
  std::vector<std::pair<uint32_t, std::string>> messages;
  for (uint32_t id = 1; id <= count; ++id) {
    messages.emplace_back(id, "{\"message\":\"" + std::to_string(id) + "\"}");
  }
  return messages;
}

// The push SDK on the test's loop (its worker and main loop at once, on the virtual clock), with
// a bundle carrying "PushConfig.plist" and the push server on loopback.
class PushFixture : public testing::PlatformFixture {
 protected:
  PushFixture() {
    // The server answers from its own thread. Before the loop jumps its clock to the next timer
    // (an acknowledgement or connect time-out), give a loaded machine ample real time to deliver
    // the answer, so that a slow reply is not taken for a missing one.
    loop().setIdleRealWait(std::chrono::seconds(1));
    std::filesystem::path bundleDir = home() / "PushBundle";
    std::filesystem::create_directories(bundleDir);
    EXPECT_TRUE(platform::PropertyList::writeFile(
                    bundleDir / "PushConfig.plist",
                    base::Value(base::Dictionary::make({{"APP_KEY", base::Value(kAppKey)},
                                                        {"CHANNEL", base::Value("store")},
                                                        {"RPS_FOR_PRODUCTION", base::Value("1")}})),
                    platform::PropertyListFormat::XML)
                    .ok());
    platform().bundle = std::make_shared<platform::Bundle>(
        bundleDir, base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.example.push")},
                                           {"CFBundleVersion", base::Value("7")}}));
    for (const char* name : {kRPNetworkDidSetupNotification, kRPNetworkDidCloseNotification,
                             kRPNetworkDidRegisterNotification, kRPNetworkDidLoginNotification,
                             kRPNetworkDidReceiveMessageNotification}) {
      observers.push_back(
          notifications().addObserver(name, nullptr, [this, name](const platform::Notification& n) {
            posted.push_back(name);
            if (n.userInfo) messages.push_back(n.userInfo);
          }));
    }
  }

  ~PushFixture() override {
    service.reset();
    loop().runUntilIdle();
  }

  RPAddressSettings addresses() {
    RPAddressSettings a;
    a.sisHosts = {"127.0.0.1"};
    a.sisPorts = {server.sisPort(), server.sisAltPort()};
    a.connHost = "127.0.0.1";
    a.connFallback = "127.0.0.1";
    a.connPort = server.tcpPort();
    a.reportHost = "127.0.0.1";
    a.reportPorts = {server.reportPort(), server.reportPort()};
    return a;
  }

  // With `mainLoop`, the SDK's main loop is that one rather than the test's.
  void start(std::shared_ptr<platform::RunLoop> mainLoop = nullptr) {
    RPServiceServices s;
    s.mainLoop = mainLoop ? std::move(mainLoop) : platform().mainRunLoop;
    s.notificationCenter = platform().notificationCenter;
    s.bundle = platform().bundle;
    s.userDefaults = platform().userDefaults;
    s.pasteboards = platform().pasteboards;
    s.deviceProfile = platform().deviceProfile;
    s.reachability = platform().reachability;
    s.application = platform().application;
    s.libraryDirectory = platform().sandbox->libraryDirectory();
    s.addresses = addresses();
    s.workerLoop = platform().mainRunLoop;
    auto start = loop().now();
    s.now = [this, start] {
      return 1.4e9 + wallStep + std::chrono::duration<double>(loop().now() - start).count();
    };
    s.resolve = [](const std::string& host) -> std::optional<std::string> {
      if (host == "127.0.0.1") return host;
      return std::nullopt;
    };
    service = std::make_unique<RPService>(std::move(s));
    loop().runUntilIdle();
  }

  RPClient& client() {
    RPClient* found = nullptr;
    service->performOnClient([&](RPClient& c) { found = &c; });
    loop().runUntilIdle();
    EXPECT_NE(found, nullptr);
    return *found;
  }
  RPSession& session() { return client().networkService()->clientSession(); }

  void expectNoServerErrors() {
    for (const std::string& e : server.errors()) ADD_FAILURE() << "server: " << e;
  }

  LoopbackPushServer server{&loop()};
  std::unique_ptr<RPService> service;
  // Seconds by which the wall clock the SDK reads was set away from its virtual time.
  double wallStep = 0;
  std::vector<platform::ObserverToken> observers;
  std::vector<std::string> posted;
  std::vector<base::DictionaryRef> messages;
};

TEST_F(PushFixture, FirstRunRegistersLogsInAndReportsTheTokenThenLaterRunsLogIn) {
  start();
  service->setupWithOption(nullptr);
  // No token yet: no session.
  loop().runUntilIdle();
  EXPECT_EQ(server.sisRequests().size(), 0u);
  service->registerDeviceToken(base::Bytes{0x0a, 0xff});
  ASSERT_TRUE(spinUntil([&] { return server.count(13) == 1 && !server.reports().empty(); }));
  auto packets = server.packets();
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0].command, 0);
  EXPECT_EQ(packets[1].command, 1);
  EXPECT_EQ(packets[2].command, 13);
  // The registration carried the token; the report names the server's uid.
  EXPECT_NE(packets[0].body.find("\x00\x04"
                                 "0aff",
                                 0, 6),
            std::string::npos);
  base::DictionaryRef report = parse(server.reports().front());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->get("uid").intValue(), server.lastUid());
  EXPECT_EQ(report->get("senderid"), base::Value(kAppKey));
  EXPECT_EQ(report->get("user_active").asDictionary()->get("timestamp").intValue(), 1400000000);
  ASSERT_TRUE(spinUntil([&] { return posted.size() >= 3; }));
  EXPECT_EQ(posted, (std::vector<std::string>{kRPNetworkDidSetupNotification,
                                              kRPNetworkDidRegisterNotification,
                                              kRPNetworkDidLoginNotification}));

  // The state file is private and holds the registration.
  std::filesystem::path file = client().userDefaults()->path();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto stored = platform::PropertyList::readFile(file);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->asDictionary()->get("kUIDKey").intValue(), server.lastUid());
  EXPECT_EQ(stored->asDictionary()->get("kUploadedDeviceTokenKey"), base::Value("0aff"));

  // A second token in the same process is refused: no second report.
  service->registerDeviceToken(base::Bytes{0x01});
  loop().runUntilIdle();
  EXPECT_EQ(server.count(13), 1);

  // The next launch logs in at once, without registering or a new token.
  service.reset();
  loop().runUntilIdle();
  start();
  ASSERT_TRUE(spinUntil([&] { return server.loginCount() == 2; }));
  EXPECT_EQ(server.count(0), 1);
  expectNoServerErrors();
}

TEST_F(PushFixture, DispatchesAreAnnouncedOnceAndAlwaysReceipted) {
  start();
  service->registerDeviceToken(base::Bytes{0x01, 0x02});
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }));
  server.sendDispatch(7, "first line\nsecond\n{\"title\":\"T\",\"message\":\"M\"}");
  server.sendDispatch(7, "{\"title\":\"again\"}");
  server.sendDispatch(8, "{\"m_content\":{\"n_title\":\"N\",\"n_content\":\"C\"}}");
  ASSERT_TRUE(spinUntil([&] { return server.receiptCount() == 3; }));
  ASSERT_TRUE(spinUntil([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages[0]->get("content"), base::Value("M"));
  EXPECT_EQ(messages[0]->get("title"), base::Value("T"));
  EXPECT_EQ(messages[1]->get("content"), base::Value("C"));
  EXPECT_EQ(server.receiptedMessageIDs(), (std::vector<uint32_t>{7, 7, 8}));
  expectNoServerErrors();
}

TEST_F(PushFixture, ABurstOfDispatchesIsReceiptedInTheOrderItCame) {
  start();
  service->registerDeviceToken(base::Bytes{0x01, 0x02});
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }));
  // More than the socket takes in one turn: receipts that go out together keep their order.
  std::vector<uint32_t> sent;
  for (uint32_t id = 100; id < 164; ++id) {
    server.sendDispatch(id, "{\"message\":\"" + std::to_string(id) + "\"}");
    sent.push_back(id);
  }
  ASSERT_TRUE(spinUntil([&] { return server.receiptCount() == sent.size(); }));
  EXPECT_EQ(server.receiptedMessageIDs(), sent);
  ASSERT_TRUE(spinUntil([&] { return messages.size() == sent.size(); }));
  EXPECT_EQ(session().blockedRequestCount(), 0u);
  expectNoServerErrors();
}

TEST_F(PushFixture, AFloodOfDispatchesReachesTheMainLoopInSlicesWhileTheServerWaits) {
  start();
  RPNotificationQueue& queue = client().messageCenter()->queue();
  // A task of the main loop's own that comes back every turn, and what each delivery sees: how
  // many deliveries ran since that task last ran, how many messages wait for the main loop, and
  // how far the client has read ahead of what was delivered (every message read is receipted).
  bool beating = true;
  size_t sinceBeat = 0, mostPerTurn = 0, mostQueued = 0, mostReadAhead = 0;
  std::function<void()> beat = [&] {
    sinceBeat = 0;
    if (beating) loop().post(beat);
  };
  loop().post(beat);
  platform::ObserverToken watch = notifications().addObserver(
      kRPNetworkDidReceiveMessageNotification, nullptr, [&](const platform::Notification&) {
        mostPerTurn = std::max(mostPerTurn, ++sinceBeat);
        mostQueued = std::max(mostQueued, queue.messageCount());
        size_t receipted = server.receiptCount();
        if (receipted > messages.size()) {
          mostReadAhead = std::max(mostReadAhead, receipted - messages.size());
        }
      });

  // The flood waits at the server and follows the login answer at once, while the token report
  // still waits to be written.
  constexpr uint32_t kMessages = 50000;
  server.setWindow(SIZE_MAX);
  server.sendDispatches(numberedMessages(kMessages));
  service->registerDeviceToken(base::Bytes{0x01, 0x02});
  // The beat comes back every turn for as long as the flood takes, which a loaded machine makes
  // longer: only real time bounds the wait.
  testing::SpinLimits limits;
  limits.realTime = std::chrono::minutes(5);
  limits.callbacks = std::numeric_limits<size_t>::max();
  ASSERT_TRUE(testing::spinUntil(
      loop(), [&] { return messages.size() >= kMessages; }, limits));
  beating = false;
  loop().runUntilIdle();

  EXPECT_LE(mostPerTurn, RPNotificationQueue::kSlice);
  EXPECT_LE(mostQueued, RPNotificationQueue::kCapacity);
  EXPECT_LE(mostReadAhead, RPNotificationQueue::kCapacity);
  // Every message once, in the order sent, and receipted on the one connection.
  ASSERT_EQ(messages.size(), kMessages);
  for (uint32_t id = 1; id <= kMessages; ++id) {
    ASSERT_EQ(*messages[id - 1]->get("content").asString(), std::to_string(id));
  }
  EXPECT_TRUE(spinUntil([&] { return server.unreceiptedCount() == 0; }));
  EXPECT_EQ(server.count(13), 1);
  EXPECT_EQ(server.loginCount(), 1);
  expectNoServerErrors();
}

TEST_F(PushFixture, MessagesSentAgainAfterAReconnectionAreAnnouncedOnce) {
  start();
  service->registerDeviceToken(base::Bytes{0x01, 0x02});
  ASSERT_TRUE(spinUntil([&] {
    return server.loggedIn() && server.count(13) == 1 && session().sendingRequestCount() == 0;
  }));
  // The server loses every receipt of the first connection, so it sends everything again on the
  // next one.
  constexpr uint32_t kMessages = 1000;
  server.setWindow(SIZE_MAX);
  server.setIgnoreReceipts(true);
  server.sendDispatches(numberedMessages(kMessages));
  ASSERT_TRUE(spinUntil(
      [&] { return messages.size() == kMessages && server.receiptCount() == kMessages; }));
  server.dropConnection();
  server.setIgnoreReceipts(false);
  ASSERT_TRUE(
      spinUntil([&] { return server.loginCount() == 2 && server.unreceiptedCount() == 0; }, 60s));
  loop().runUntilIdle();
  // Each sending is receipted; each message is announced once.
  EXPECT_EQ(server.receiptCount(), 2 * kMessages);
  ASSERT_EQ(messages.size(), kMessages);
  expectNoServerErrors();
}

TEST_F(PushFixture, HeartbeatEvery290Seconds) {
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] {
    return server.loggedIn() && server.count(13) == 1 && session().sendingRequestCount() == 0;
  }));
  loop().advance(289s);
  EXPECT_EQ(server.count(2), 0);
  loop().advance(1s);
  ASSERT_TRUE(spinUntil([&] { return server.count(2) == 1; }, 1s));
  // The acknowledgement comes in real time: wait for it before moving the clock on.
  ASSERT_TRUE(spinUntil([&] { return session().sendingRequestCount() == 0; }, 1s));
  loop().advance(290s);
  ASSERT_TRUE(spinUntil([&] { return server.count(2) == 2; }, 1s));
  EXPECT_TRUE(session().isLogin());
  expectNoServerErrors();
}

TEST_F(PushFixture, RefusedRegistrationsBackOffByTheTable) {
  server.setRegistrationStatus(5);
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  // Each refusal closes the connection; the close notification arrives on the loop before any
  // later timer can fire, so the delay read then is the one that close scheduled.
  auto closes = [&] {
    return std::count(posted.begin(), posted.end(), std::string(kRPNetworkDidCloseNotification));
  };
  auto delaySeconds = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(*session().lastReconnectDelay()).count());
  };
  std::vector<int> delays;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(spinUntil([&] { return closes() == i; }, 400s));
    delays.push_back(delaySeconds());
  }
  EXPECT_EQ(delays, (std::vector<int>{2, 5, 20, 300, 300}));
  EXPECT_EQ(server.count(0), 5);

  // A login resets the table; a refused login forgets the registration.
  server.setRegistrationStatus(0);
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }, 400s));
  ASSERT_TRUE(spinUntil([&] { return session().isLogin(); }, 5s));
  server.setLoginStatus(9);
  long before = closes();
  server.dropConnection();
  ASSERT_TRUE(spinUntil([&] { return closes() == before + 1; }, 10s));
  EXPECT_EQ(delaySeconds(), 2);
  ASSERT_TRUE(spinUntil([&] { return closes() == before + 2; }, 10s));
  EXPECT_EQ(delaySeconds(), 5);
  EXPECT_EQ(server.count(1), 2);
  EXPECT_EQ(client().userDefaults()->uid(), 0u);
  server.setLoginStatus(0);
  int registrations = server.count(0);
  ASSERT_TRUE(spinUntil([&] { return server.count(0) == registrations + 1; }, 30s));
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }, 5s));
  expectNoServerErrors();
}

TEST_F(PushFixture, UnreachableNetworkWaits500SecondsAndAChangeRebuilds) {
  auto reachability =
      std::static_pointer_cast<platform::net::FakeReachabilityProvider>(platform().reachability);
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }));
  reachability->setDefaultFlags(0);
  ASSERT_TRUE(spinUntil([&] { return !session().isSetuped(); }, 5s));
  EXPECT_EQ(*session().lastReconnectDelay(), 500s);
  int logins = server.loginCount();
  reachability->setDefaultFlags(platform::net::kReachabilityFlagsReachable |
                                platform::net::kReachabilityFlagsIsWWAN);
  ASSERT_TRUE(spinUntil([&] { return server.loginCount() == logins + 1; }, 10s));
  // Cellular now: the discovery request names the network type of the carrier (none: 0).
  EXPECT_EQ(server.sisRequests().back()[5], 0);
  EXPECT_EQ(static_cast<uint8_t>(server.sisRequests().front()[5]), 4);
}

TEST_F(PushFixture, DiscoveryFallsBackPortByPortThenToDefaults) {
  server.setSisReply(0, std::nullopt);
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] { return server.sisRequests().size() == 1; }, 1s));
  auto first = loop().now();
  ASSERT_TRUE(spinUntil([&] { return server.sisRequests().size() == 2; }, 10s));
  // `first` is taken once the request has arrived, a few milliseconds after it left.
  EXPECT_GE(loop().now() - first, 7900ms);
  EXPECT_LT(loop().now() - first, 9s);
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }, 5s));

  // The request: 128 bytes, magic, Wi-Fi, the uid's low byte, the key and the version.
  std::string request = server.sisRequests().front();
  ASSERT_EQ(request.size(), 128u);
  EXPECT_EQ(request.substr(0, 4), std::string("\x80\x00\x55\x42", 4));
  EXPECT_EQ(request[5], 4);
  EXPECT_EQ(request.substr(42, 24), kAppKey);
  EXPECT_EQ(request.substr(92, 5), "1.6.3");
  EXPECT_EQ(request.substr(97), std::string(31, '\0'));
}

TEST_F(PushFixture, RepliesFromAnotherPortAreIgnored) {
  server.setSisReplyFromWrongPort(true);
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  // Both answers come from the wrong port: after 8 + 4 s the defaults are used.
  ASSERT_TRUE(spinUntil([&] { return server.sisRequests().size() == 2; }, 10s));
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }, 6s));
  EXPECT_EQ(server.sisRequests().size(), 2u);
}

// A service that cannot send (a simulated device, a bundle without its push configuration)
// still answers every call once, with the code of a call that got no answer.
TEST_F(PushFixture, TagsAndAliasAreAnsweredWhenNothingCanBeSent) {
  const std::function<void()> setups[] = {
      [&] { platform().deviceProfile->setModel("iPhone Simulator"); },
      [&] {
        platform().deviceProfile->setModel("iPhone");
        std::filesystem::remove(home() / "PushBundle" / "PushConfig.plist");
      },
  };
  for (const auto& setup : setups) {
    setup();
    start();
    auto target = std::make_shared<int>(0);
    std::vector<int> codes;
    service->setTags(
        std::nullopt, "me", [&](int code, const auto&, const auto&) { codes.push_back(code); },
        target);
    loop().runUntilIdle();
    EXPECT_EQ(codes, std::vector<int>{kTagAliasTimedOut});
    loop().advance(30s);
    EXPECT_EQ(codes.size(), 1u);
    service.reset();
    loop().runUntilIdle();
  }
  EXPECT_TRUE(server.tagAliasRequests().empty());
}

TEST_F(PushFixture, TagsAndAliasAreAnsweredOnceOnTheMainLoop) {
  start();
  auto target = std::make_shared<int>(0);
  std::vector<int> codes;
  std::vector<std::optional<TagSet>> tagsSeen;
  auto callback = [&](int code, const std::optional<TagSet>& tags,
                      const std::optional<std::string>&) {
    codes.push_back(code);
    tagsSeen.push_back(tags);
  };
  // Before login the request waits; after it the server answers 0.
  service->setTags(TagSet{"a", "b"}, "me", callback, target);
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] { return codes.size() == 1; }));
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(tagsSeen[0], (TagSet{"a", "b"}));
  EXPECT_EQ(server.tagAliasRequests().front(), R"({"platform":"i","tags":"a,b","alias":"me"})");

  // Refused at once: no request.
  service->setTags(TagSet{"a-b"}, std::nullopt, callback, target);
  // Too long for its packet: 6008, never sent.
  TagSet many;
  for (int i = 0; i < 30; ++i)
    many.push_back(std::string(40, static_cast<char>('a' + i % 26)) + "");
  service->setTags(many, std::nullopt, callback, target);
  ASSERT_TRUE(spinUntil([&] { return codes.size() == 3; }));
  EXPECT_EQ(codes[1], kTagAliasInvalidTags);
  EXPECT_EQ(codes[2], kTagAliasRequestTooLong);
  EXPECT_EQ(server.tagAliasRequests().size(), 1u);

  // No answer: 6002 after 20 s, once.
  server.setTagAliasCode(std::nullopt);
  service->setTags(std::nullopt, "x", callback, target);
  ASSERT_TRUE(spinUntil([&] { return server.tagAliasRequests().size() == 2; }, 1s));
  auto asked = loop().now();
  ASSERT_TRUE(spinUntil([&] { return codes.size() == 4; }, 30s));
  EXPECT_EQ(codes[3], kTagAliasTimedOut);
  EXPECT_GE(loop().now() - asked, 19s);
  loop().advance(60s);
  EXPECT_EQ(codes.size(), 4u);

  // A target that is gone hears nothing.
  server.setTagAliasCode(0);
  target.reset();
  service->setTags(std::nullopt, "y", callback, std::weak_ptr<void>());
  loop().advance(30s);
  EXPECT_EQ(codes.size(), 4u);
  expectNoServerErrors();
}

TEST_F(PushFixture, ReportsWaitForLoginThenGoOutInOrder) {
  start();
  base::DictionaryRef launch =
      base::Dictionary::make({{kLaunchOptionsRemoteNotificationKey,
                               base::Value(base::Dictionary::make({{"aps", base::Value("x")}}))}});
  service->setupWithOption(launch);
  platform().application->setApplicationState(platform::ApplicationState::Background);
  service->handleRemoteNotification(base::Dictionary::make({{"k", base::Value(1)}}));
  service->handleRemoteNotification(base::Dictionary::make());  // empty: nothing
  platform().application->setApplicationState(platform::ApplicationState::Active);
  service->handleRemoteNotification(base::Dictionary::make({{"k", base::Value(2)}}));
  loop().advance(60s);
  service->reportInactive();
  loop().runUntilIdle();
  EXPECT_TRUE(server.reports().empty());
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] { return server.reports().size() == 5; }));
  std::vector<std::string> kinds;
  for (const std::string& json : server.reports()) {
    base::DictionaryRef report = parse(json);
    ASSERT_TRUE(report);
    // Each carries the uid known when it was sent, not when it was made.
    EXPECT_EQ(report->get("uid").intValue(), server.lastUid());
    if (base::DictionaryRef active = report->get("user_active").asDictionary()) {
      kinds.push_back(active->get("active").intValue() == 1
                          ? "active"
                          : "resign " + std::to_string(active->get("use_time").intValue()));
    } else {
      kinds.push_back("apns " + std::to_string(report->get("result").intValue()));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"active", "apns 2003", "apns 2004", "apns 2001",
                                             "resign 60"}));
}

// The time in use is the time that passed while the application was active, whatever is done to
// the wall clock meanwhile (the parameter: seconds it is set by); the report's timestamp is the
// date it resigned.
class PushClockStepTest : public PushFixture, public ::testing::WithParamInterface<double> {};

INSTANTIATE_TEST_SUITE_P(Steps, PushClockStepTest, ::testing::Values(-86400.0, 366 * 86400.0));

TEST_P(PushClockStepTest, TheTimeInUseIsTheTimeThatPassed) {
  start();
  service->setupWithOption(nullptr);
  service->registerDeviceToken(base::Bytes{0x01});
  loop().advance(30s);
  wallStep = GetParam();
  loop().advance(30s);
  service->reportInactive();
  base::DictionaryRef resign;
  ASSERT_TRUE(spinUntil([&] {
    for (const std::string& json : server.reports()) {
      base::DictionaryRef report = parse(json);
      base::DictionaryRef active = report ? report->get("user_active").asDictionary() : nullptr;
      if (active && active->get("active").intValue() == 0) resign = active;
    }
    return resign != nullptr;
  }));
  EXPECT_EQ(resign->get("use_time").intValue(), 60);
  EXPECT_EQ(resign->get("timestamp").intValue(), static_cast<int64_t>(1.4e9 + GetParam()) + 60);
}

TEST_F(PushFixture, NoAcknowledgementWithinTenSecondsCloses) {
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] {
    return server.loggedIn() && server.count(13) == 1 && session().sendingRequestCount() == 0;
  }));
  server.setAcks(false);
  loop().advance(290s);
  ASSERT_TRUE(spinUntil([&] { return server.count(2) == 1; }, 1s));
  auto sent = loop().now();
  ASSERT_TRUE(spinUntil([&] { return !session().isSetuped(); }, 15s));
  EXPECT_GE(loop().now() - sent, 9900ms);
  EXPECT_EQ(*session().lastReconnectDelay(), 2s);
  server.setAcks(true);
  int logins = server.loginCount();
  ASSERT_TRUE(spinUntil([&] { return server.loginCount() == logins + 1; }, 10s));
  expectNoServerErrors();
}

// While the main loop is behind (its queue of messages full) the connection is not read, so an
// acknowledgement may wait in it unread: that is no server's silence, and the session stays.
TEST_F(PushFixture, AnAcknowledgementUnreadWhileTheMainLoopIsBehindClosesNothing) {
  auto behind = std::make_shared<platform::FakeRunLoop>();  // never run: its queue fills up
  start(behind);
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] {
    return server.loggedIn() && server.count(13) == 1 && session().sendingRequestCount() == 0;
  }));
  server.setWindow(SIZE_MAX);
  server.sendDispatches(numberedMessages(RPNotificationQueue::kCapacity + 8));
  ASSERT_TRUE(spinUntil([&] { return session().isReceivePaused(); }, 5s));
  const int logins = server.loginCount();
  loop().advance(290s);  // the heartbeat, whose acknowledgement is not read
  ASSERT_TRUE(spinUntil([&] { return server.count(2) == 1; }, 1s));
  loop().advance(60s);
  EXPECT_TRUE(session().isSetuped());
  EXPECT_EQ(server.loginCount(), logins);
  // Once the main loop catches up, the acknowledgement is read and nothing waits for it.
  behind->runUntilIdle();
  ASSERT_TRUE(spinUntil([&] { return session().sendingRequestCount() == 0; }, 5s));
  behind->runUntilIdle();
  EXPECT_TRUE(session().isSetuped());
  EXPECT_EQ(server.loginCount(), logins);
  expectNoServerErrors();
}

// A server dispatches only to a session it has logged in. One that floods a connection before
// answering its login (or never answering it) has its dispatches dropped: nothing waits for the
// main loop, nothing is announced or receipted, and the session goes on as before.
TEST_F(PushFixture, DispatchesBeforeTheLoginAnswerAreDropped) {
  constexpr uint32_t kEarly = 5000;
  const struct {
    const char* name;
    bool answered;
  } cases[] = {{"login answered after the flood", true}, {"login never answered", false}};
  bool registered = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A main loop that runs only when the test says: what the flood left for it waits there.
    auto behind = std::make_shared<platform::FakeRunLoop>();
    server.setDispatchesBeforeLoginAnswer(kEarly);
    server.setLoginAnswered(c.answered);
    posted.clear();
    messages.clear();
    const int logins = server.count(1);
    const int receipts = server.count(4);
    start(behind);
    if (!registered) service->registerDeviceToken(base::Bytes{0x01});
    registered = true;
    RPNotificationQueue& queue = client().messageCenter()->queue();
    if (c.answered) {
      // The answer is read after every dispatch before it.
      ASSERT_TRUE(spinUntil([&] { return session().isLogin(); }));
    } else {
      ASSERT_TRUE(
          spinUntil([&] { return server.count(1) > logins && !session().isSetuped(); }, 30s));
    }
    EXPECT_EQ(queue.messageCount(), 0u);
    if (c.answered) {
      // A dispatch after the answer is announced and receipted as always.
      server.setDispatchesBeforeLoginAnswer(0);
      server.sendDispatch(42, "{\"message\":\"after login\"}");
      ASSERT_TRUE(spinUntil([&] {
        behind->runUntilIdle();
        return !messages.empty() && server.receiptCount() > 0;
      }));
    } else {
      // No receipt waits for a login that never came.
      EXPECT_EQ(session().blockedRequestCount(), 0u);
    }
    behind->runUntilIdle();
    std::vector<std::string> announced;
    for (const base::DictionaryRef& m : messages)
      announced.emplace_back(*m->get("content").asString());
    EXPECT_EQ(announced,
              c.answered ? std::vector<std::string>{"after login"} : std::vector<std::string>{});
    // One receipt, for the dispatch after the answer; none for those before it.
    EXPECT_EQ(server.count(4) - receipts, c.answered ? 1 : 0);
    // The main loop heard of the connection only: set up, registered, logged in, closed.
    EXPECT_LE(posted.size(), 4u + messages.size());
    service.reset();
    loop().runUntilIdle();
    behind->runUntilIdle();
  }
  expectNoServerErrors();
}

TEST_F(PushFixture, LoadWithServerRestartsAnnouncesEveryMessageOnceInOrder) {
  start();
  service->registerDeviceToken(base::Bytes{0x01});
  ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }));
  constexpr uint32_t kMessages = 10000;
  std::mt19937 random(1234);
  std::vector<uint32_t> restartAt;
  for (int i = 0; i < 5; ++i) restartAt.push_back(1 + random() % kMessages);
  std::sort(restartAt.begin(), restartAt.end());
  auto target = std::make_shared<int>(0);
  std::vector<int> codes;
  auto callback = [&](int code, const std::optional<TagSet>&, const std::optional<std::string>&) {
    codes.push_back(code);
  };
  size_t nextRestart = 0;
  for (uint32_t id = 1; id <= kMessages; ++id) {
    server.sendDispatch(id, "{\"message\":\"" + std::to_string(id) + "\"}");
    while (nextRestart < restartAt.size() && restartAt[nextRestart] == id) {
      ++nextRestart;
      ASSERT_TRUE(spinUntil([&] { return server.receiptCount() + 16 >= id; }, 30s));
      server.kill();
      ASSERT_TRUE(spinUntil([&] { return !session().isSetuped(); }, 5s));
      auto closedAt = loop().now();
      platform::Duration delay = *session().lastReconnectDelay();
      // Made while the server is down: a report and a tags/alias call.
      service->reportInactive();
      service->setTags(std::nullopt, "down" + std::to_string(nextRestart), callback, target);
      loop().runUntilIdle();
      server.restart();
      ASSERT_TRUE(spinUntil([&] { return server.loggedIn(); }, 700s));
      EXPECT_GE(loop().now() - closedAt, delay);
    }
    if (id % 16 == 0) {
      ASSERT_TRUE(spinUntil([&] { return server.receiptCount() + 16 >= id; }, 30s));
    }
  }
  ASSERT_TRUE(spinUntil([&] { return server.unreceiptedCount() == 0; }, 60s));
  ASSERT_TRUE(spinUntil([&] { return messages.size() >= kMessages; }, 10s));
  // Every message announced exactly once and in order.
  ASSERT_EQ(messages.size(), kMessages);
  for (uint32_t id = 1; id <= kMessages; ++id) {
    ASSERT_EQ(*messages[id - 1]->get("content").asString(), std::to_string(id));
  }
  // Every tags/alias call answered exactly once: by the server, or by the time-out.
  ASSERT_TRUE(spinUntil([&] { return codes.size() == restartAt.size(); }, 30s));
  loop().advance(30s);
  EXPECT_EQ(codes.size(), restartAt.size());
  for (int code : codes) EXPECT_TRUE(code == 0 || code == kTagAliasTimedOut) << code;
  // The reports made while down went out after the logins, in the order made.
  std::vector<int64_t> resigned;
  for (const std::string& json : server.reports()) {
    base::DictionaryRef report = parse(json);
    base::DictionaryRef active = report ? report->get("user_active").asDictionary() : nullptr;
    if (active && active->get("active").intValue() == 0) {
      resigned.push_back(active->get("timestamp").intValue());
    }
  }
  EXPECT_EQ(resigned.size(), restartAt.size());
  EXPECT_TRUE(std::is_sorted(resigned.begin(), resigned.end()));
  auto stored = platform::PropertyList::readFile(client().userDefaults()->path());
  EXPECT_TRUE(stored.ok());
  struct stat info {};
  ASSERT_EQ(::stat(client().userDefaults()->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  expectNoServerErrors();
}

}  // namespace
}  // namespace portico::sdk::push
