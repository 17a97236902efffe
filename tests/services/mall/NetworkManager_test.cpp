/*
 * Drives a NetworkManager over real HTTP against a loopback mall server and checks three things:
 * the envelope that goes out, the reply object that comes back and the lines written to the log. A
 * test makes a manager, calls send, which registers an observer for that one reply object before
 * the request starts, and then spins the loop until enough replies are recorded in posted. The
 * engine context and the log sink are process-wide, so the fixture installs its own and puts them
 * back afterwards. The last test needs no fixture and checks the cipher, digest and Base64 helpers
 * directly.
 */
#include "services/mall/NetworkManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "container/Reachability.h"
#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/fake/FakeProxySettings.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "services/mall/Crypto.h"
#include "services/mall/LiteJsonBase.h"
#include "services/mall/NetWorkRequest.h"
#include "services/mall/NetWorkResponse.h"
#include "tests/services/mall/LoopbackMallServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::services::mall {
namespace {

using base::Value;
using testing::LoopbackMallServer;
using testing::MallCall;
using testing::MallReply;

// The two keys a manager uses when its settings name none. Both are 16 characters long, so the
// rule that cuts or pads a key to 16 bytes leaves them as they are.
constexpr const char* kGeneral = "7301946258314067";
constexpr const char* kOrderState = "qGwNuhRkZbTmLxEa";

// A manager of the test's own (not the shared one) talking to a loopback mall server through an
// engine context of the fixture's; every posted reply is recorded.
class NetworkManagerTest : public portico::testing::PlatformFixture {
 protected:
  NetworkManagerTest() {
    // The sink captures this, so it has to be taken out again before logLines is destroyed.
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
    http::WireHTTPContext::Services services = http::WireHTTPContext::servicesFrom(platform());
    services.proxySettings = std::make_shared<platform::net::FakeProxySettings>();
    // The managers are made with this context; the engine's class-level calls made while
    // their requests run read the installed one.
    engine_ = http::WireHTTPContext::create(services);
    // install hands back the context it replaces; it is kept so that the destructor can restore it
    // for later tests.
    previousEngine_ = http::WireHTTPContext::install(engine_);
  }
  ~NetworkManagerTest() override {
    // The order matters: the manager goes while its own context is still installed, then the
    // earlier context returns. The sink is cleared last, so a line logged during either step still
    // lands in a live logLines.
    manager.reset();
    http::WireHTTPContext::install(std::move(previousEngine_));
    base::setLogSink({});
  }

  void makeManager(NetworkSettings settings) {
    // Settings are handed over at construction, so a test that changes them must call this again;
    // the fixture then lets go of the earlier manager.
    manager = std::make_shared<NetworkManager>(platform(), std::move(settings), engine_);
  }
  void makeManager() {
    NetworkSettings settings;
    settings.serviceBaseURL = server.baseURL();
    makeManager(settings);
  }

  // Sends `name` and records the replies posted for it.
  std::shared_ptr<NetWorkResponse> send(const std::string& name,
                                        base::DictionaryRef content = nullptr) {
    // The reply object doubles as the notification's sender. Observing the pair of name and object
    // keeps two sends of the same operation apart.
    auto response = std::make_shared<NetWorkResponse>();
    observers_.push_back(notifications().addObserver(
        name, response.get(),
        [this, response](const platform::Notification&) { posted.push_back(response); }));
    // The observer must already be in place here, because a refused request posts its reply before
    // sendRequest returns.
    manager->sendRequest(name, content, response);
    return response;
  }

  void waitForPosts(size_t count) {
    // Returns once at least count replies have been posted, counted from the last clear of posted.
    // A test that needs an exact number asserts the size afterwards.
    spinUntil([&] { return posted.size() >= count; }, std::chrono::seconds(30), "the replies");
  }

