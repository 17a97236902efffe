/*
 * Runs the usage calls against a loopback server and checks three things: the bytes an operation
 * sends, how a reply turns into a flag and a message, and which codes answer when no usable reply
 * comes. A test sets the reply where it needs a special one, makes the call, then looks at the
 * recorded upload or the returned value. The calls take their address and identity from global_,
 * so a test that needs a dead address or another server changes its base URL first.
 */
#include "analytics/UsageNetwork.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/analytics/UsageFixture.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::analytics {
namespace {

// The calls are made directly on global_, without a UsageAgent, so a result is the call's own and
// no archive takes part.
class UsageNetworkTest : public UsageFixture {
 protected:
  UsageNetworkTest() : global_(platform().urlLoader) {
    global_.setBaseURL(server_.baseURL());
    global_.usageUDID = [] { return std::string("dev-id"); };
    // The & is expected unescaped in the golden bodies, like the + and & in the event below.
    global_.userId = [] { return std::string("u&1"); };
  }

  // The one upload the last call made.
  testing::UsageUpload last() {
    // EXPECT_FALSE records the failure but lets the test run on, so the empty case returns a blank
    // upload instead of calling back() on an empty vector.
    auto uploads = server_.uploads();
    EXPECT_FALSE(uploads.empty());
    return uploads.empty() ? testing::UsageUpload{} : uploads.back();
  }