  bool loggedContaining(std::string_view text) const {
    for (const std::string& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  LoopbackMallServer server;
  std::shared_ptr<NetworkManager> manager;
  std::vector<std::shared_ptr<NetWorkResponse>> posted;
  std::vector<std::string> logLines;
  std::shared_ptr<http::WireHTTPContext> engine_;
  std::shared_ptr<http::WireHTTPContext> previousEngine_;

 private:
  // Declared last and so destroyed first, ahead of the posted vector that the observers' callbacks
  // write to.
  std::vector<platform::ObserverToken> observers_;
};

TEST_F(NetworkManagerTest, AnOperationWithoutParametersSendsTheExactEnvelope) {
  makeManager();
  send("VELKGetAreaInfoList");
  waitForPosts(1);
  ASSERT_EQ(server.calls().size(), 1u);
  MallCall call = server.calls().front();
  EXPECT_EQ(call.http.method, "POST");
  EXPECT_EQ(call.http.path(), "/MallMobileService.asmx/VELKGetAreaInfoList");
  EXPECT_EQ(call.http.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(call.http.header("dataType"), "json");
  EXPECT_EQ(call.http.header("Content-Length"), std::to_string(call.http.body.size()));
  // The whole body, up to the order of the five members.
  std::string expected =
      "{'JsonText':'{\"content\":\"\",\"method\":\"VELKGetAreaInfoList\",\"timestamp\":"
      "\"8575554598808\",\"phone\":\"K71962QWMM5830HTRZ415\",\"verify\":"
      "\"WTPK560QM84HZB905614\"}'}";
  // The order of the members is not fixed, so the text cannot be compared directly. Equal length
  // together with equal parsed members pins the body down to everything but that order.
  EXPECT_EQ(call.http.body.size(), expected.size());
  EXPECT_EQ(call.outer, Value(base::Dictionary::make({{"content", ""},
                                                      {"method", "VELKGetAreaInfoList"},
                                                      {"timestamp", "8575554598808"},
                                                      {"phone", "K71962QWMM5830HTRZ415"},
                                                      {"verify", "WTPK560QM84HZB905614"}})));
  // Without parameters nothing is sealed, so the line that reports the size of the plain content
  // is not written either.
  EXPECT_FALSE(loggedContaining("content string is"));
  // The verify token is masked in the log.
  EXPECT_TRUE(loggedContaining("------json: {'JsonText':'"));
  EXPECT_FALSE(loggedContaining("WTPK560QM84HZB905614"));
}

// The log tells what was sent and answered without the device identifier, the token or the
// sealed parameters and reply (whose key is built in), whole or in part.
TEST_F(NetworkManagerTest, TheLogHoldsNoIdentifierTokenOrSealedData) {
  NetworkSettings settings;
  settings.serviceBaseURL = server.baseURL();
  settings.deviceIdentifier = "IMEI-356938035643809";
  settings.verify = "TOKEN-77AB";
  makeManager(settings);
  server.setHandler([](const MallCall&) {
    MallReply reply;
    reply.content = base::makeDictionary({{"user", "u-SECRET-CODE"}, {"points", 9}});
    return reply;
  });
  send("VELKGetUserPoint", base::Dictionary::make({{"UserCode", "u-SECRET-CODE"}}));
  waitForPosts(1);
  ASSERT_EQ(server.calls().size(), 1u);
  base::DictionaryRef outer = server.calls().front().outer.asDictionary();
  ASSERT_TRUE(outer);
  std::string sealed(*outer->get("content").asString());
  // The loop below searches for the first 16 characters, so the sealed text must be longer than
  // that for the search to cover only a part of it.
  ASSERT_GT(sealed.size(), 16u);
  EXPECT_EQ(outer->get("phone"), Value("IMEI-356938035643809"));  // sent as it is
  // The mask is 20 stars, the length of this identifier: 5 characters of prefix and 15 digits.
  EXPECT_TRUE(loggedContaining("\"phone\":\"" + std::string(20, '*') + "\""));
  // Parts are searched for, not just whole values: the digits without their prefix and the start
  // of the sealed text would show up even if the log masked or shortened only some of it.
  for (const std::string& secret : {std::string("356938035643809"), std::string("TOKEN-77AB"),
                                    sealed.substr(0, 16), std::string("u-SECRET-CODE")}) {
    EXPECT_FALSE(loggedContaining(secret)) << secret;
  }
  // The reply's envelope ({"d":"{\"result\":...,\"content\":\"<sealed>\"}"}) is not logged.
  EXPECT_TRUE(loggedContaining("Network Response: ("));
  EXPECT_FALSE(loggedContaining("{\"d\""));
}

// The near misses show that the order-state key is chosen by the exact operation name: a trailing
// X or a change to lower case falls back to the general key.
TEST_F(NetworkManagerTest, OnlyTheTwoOrderStateOperationsUseTheOrderStateKey) {
  makeManager();
  struct Case {
    std::string name;
    std::string key;
  } cases[] = {{"VELKUpdateOrderState", kOrderState},
               {"VELKUpdateOrderStateToReconciliation", kOrderState},
               {"VELKUpdateOrderStateX", kGeneral},
               {"velkupdateorderstate", kGeneral},
               {"VELKGetUserPoint", kGeneral}};
  // Replies are sealed with the general key whatever the operation.
  server.setHandler([](const MallCall& call) {
    MallReply reply;
    reply.content = base::makeDictionary({{"echo", call.operation}});
    return reply;
  });
  Value parameters = base::makeDictionary({{"OrderNum", "N-1/+"}});
  // All five requests go out before any reply is awaited, so they may arrive in any order; the
  // checks below find each call by its name instead of its position.
  for (const Case& c : cases) send(c.name, parameters.asDictionary());
  waitForPosts(std::size(cases));
  std::vector<MallCall> calls = server.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (const Case& c : cases) {
    // Without this flag a missing call would pass unnoticed, since the inner loop would simply
    // check nothing.
    bool seen = false;
    for (const MallCall& call : calls) {
      if (call.operation != c.name) continue;
      seen = true;
      EXPECT_EQ(call.key, c.key) << c.name;
      EXPECT_EQ(call.parameters, parameters) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
  }
  for (const auto& r : posted) {
    EXPECT_TRUE(r->result()) << r->method();
    EXPECT_EQ(r->content(), Value(base::makeDictionary({{"echo", r->method()}})));
  }
  // The log gives a length in place of the text: {"OrderNum":"N-1/+"} is 10 + 1 + 7 characters and
  // two braces, 20 in all.
  EXPECT_TRUE(loggedContaining("content string is : (20 bytes)"));
  EXPECT_FALSE(loggedContaining("N-1/+"));
}

TEST_F(NetworkManagerTest, RepliesEndInTheSpecifiedReplyObject) {
  makeManager();
  struct Case {
    const char* name;
    MallReply reply;
    bool result;
    // No value and an empty string are different outcomes: an absent content gives no value, an
    // empty content gives "".
    std::optional<std::string> contentString;
    Value content;
    std::optional<std::pair<std::string, int64_t>> error;  // domain, code
  };
  // Text content goes out as given, which lets a row supply text that is already sealed or that
  // cannot be opened at all.
  auto reply = [](bool result, Value content) {
    MallReply r;
    r.result = result;
    r.content = std::move(content);
    return r;
  };
  // A raw body replaces the whole envelope, for replies that break before there is any content to
  // open.
  auto raw = [](int status, std::string body) {
    MallReply r;
    r.status = status;
    r.rawBody = std::move(body);
    return r;
  };
  // Sealed with the right key, so decryption succeeds and only the parse of the decrypted text
  // fails; contentString then keeps that text.
  std::string sealedNonJson = LoopbackMallServer::seal(kGeneral, "not json");
  // A refusal is not an error: it keeps the service's text, leaves content null and sets no error.
  // Content is decoded only when result is true. The "empty" and "undecryptable" rows both end
  // with the string "", but only the second fails, with the parser's end-of-input code. An HTTP
  // status of 500 becomes the error's code, and inner text that is not JSON gives a false result
  // with no error.
  std::vector<Case> cases = {
      {"decoded", reply(true, base::makeDictionary({{"points", 120}, {"name", "caf\xC3\xA9"}})),
       true, "{\"points\":120,\"name\":\"caf\xC3\xA9\"}",
       base::makeDictionary({{"points", 120}, {"name", "caf\xC3\xA9"}}), std::nullopt},
      {"empty", reply(true, ""), true, "", Value(), std::nullopt},
      {"absent", reply(true, Value()), true, std::nullopt, Value(), std::nullopt},
      {"refusedText", reply(false, "no points"), false, "no points", Value(), std::nullopt},
      {"refusedObject", reply(false, base::makeDictionary({{"why", "late"}})), false,
       "{\"why\":\"late\"}", Value(), std::nullopt},
      {"refusedNumber", reply(false, 7), false, std::nullopt, Value(), std::nullopt},
      {"http500", raw(500, "<fault/>"), false, "", Value(),
       std::pair<std::string, int64_t>{kServerResponseErrorDomain, 500}},
      {"notJson", raw(200, "<html>"), false, std::nullopt, Value(),
       std::pair<std::string, int64_t>{kLiteJsonErrorDomain, kLiteJsonExpected}},
      {"undecryptable", reply(true, "QUJDRA=="), false, "", Value(),
       std::pair<std::string, int64_t>{kLiteJsonErrorDomain, kLiteJsonEndOfInput}},
      {"decryptsToNonJson", reply(true, sealedNonJson), false, "not json", Value(),
       std::pair<std::string, int64_t>{kLiteJsonErrorDomain, kLiteJsonExpected}},
      {"topLevelArray", raw(200, "[1]"), false, std::nullopt, Value(),
       std::pair<std::string, int64_t>{kLiteJsonErrorDomain, kLiteJsonNotJson}},
      {"dNotText", raw(200, "{\"d\":{\"result\":true}}"), false, std::nullopt, Value(),
       std::pair<std::string, int64_t>{kLiteJsonErrorDomain, kLiteJsonNotJson}},
      {"innerNotJson", raw(200, "{\"d\":\"oops\"}"), false, std::nullopt, Value(), std::nullopt},
      // A body past the engine's limit is a transport failure, not a reply.
      {"tooLarge",
       raw(200, std::string(http::WireHTTPRequest::kDefaultMaximumResponseBodySize + 1, ' ')),
       false, "", Value(),
       std::pair<std::string, int64_t>{http::kWireHTTPRequestErrorDomain,
                                       http::kConnectionFailureErrorType}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setHandler([&](const MallCall&) { return c.reply; });
    // Cleared for each case, so the wait below is met by this case's reply and not by an earlier
    // one.
    posted.clear();
    // Each case gets an operation name of its own, which lets the log check after the loop pick
    // out a single one.
    std::shared_ptr<NetWorkResponse> r = send(std::string("VELKCase_") + c.name);
    waitForPosts(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.front(), r);
    EXPECT_EQ(r->method(), std::string("VELKCase_") + c.name);
    EXPECT_EQ(r->result(), c.result);
    EXPECT_EQ(r->contentString(), c.contentString);
    EXPECT_EQ(r->content(), c.content);
    if (c.error) {
      ASSERT_TRUE(r->error());
      EXPECT_EQ(r->error()->domain(), c.error->first);
      EXPECT_EQ(r->error()->code(), c.error->second);
    } else {
      EXPECT_FALSE(r->error());
    }
    // Only a reply with the server's own envelope carries a timestamp; the raw and non-200 rows
    // have none to compare. It is checked for refused and undecryptable replies too.
    if (c.reply.rawBody == std::nullopt && c.reply.status == 200) {
      EXPECT_EQ(r->timestamp(), Value("20240101"));
    }
  }
  EXPECT_TRUE(loggedContaining("error parser content after decypt"));
  EXPECT_TRUE(loggedContaining("RequestMethod = VELKCase_decoded"));
  // Decrypted content never reaches the log.
  EXPECT_FALSE(loggedContaining("\"points\":120"));
  // Requests leave the manager's count however they end, failures included.
  EXPECT_EQ(manager->requestCount(), 0u);
}

TEST_F(NetworkManagerTest, AnUnreachableServiceIsRefusedBeforeSendRequestReturns) {
  makeManager();
  manager->setHostStatus(0);
  std::shared_ptr<NetWorkResponse> r = send("VELKGetUserPoint", base::Dictionary::make({{"a", 1}}));
  // There is deliberately no wait before this line: the reply has to be there as soon as send
  // returns.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(r->result());
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->domain(), kNetworkInvalidErrorDomain);
  EXPECT_EQ(r->error()->code(), 9);
  EXPECT_EQ(r->error()->localizedDescription(), "Network Invalid...");
  EXPECT_EQ(r->contentString(), "");
  EXPECT_EQ(manager->requestCount(), 0u);

  // A request that does reach the server afterwards shows it saw nothing before.
  manager->setHostStatus(2);
  send("VELKGetAreaInfoList");
  // Two, because the refused request's reply is still in posted.
  waitForPosts(2);
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls().front().operation, "VELKGetAreaInfoList");
}

TEST_F(NetworkManagerTest, CancelledRequestsPostNothing) {
  makeManager();
  server.setHandler([](const MallCall& call) {
    MallReply reply;
    // The order calls get no answer, so they are still outstanding when they are cancelled.
    reply.stall = call.operation == "VELKGetUserOrders";
    reply.content = "";
    return reply;
  });
  // The server wakes the loop when a call arrives.
  std::shared_ptr<platform::RunLoop> loop = platform().mainRunLoop;
  // The empty task is enough: it makes the loop turn, so the condition of the spin below is looked
  // at again.
  server.setOnCall([loop] { loop->post([] {}); });
  send("VELKGetUserOrders");
  send("VELKGetUserOrders");
  // Both calls must have reached the server first, otherwise the cancellation would not be tested
  // on requests in flight.
  spinUntil([&] { return server.calls().size() >= 2; }, std::chrono::seconds(30), "the calls");
  EXPECT_EQ(manager->requestCount(), 2u);
  // One call cancels every outstanding request of that name, here both of them.
  manager->cancelHttpRequest("VELKGetUserOrders");
  EXPECT_EQ(manager->requestCount(), 0u);
  // Silence cannot be waited for, so a third request supplies a reply. A reply from a cancelled
  // request that was posted by then would make the size differ from one.
  send("VELKGetGoodsAlbum");
  waitForPosts(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted.front()->method(), "VELKGetGoodsAlbum");
  EXPECT_TRUE(posted.front()->result());
}

TEST_F(NetworkManagerTest, WithoutAServiceAddressEveryCallFailsLikeATransportFailure) {
  makeManager(NetworkSettings{});
  std::shared_ptr<NetWorkResponse> r = send("VELKGetAreaInfoList");
  waitForPosts(1);
  EXPECT_FALSE(r->result());
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->domain(), http::kWireHTTPRequestErrorDomain);
  EXPECT_EQ(r->error()->code(), http::kUnableToCreateRequestErrorType);
  // Like the oversized reply in the table above, a failure in the transport leaves an empty string
  // and not a missing one.
  EXPECT_EQ(r->contentString(), "");
  EXPECT_TRUE(loggedContaining("no valid ServiceBaseURL"));
}

TEST_F(NetworkManagerTest, ConfiguredKeysAndTokensAreWhatTheServerReceives) {
  // The general key has 20 characters and the order-state key 5, so one is cut and the other
  // padded on the way to the cipher.
  base::DictionaryRef entry = base::Dictionary::make({{"ServiceBaseURL", server.baseURL()},
                                                      {"GeneralKey", "another general key!"},
                                                      {"OrderStateKey", "short"},
                                                      {"Verify", "TOKEN-2"},
                                                      {"DeviceIdentifier", "DEVICE-9"}});
  NetworkSettings settings = NetworkSettings::fromDictionary(entry);
  EXPECT_FALSE(settings.reachabilityHost);
  LoopbackMallServer keyed({"another general key!", "short"});
  // Replaces the address from the entry, so the requests go to the server that knows these two
  // keys.
  settings.serviceBaseURL = keyed.baseURL();
  makeManager(settings);
  keyed.setHandler([](const MallCall&) {
    MallReply reply;
    reply.content = base::makeArray({1, 2});
    // The manager opens replies with the general key even for the order-state operation, so both
    // replies are sealed with that one.
    reply.sealKey = "another general key!";
    return reply;
  });
  send("VELKCancelOrder", base::Dictionary::make({{"OrderNum", "1"}}));
  send("VELKUpdateOrderState", base::Dictionary::make({{"OrderNum", "2"}}));
  waitForPosts(2);
  std::vector<MallCall> calls = keyed.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const MallCall& call : calls) {
    base::DictionaryRef outer = call.outer.asDictionary();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->get("verify"), Value("TOKEN-2"));
    EXPECT_EQ(outer->get("phone"), Value("DEVICE-9"));
    EXPECT_EQ(call.key,
              call.operation == "VELKUpdateOrderState" ? "short" : "another general key!");
  }
  for (const auto& r : posted) EXPECT_EQ(r->content(), Value(base::makeArray({1, 2})));
}

TEST_F(NetworkManagerTest, TheSharedManagerIsMadeOnceWithTheFirstSettings) {
  SharedNetworkManager slot(engine_);
  EXPECT_EQ(slot.manager(), nullptr);
  // Before any manager exists the slot answers with the built-in identifier.
  EXPECT_EQ(slot.deviceIdentifier(), "K71962QWMM5830HTRZ415");
  NetworkSettings first;
  first.deviceIdentifier = "FIRST";
  auto shared = slot.managerFor(platform(), first);
  // The second settings are ignored: the slot returns the manager it already has, and the
  // identifier stays "FIRST".
  EXPECT_EQ(slot.managerFor(platform(), NetworkSettings{}), shared);
  EXPECT_EQ(slot.manager(), shared);
  EXPECT_EQ(slot.deviceIdentifier(), "FIRST");
  auto certification = std::find_if(
      NetWorkRequest::operations().begin(), NetWorkRequest::operations().end(),
      [](const auto& operation) { return operation.name == "VELKSafetyCertification"; });
  ASSERT_NE(certification, NetWorkRequest::operations().end());
  // MobileSn comes from the identifier passed in, not from an option; the options here hold only
  // v1.
  EXPECT_EQ(NetWorkRequest::parameters(*certification, *base::Dictionary::make({{"v1", "a"}}),
                                       slot.deviceIdentifier())
                ->get("MobileSn"),
            Value("FIRST"));
  // With no reachability host in the settings nothing is watched, and the status starts at 2,
  // which lets requests through.
  EXPECT_EQ(shared->hostStatus(), 2u);
  EXPECT_EQ(shared->hostReach(), nullptr);
}

TEST_F(NetworkManagerTest, AnHttpsServiceMustPresentATrustedCertificate) {
  // Declared before the certificate, so the folder outlives the object that uses files in it.
  portico::testing::TempDir folder;
  portico::testing::TlsTestCertificate certificate(folder.path());
  LoopbackMallServer secure({kGeneral},
                            {certificate.certificateFile(), certificate.privateKeyFile()});
  secure.setHandler([](const MallCall&) {
    MallReply reply;
    reply.content = base::makeDictionary({{"secure", true}});
    return reply;
  });
  NetworkSettings settings;
  settings.serviceBaseURL = secure.baseURL();
  makeManager(settings);
  std::shared_ptr<NetWorkResponse> untrusted = send("VELKGetAreaInfoList");
  waitForPosts(1);
  EXPECT_FALSE(untrusted->result());
  ASSERT_TRUE(untrusted->error());
  EXPECT_EQ(untrusted->error()->domain(), http::kWireHTTPRequestErrorDomain);
  // The connection fails before a request is handed to the server, so it has recorded no call.
  EXPECT_TRUE(secure.calls().empty());

  // The trust setting is read from the settings, so a new manager is made; the server and its
  // certificate stay the same.
  settings.trustedCertificatesPath = certificate.caFile();
  makeManager(settings);
  std::shared_ptr<NetWorkResponse> trusted = send("VELKGetAreaInfoList");
  waitForPosts(2);
  EXPECT_TRUE(trusted->result());
  EXPECT_EQ(trusted->content(), Value(base::makeDictionary({{"secure", true}})));
}

TEST_F(NetworkManagerTest, AReachabilityHostIsWatchedButDoesNotMoveTheStatus) {
  NetworkSettings settings;
  settings.serviceBaseURL = server.baseURL();
  settings.reachabilityHost = "mall.example:8000";
  makeManager(settings);
  ASSERT_NE(manager->hostReach(), nullptr);
  // Posted by hand with the manager's own reachability object as the sender, as a real change
  // would be.
  notifications().post(container::kReachabilityChangedNotification, manager->hostReach());
  EXPECT_EQ(manager->hostStatus(), 2u);
}

TEST(CryptoTest, HelpersAndTheKeyBlockRule) {
  std::string abcd = "abcd";
  // This helper leaves off the "=" padding that base64encode keeps for the same four bytes.
  EXPECT_EQ(Crypto::newStringInBase64FromData(base::bytesOf(abcd)), "YWJjZA");
  EXPECT_EQ(Crypto::base64encode("abcd"), "YWJjZA==");
  EXPECT_EQ(Crypto::base64encode(""), "");
  // The length of 5 puts a real zero byte into the string. Encoding stops there, so only "ab" is
  // encoded.
  EXPECT_EQ(Crypto::base64encode(std::string("ab\0cd", 5)), "YWI=");
  EXPECT_EQ(Crypto::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Crypto::md5Digest(base::bytesOf("abc")).size(), 16u);
  // Keys are cut or zero-padded to 16 bytes.
  std::string plain = "{\"a\":1}";
  auto cut = Crypto::AES128EncryptWithKey("7301946258314067-and-more", base::bytesOf(plain));
  auto exact = Crypto::AES128EncryptWithKey("7301946258314067", base::bytesOf(plain));
  ASSERT_TRUE(cut && exact);
  EXPECT_EQ(*cut, *exact);
  // The 7 bytes of plain text are padded up to one 16-byte block.
  EXPECT_EQ(exact->size(), 16u);
  auto padded = Crypto::AES128EncryptWithKey("short", base::bytesOf(plain));
  ASSERT_TRUE(padded);
  // Five letters and eleven zero bytes make 16. The explicit length is needed, as the string would
  // otherwise end at the first zero.
  EXPECT_EQ(*padded, *Crypto::AES128EncryptWithKey(std::string("short\0\0\0\0\0\0\0\0\0\0\0", 16),
                                                   base::bytesOf(plain)));
  auto back = Crypto::AES128DecryptWithKey("short", *padded);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  // 15 bytes are not a whole number of blocks, so there is no result.
  EXPECT_FALSE(Crypto::AES128DecryptWithKey("short", base::Bytes(15, 1)));
  // A wrong key may be noticed through bad padding or may yield meaningless bytes. Both are
  // accepted, as long as the original text does not come back.
  EXPECT_FALSE(Crypto::AES128DecryptWithKey("other", *padded) &&
               *Crypto::AES128DecryptWithKey("other", *padded) ==
                   base::Bytes(plain.begin(), plain.end()));
}

}  // namespace
}  // namespace portico::services::mall