  Global global_;
};

TEST_F(UsageNetworkTest, EachOperationSendsItsGoldenBody) {
  Event event;
  event.event_id = "E+1";
  event.time = "2026-03-10 12:00:00";
  event.activity = "a&b";
  event.label = "";
  // Sent as a text, not as nested JSON: the golden body holds it under "attachment" with its
  // quotes escaped.
  event.json = "{\"k\":\"v\"}";
  event.version = "2.5";
  event.acc = 5;
  ClientData client;
  client.platform = "iOS";
  client.os_version = "8.4";
  client.language = "en";
  client.resolution = "750x1334";
  client.deviceid = "d";
  // An empty text is still sent, as "". The same goes for mccmnc, which is not set here but stands
  // in the golden body.
  client.userid = "";
  client.version = "2.5";
  client.network = "WIFI";
  client.devicename = "iPhone7,2";
  client.modulename = "iPhone";
  client.time = "t";
  client.isjailbroken = "0";
  ErrorLog error;
  error.time = "t";
  error.stackTrace = "boom\nframe";
  error.version = "2.5";
  error.osVersion = "8.4";
  error.deviceID = "iPhone7,2";
  // Differs from the "K" given to the call to show which one wins: the golden body has "K".
  error.appkey = "record-key";
  error.activity = "com.portico.demo";
  Tag tag;
  tag.deviceid = "d";
  tag.tags = "t1";
  tag.productkey = "pk";

  // The call is wrapped in a function so that it runs inside the loop, right before last() reads
  // its upload.
  struct Case {
    std::function<CommonReturn()> call;
    std::string path;   // the request's path
    std::string query;  // what follows "?"
    std::string json;
  };
  // Bodies are compared as text, so the order of the keys counts as well as their values. The
  // update check is given "9.9" but sends "1.0": the version does not come from that argument. A
  // tag's body carries its own productkey and no "K".
  const Case cases[] = {
      {[&] { return postEventDao::postEvent(global_, "K", event); }, "/usage/event.php", "",
       "{\"event_identifier\":\"E+1\",\"time\":\"2026-03-10 12:00:00\",\"activity\":\"a&b\","
       "\"label\":\"\",\"attachment\":\"{\\\"k\\\":\\\"v\\\"}\",\"version\":\"2.5\","
       "\"userid\":\"u&1\",\"deviceid\":\"dev-id\",\"acc\":5,\"appkey\":\"K\"}"},
      {[&] { return PostClientDataDao::postClient(global_, "K", client); }, "/usage/clientdata.php",
       "",
       "{\"platform\":\"iOS\",\"os_version\":\"8.4\",\"language\":\"en\",\"resolution\":"
       "\"750x1334\",\"deviceid\":\"d\",\"appkey\":\"K\",\"userid\":\"\",\"mccmnc\":\"\","
       "\"version\":\"2.5\",\"network\":\"WIFI\",\"devicename\":\"iPhone7,2\",\"modulename\":"
       "\"iPhone\",\"time\":\"t\",\"isjailbroken\":\"0\"}"},
      {[&] {
         return PostClientDataDao::postUsingTime(global_, "K", "S", "s", "e", "1.000000", "p",
                                                 "2.5");
       },
       "/usage/usinglog.php", "",
       "{\"session_id\":\"S\",\"start_millis\":\"s\",\"end_millis\":\"e\",\"deviceid\":"
       "\"dev-id\",\"duration\":\"1.000000\",\"activities\":\"p\",\"appkey\":\"K\",\"version\":"
       "\"2.5\",\"userid\":\"u&1\"}"},
      {[&] {
         return PostClientDataDao::postArchiveLogs(
             global_, *base::Dictionary::make({{"appkey", base::Value("K")}}));
       },
       "/usage/uploadlog.php", "", "{\"appkey\":\"K\"}"},
      {[&] { return PostClientDataDao::postErrorLog(global_, "K", error); }, "/usage/error.php", "",
       "{\"time\":\"t\",\"stacktrace\":\"boom\\nframe\",\"version\":\"2.5\",\"os_version\":"
       "\"8.4\",\"deviceid\":\"iPhone7,2\",\"appkey\":\"K\",\"activity\":\"com.portico.demo\"}"},
      {[&] { return PostClientDataDao::postCID(global_, "K", "c1"); }, "/index.php",
       "/usage/getDeviceidCid", "{\"clientid\":\"c1\",\"deviceid\":\"dev-id\",\"appkey\":\"K\"}"},
      {[&] { return PostClientDataDao::postUserIdentifier(global_, "K", "u2"); }, "/index.php",
       "/usage/getDeviceidUserid", "{\"userid\":\"u2\",\"deviceid\":\"dev-id\",\"appkey\":\"K\"}"},
      {[&] { return GetOnlineConfigDao::getOnlineConfig(global_, "K"); }, "/index.php",
       "/usage/getOnlineConfiguration", "{\"appkey\":\"K\"}"},
      {[&] { return CheckUpdateDao::checkUpdate(global_, "K", "9.9"); }, "/index.php",
       "/usage/getApplicationUpdate", "{\"version_code\":\"1.0\",\"appkey\":\"K\"}"},
      {[&] { return PostTagDao::postTag(global_, "K", tag); }, "/index.php", "/usage/postTag",
       "{\"deviceid\":\"d\",\"tags\":\"t1\",\"productkey\":\"pk\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + c.query);
    CommonReturn result = c.call();
    EXPECT_EQ(result.flag, 1);
    EXPECT_EQ(*result.msg.asString(), "ok");
    testing::UsageUpload upload = last();
    EXPECT_EQ(upload.request.method, "POST");
    EXPECT_EQ(upload.path, c.path);
    EXPECT_EQ(upload.query, c.query);
    // The JSON follows "content=" as it is, without percent-encoding.
    EXPECT_EQ(upload.request.body, "content=" + c.json);
    EXPECT_EQ(upload.problem, "");
  }
}

TEST_F(UsageNetworkTest, RepliesAreReadByTheirFlag) {
  struct Case {
    testing::LoopbackUsageServer::Reply reply;
    int32_t flag;
    std::optional<std::string> msg;
  };
  // Flags may be numbers, numeric texts or booleans: true gives 1, and 2.9 is cut to 2. A body
  // that cannot be read gives flag 0 and a null message, even if it starts with a flag of 1, as
  // the rows with the byte FF and the lone % show. The percent-encoded row is decoded before it is
  // parsed. A dropped connection, the last row, gives the same -9 as an error status.
  const Case cases[] = {
      {{200, "{\"flag\":1,\"msg\":\"ok\"}"}, 1, "ok"},
      {{200, "{\"flag\":\"1\",\"msg\":null}"}, 1, std::nullopt},
      {{200, "{\"flag\":\"1\"}"}, 1, std::nullopt},
      {{200, "{\"flag\":true}"}, 1, std::nullopt},
      {{200, "{\"flag\":2.9,\"msg\":\"x\"}"}, 2, "x"},
      // Flags beyond 32 bits saturate: a huge success code stays a success.
      {{200, "{\"flag\":3e9}"}, INT32_MAX, std::nullopt},
      {{200, "{\"flag\":-3e9}"}, INT32_MIN, std::nullopt},
      {{200, "{\"flag\":3000000000}"}, INT32_MAX, std::nullopt},
      {{200, "{\"flag\":18446744073709551615}"}, INT32_MAX, std::nullopt},
      {{200, "{\"flag\":\"-3000000000\"}"}, INT32_MIN, std::nullopt},
      {{200, "{}"}, 0, std::nullopt},
      {{200, "%7B%22flag%22%3A1%2C%22msg%22%3A%22a%20b%22%7D"}, 1, "a b"},
      // An error status is no reply of the server's, whatever its body says.
      {{500, "{\"flag\":-1,\"msg\":\"down\"}"}, -9, "network connection error"},
      {{502, "{\"flag\":1,\"msg\":\"ok\"}"}, -9, "network connection error"},
      {{200, "<html>error</html>"}, 0, std::nullopt},
      {{200, ""}, 0, std::nullopt},
      {{200, "{\"flag\":1,\"msg\":\"\xFF\"}"}, 0, std::nullopt},
      {{200, "{\"flag\":1,\"msg\":\"100%\"}"}, 0, std::nullopt},
      {{200, "", true}, -9, "network connection error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.setReply("", c.reply);
    CommonReturn result = postEventDao::postEvent(global_, "K", Event{});
    EXPECT_EQ(result.flag, c.flag);
    if (c.msg) {
      // Ends the test here if there is no text, since the next line dereferences it.
      ASSERT_TRUE(result.msg.isString());
      EXPECT_EQ(*result.msg.asString(), *c.msg);
    } else {
      EXPECT_TRUE(result.msg.isNull());
    }
  }
  // The update check tells a reply that is no text apart.
  server_.setReply("", {200, "\xFF"});
  // Where an unreadable reply to an event gives 0, this one gives -4.
  CheckUpdateReturn update = CheckUpdateDao::checkUpdate(global_, "K", "1.0");
  EXPECT_EQ(update.flag, -4);
  EXPECT_EQ(*update.msg.asString(), "error");
  server_.setReply("", {200,
                        "{\"flag\":1,\"msg\":\"m\",\"description\":\"d\",\"version\":\"3.0\","
                        "\"fileurl\":\"http://x/a\",\"forceupdate\":\"0\",\"time\":\"t\"}"});
  update = CheckUpdateDao::checkUpdate(global_, "K", "1.0");
  EXPECT_EQ(*update.version.asString(), "3.0");
  EXPECT_EQ(*update.fileurl.asString(), "http://x/a");
  EXPECT_EQ(*update.forceUpdate.asString(), "0");
}

TEST_F(UsageNetworkTest, LocalFailuresAnswerWithTheirOwnReplies) {
  // A value JSON cannot carry: nothing is sent.
  size_t before = server_.uploadCount();
  // JSON has no date type, so the dictionary fails to serialize before a request is made.
  CommonReturn result = PostClientDataDao::postArchiveLogs(
      global_, *base::Dictionary::make({{"when", base::Value(base::Date{1})}}));
  EXPECT_EQ(result.flag, -10);
  EXPECT_EQ(*result.msg.asString(), "Json serializaion error.");
  EXPECT_EQ(server_.uploadCount(), before);
  // Nobody listens.
  global_.setBaseURL(closedBaseURL());
  result = postEventDao::postEvent(global_, "K", Event{});
  EXPECT_EQ(result.flag, -9);
  EXPECT_EQ(*result.msg.asString(), "network connection error");
}

// A server that answers without end fails the upload as a lost connection does; one that
// trickles its answer is left as soon as the agent ends (cancelUploads), and uploads after that
// fail without a request.
TEST_F(UsageNetworkTest, EndlessAndTricklingServersFailTheUpload) {
  testing::LoopbackHttpServer peer;
  auto answerEvery = [&](testing::ScriptedResponse reply) {
    // The handler keeps its own copy of the reply, because the parameter is gone once answerEvery
    // returns.
    peer.setHandler([reply](const testing::RecordedRequest&) { return reply; });
  };
  testing::ScriptedResponse endless = testing::ScriptedResponse::ok(std::string(64 * 1024, '{'));
  // The client has to give up by itself here; if it read on to the end, postEvent would not
  // return.
  endless.action = testing::ScriptedResponse::Action::kEndless;
  answerEvery(endless);
  global_.setBaseURL(peer.url("/index.php?"));
  CommonReturn result = postEventDao::postEvent(global_, "K", Event{});
  EXPECT_EQ(result.flag, -9);

  // The body is a valid success reply, so the -9 below shows that the upload was cut off and not
  // read to its end.
  testing::ScriptedResponse trickle = testing::ScriptedResponse::ok(R"({"flag":1})");
  trickle.trickle = std::chrono::seconds(5);
  answerEvery(trickle);
  std::optional<CommonReturn> trickled;
  // postEvent blocks until its answer is in, so it needs a thread of its own for cancelUploads to
  // be called meanwhile.
  std::thread upload([&] { trickled = postEventDao::postEvent(global_, "K", Event{}); });
  // The endless upload was request 1, this one is 2. Cancelling before it arrives would test a
  // refused upload, not one in flight. An ASSERT here could return with the thread still joinable,
  // which ends the program.
  EXPECT_TRUE(peer.waitForRequests(2, std::chrono::seconds(20)));
  global_.cancelUploads();
  upload.join();
  // Read only after join, so the thread's write is complete.
  ASSERT_TRUE(trickled);
  EXPECT_EQ(trickled->flag, -9);
  EXPECT_EQ(PostClientDataDao::postCID(global_, "K", "cid").flag, -9);
  // Still 2: the CID post after the cancel never reached the server.
  EXPECT_EQ(peer.requestCount(), 2u);
}

}  // namespace
}  // namespace portico::analytics
