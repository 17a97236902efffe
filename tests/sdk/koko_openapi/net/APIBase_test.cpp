/*
 * Follows a web API call from its parameters to the APIResponse its handler receives, using a
 * scripted server that records requests. Calls run asynchronously: a test waits for the first
 * visible effect and then settles, so that surplus requests or answers can still show up. An owner
 * object may file calls by their decimal sequence number, and it decides on incremental
 * authorisation and cancels by that key. Later tests cover the mapping of server and system errors
 * to SDK codes, the archiving of responses, the states of ZZAPIRequest, and the path and method
 * derived from a declared class name.
 */
#include "sdk/koko_openapi/net/APIBase.h"

#include <set>
#include <thread>

#include "base/Exception.h"
#include "platform/net/URLError.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZAPIRequest.h"
#include "sdk/koko_openapi/net/ZZOpenSDKErrorUtil.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

// A registry owner as the session object is one: it files calls by seq and records what it is
// asked.
class StubOwner : public APIBaseOwner {
 public:
  // Erasing may release the last shared pointer to the call, so a call that removes itself cannot
  // count on the registry to keep it alive.
  void deleteAPIRequestBySeq(const std::string& key) override {
    deleted.push_back(key);
    calls.erase(key);
  }
  void cancelWithRequestKey(const std::string& key) override {
    cancelled.push_back(key);
    // The call is cancelled while the registry still holds it; after the erase there would be no
    // pointer left to reach it by. A key that is not filed is still recorded, which the
    // ZZAPIRequest test uses.
    if (auto it = calls.find(key); it != calls.end()) it->second->cancel();
    deleteAPIRequestBySeq(key);
  }
  // Records the permission names and answers from a flag, so a test can pick either outcome and
  // see what was asked.
  bool zuzurivNeedPerformIncrAuth(const std::optional<std::string>&,
                                  const std::vector<std::string>& permissions) override {
    asked.insert(asked.end(), permissions.begin(), permissions.end());
    return performIncrAuth;
  }
  // Keyed by the sequence number in decimal, such as "1001", the form a call uses when it deletes
  // itself.
  std::map<std::string, std::shared_ptr<APIBase>> calls;
  std::vector<std::string> deleted, cancelled, asked;
  bool performIncrAuth = false;
};

class APIBaseTest : public KokoFixture {
 protected:
  // A call filed in `owner` (when given) delivering into `responses`.
  std::shared_ptr<APIBase> makeCall(std::vector<std::shared_ptr<APIResponse>>& responses,
                                    std::shared_ptr<StubOwner> owner = nullptr) {
    // The handler keeps a reference to the caller's vector, so the vector has to outlive the
    // delivery. Tests declare it before the call for that reason.
    auto call = APIBase::create(
        context().apiCalls(),
        [&responses](const std::shared_ptr<APIResponse>& r) { responses.push_back(r); }, "GET");
    if (owner) {
      // Filed before the owner is set, so the call can be found under its key from the moment it
      // knows its owner.
      owner->calls[std::to_string(call->seq())] = call;
      call->setOwner(owner);
    }
    return call;
  }
  std::string url(const std::string& path) { return server_.url(path); }
};

TEST_F(APIBaseTest, CallNumbersStartAt1001AndStayDistinctAcrossThreads) {
  std::vector<std::shared_ptr<APIResponse>> responses;
  EXPECT_EQ(makeCall(responses)->seq(), 1001);
  EXPECT_EQ(makeCall(responses)->seq(), 1002);
  std::vector<int32_t> seqs(800);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes the slots from t * 200 to t * 200 + 199, so the threads share no element
      // and contend for the counter alone.
      for (int i = 0; i < 200; ++i) seqs[t * 200 + i] = context().callSeq().next();
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> distinct(seqs.begin(), seqs.end());
  EXPECT_EQ(distinct.size(), 800u);
  // The two calls made above took 1001 and 1002, so the lowest number handed to the threads is
  // 1003.
  EXPECT_EQ(*distinct.begin(), 1003);
}

TEST_F(APIBaseTest, AddsTheCommonParametersAndKeepsUserDataBack) {
  // One version string feeds two parameters: "8.0" goes out whole as status_os and cut down to 8
  // as status_version.
  device_->setSystemVersion("8.0");
  device_->setMachine("iPhone7,2");
  std::vector<std::shared_ptr<APIResponse>> responses;
  auto call = makeCall(responses);
  // The caller's "xml" is there to be overridden: format=json replaces it in place and so stays
  // first in the query.
  RequestParams params{{"format", "xml"}, {"a", "1"}};
  // Kept out of the request and handed back on the response, which lets a caller recognise its own
  // call.
  params.set("userData", base::Value("mine"));
  call->openUrl(url("/user/get_simple_userinfo"), "TOKEN", "OPENID", "222222", params);
  waitFor([&] { return !responses.empty(); });
  RecordedRequest r = server_.requests().at(0);
  EXPECT_EQ(
      r.target,
      "/user/get_simple_userinfo?format=json&a=1&sdkv=2.8&sdkp=i&status_os=8.0&status_machine="
      "iPhone7%2C2&status_version=8&oauth_consumer_key=222222&access_token=TOKEN&openid=OPENID");
  EXPECT_EQ(responses[0]->userData, base::Value("mine"));
  EXPECT_EQ(responses[0]->retCode, 1);  // "{}" is no usable answer
  EXPECT_EQ(responses[0]->errorMsg, "服务器返回内容不正确");
  EXPECT_EQ(responses[0]->seq, call->seq());

  // The skey route sends skey and uin (and the cookie) instead of the token.
  responses.clear();
  auto skeyCall = makeCall(responses);
  // The missing application id leaves oauth_consumer_key out of the query instead of sending it
  // empty. As the caller gives no format here, format=json follows the device parameters.
  skeyCall->openUrlBySkey(url("/api/x"), "SK", "1234", std::nullopt, {});
  waitFor([&] { return !responses.empty(); });
  r = server_.requests().at(1);
  EXPECT_EQ(r.target,
            "/api/x?sdkv=2.8&sdkp=i&status_os=8.0&status_machine=iPhone7%2C2&"
            "status_version=8&format=json&skey=SK&uin=1234");
  EXPECT_EQ(r.header("Cookie"), "_uin=1234;_oskey=SK;uin=1234;skey=SK;");
}

TEST_F(APIBaseTest, RetriesUpToTheAllowedAttempts) {
  struct {
    ScriptedResponse answer;
    // Counts attempts in total, not extra ones: 3 means at most three requests, and 0 still sends
    // one.
    int32_t allowed;
    size_t expectedRequests;
    int32_t retCode;
  } const cases[] = {
      {ScriptedResponse::drop(), 3, 3, 1},                     // three transport failures
      {ScriptedResponse::ok("not json"), 3, 3, 1},             // three unusable answers
      {ScriptedResponse::ok("{}"), 3, 1, 1},                   // an empty object: at once
      {ScriptedResponse::ok("{\"ret\":0,\"a\":1}"), 3, 1, 0},  // success
      {ScriptedResponse::drop(), 0, 1, 1},                     // no retry at all
  };
  for (const auto& c : cases) {
    // The server keeps counting across the cases, so each case compares against the count at its
    // start.
    const size_t before = server_.requestCount();
    server_.setHandler([&](const RecordedRequest&) { return c.answer; });
    std::vector<std::shared_ptr<APIResponse>> responses;
    auto call = makeCall(responses);
    call->setNeedTriedCounts(c.allowed);
    call->openUrl(url("/r"), std::nullopt, std::nullopt, std::nullopt, {});
    waitFor([&] { return !responses.empty(); });
    // Gives a surplus retry or a second delivery time to appear. Without it the counts would be
    // checked as soon as the first response arrived.
    settle();
    EXPECT_EQ(responses.size(), 1u);
    EXPECT_EQ(server_.requestCount() - before, c.expectedRequests);
    EXPECT_EQ(responses[0]->retCode, c.retCode);
  }
  std::vector<std::shared_ptr<APIResponse>> unused;
  auto call = makeCall(unused);
  // Values above the maximum are cut to 3 rather than refused.
  call->setNeedTriedCounts(5);
  EXPECT_EQ(call->needTriedCounts(), 3);
}

// A call answered "permission missing" asks its owner about an incremental authorisation.
// Performed, the server's answer goes on to the handler; declined, the application takes over:
// nothing is delivered, and the call leaves its owner's registry.
TEST_F(APIBaseTest, DeclinedIncrementalAuthorizationDeliversNothing) {
  server_.setHandler(
      [](const RecordedRequest&) { return ScriptedResponse::ok("{\"ret\":100030}"); });
  for (bool perform : {false, true}) {
    auto owner = std::make_shared<StubOwner>();
    owner->performIncrAuth = perform;
    std::vector<std::shared_ptr<APIResponse>> responses;
    auto call = makeCall(responses, owner);
    const std::string key = std::to_string(call->seq());
    call->openUrl(url("/user/get_simple_userinfo/"), "T", "O", "1", {});
    call.reset();  // the registry holds it
    // Waits for the question to the owner and not for a response, because the declined case
    // delivers none and the wait would not end.
    waitFor([&] { return !owner->asked.empty(); });
    settle();
    // The permission is the last path segment of the URL, here without its trailing slash.
    EXPECT_EQ(owner->asked, std::vector<std::string>{"get_simple_userinfo"});
    ASSERT_EQ(responses.size(), perform ? 1u : 0u);
    if (perform) {
      // retCode describes the exchange itself, which succeeded. The server's own code 100030 stays
      // in the JSON for the receiver to interpret.
      EXPECT_EQ(responses[0]->retCode, 0);
      EXPECT_EQ(responses[0]->jsonResponse->get("ret").intValue(), 100030);
    }
    // After a normal delivery the call stays filed and its removal is left to the receiver; here
    // nobody removes it, so one entry remains.
    EXPECT_EQ(owner->deleted, perform ? std::vector<std::string>{} : std::vector<std::string>{key});
    EXPECT_EQ(owner->calls.size(), perform ? 1u : 0u);
  }
  // Without a handler the call removes itself from its owner's registry.
  server_.setHandler([](const RecordedRequest&) { return ScriptedResponse::ok("{\"a\":1}"); });
  auto owner = std::make_shared<StubOwner>();
  std::vector<std::shared_ptr<APIResponse>> responses;
  auto call = makeCall(responses, owner);
  call->setHandler({});
  call->openUrl(url("/x"), std::nullopt, std::nullopt, std::nullopt, {});
  const std::string key = std::to_string(call->seq());
  call.reset();
  // With no handler there is no delivery to wait for, so the removal from the registry marks the
  // end of the call.
  waitFor([&] { return !owner->deleted.empty(); });
  EXPECT_EQ(owner->deleted, std::vector<std::string>{key});
}

TEST_F(APIBaseTest, PermissionNames) {
  struct {
    const char* url;
    std::optional<std::string> permission;
  } const cases[] = {
      {"https://h/user/get_simple_userinfo", "get_simple_userinfo"},
      {"https://h/user/get_simple_userinfo/ \n", "get_simple_userinfo"},
      {"/ \n", std::nullopt},
      {"plain", std::nullopt},
  };
  // Trailing slashes and white space are stripped before the last segment is taken. "/ \n" has
  // nothing left after that, and "plain" has no slash to split at, so both give no permission.
  for (const auto& c : cases) EXPECT_EQ(APIBase::parsePermissionFromURL(c.url), c.permission);
}

TEST_F(APIBaseTest, CancelDeliversNothing) {
  server_.setHandler([](const RecordedRequest&) { return ScriptedResponse::stall(); });
  std::vector<std::shared_ptr<APIResponse>> responses;
  auto call = makeCall(responses);
  // Retries are allowed on purpose: if the cancel were treated as a failed attempt, a second
  // request would reach the server.
  call->setNeedTriedCounts(3);
  call->openUrl(url("/s"), std::nullopt, std::nullopt, std::nullopt, {});
  waitForRequests(1);
  call->cancel();
  // Moves the clock by five minutes so that timers still pending after the cancel would fire and
  // show up as a response or another request.
  loop().advance(std::chrono::seconds(300));
  settle();
  EXPECT_TRUE(responses.empty());
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST(ZZOpenSDKErrorUtilTest, ErrorTables) {
  struct {
    int64_t code;
    int64_t ret;
    const char* msg;
  } const codes[] = {{-2, -2, "不支持的接口"},
                     {0, 0, "操作成功"},
                     {-1, 1, "未知错误"},
                     {2, 2, "用户取消"},
                     {13, 13, "页面错误"},
                     {14, 1, "未知错误"},
                     {65536, 65536, "设置头像图片过大, 需要小于(3264 * 2448)"}};
  // Codes without an entry, here -1 and 14, become 1 with the text for an unknown error, so the
  // returned "ret" can differ from the code passed in.
  for (const auto& c : codes) {
    auto e = ZZOpenSDKErrorUtil::openSDKErrorWithCode(c.code);
    EXPECT_EQ(e->get("ret"), base::Value::integer(c.ret)) << c.code;
    EXPECT_EQ(e->get("msg"), base::Value(c.msg)) << c.code;
    EXPECT_FALSE(e->contains("ZZOpenSDKErrorExtraInfoKey"));
  }
  EXPECT_EQ(ZZOpenSDKErrorUtil::openSDKErrorWithCode(3, base::Value("x"))
                ->get("ZZOpenSDKErrorExtraInfoKey"),
            base::Value("x"));
  struct {
    int64_t server;
    int64_t sdk;
  } const server[] = {{0, 0},      {100014, 3}, {100027, 3}, {100030, 3},
                      {100028, 8}, {100031, 4}, {-1, 8},     {100013, 8}};
  // The mapping loses detail: 100014, 100027 and 100030 all become 3, so the original server code
  // cannot be recovered from the SDK error.
  for (const auto& c : server) {
    EXPECT_EQ(ZZOpenSDKErrorUtil::openSDKErrorWithCommonServerCode(c.server)->get("ret"),
              base::Value::integer(c.sdk))
        << c.server;
  }
  struct {
    int64_t url;
    int32_t sdk;
  } const urlCodes[] = {
      {-1000, 6},  {-1002, 6},  {-1001, 9},  {-1003, 5},  {-1006, 5},  {-1009, 5},  {-1018, 5},
      {-1020, 5},  {-1007, 12}, {-1010, 12}, {-1011, 12}, {-1014, 12}, {-1008, 11}, {-1021, 11},
      {-1100, 11}, {-1103, 11}, {-3000, 11}, {-3007, 11}, {-1012, 10}, {-1013, 10}, {-1200, 10},
      {-1206, 10}, {-2000, 10}, {-1015, 7},  {-1017, 7},  {-999, 1},   {-1, 1},     {-1104, 1}};
  // Codes are mapped in groups, and one outside them falls back to 1. For example -1103 still
  // gives 11 while its neighbour -1104 gives 1.
  for (const auto& c : urlCodes) {
    EXPECT_EQ(ZZOpenSDKErrorUtil::filterURLErrorCode(c.url), c.sdk) << c.url;
  }
  EXPECT_EQ(
      ZZOpenSDKErrorUtil::openSDKErrorFromOSError(platform::net::makeURLError(-1001))->get("ret"),
      base::Value::integer(9));
  // The error's domain matters as well as its number: -1001 gives 9 as a URL error but 1 under
  // another domain.
  EXPECT_EQ(ZZOpenSDKErrorUtil::openSDKErrorFromOSError(base::Error("Other", -1001))->get("ret"),
            base::Value::integer(1));

  auto response = std::make_shared<APIResponse>();
  response->retCode = 0;
  response->jsonResponse = base::Dictionary::make({{"ret", 100030}});
  // Converts the object in place: "ret" 100030 is mapped to 3, stored in detailRetCode, and the
  // text for 3 goes into errorMsg.
  ZZOpenSDKErrorUtil::apiResponseConvert(response);
  EXPECT_EQ(response->detailRetCode, 3);
  EXPECT_EQ(response->errorMsg, "请重新登录");
  response->jsonResponse = base::Dictionary::make({{"ret", 0}});
  ZZOpenSDKErrorUtil::apiResponseConvert(response);
  EXPECT_EQ(response->detailRetCode, 0);
  EXPECT_EQ(response->errorMsg, "操作成功");
  response->jsonResponse = base::Dictionary::make({{"ret", "5"}});  // not a number: unchanged
  ZZOpenSDKErrorUtil::apiResponseConvert(response);
  // This 0 is left over from the conversion before, as the same object is reused; a string that
  // was parsed would have changed it.
  EXPECT_EQ(response->detailRetCode, 0);
  auto fromCode = ZZOpenSDKErrorUtil::apiResponseFromErrorCode(65536);
  EXPECT_EQ(fromCode->detailRetCode, 65536);
  // The SDK code goes into detailRetCode, while retCode stays 0.
  EXPECT_EQ(fromCode->retCode, 0);
  // A value that is no dictionary gives no response at all, whereas a dictionary without "ret"
  // gives one with the unknown error 1.
  EXPECT_EQ(ZZOpenSDKErrorUtil::apiResponse(base::Value("x")), nullptr);
  EXPECT_EQ(ZZOpenSDKErrorUtil::apiResponse(base::Value(base::Dictionary::make()))->detailRetCode,
            1);
}

TEST(APIResponseTest, ArchiveRoundTrip) {
  APIResponse response;
  response.detailRetCode = 3;
  response.retCode = 1;
  response.seq = 1005;
  response.errorMsg = "请重新登录";
  response.jsonResponse = base::Dictionary::make({{"ret", 100030}, {"msg", "m"}});
  response.message = "{\"ret\":100030}";
  response.userData = base::Value("not archived");
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(std::make_shared<APIResponse>(response)),
      kokoOpenApiCodingRegistry());
  ASSERT_OK(data);
  platform::UnarchiveOptions options;
  // Naming the root class is enough here: the nested dictionary is restored without a further
  // entry.
  options.allowedClasses = {"APIResponse"};
  auto back = platform::KeyedUnarchiver::unarchiveObjectWithData(*data, kokoOpenApiCodingRegistry(),
                                                                 options);
  ASSERT_OK(back);
  auto decoded = back->objectAs<APIResponse>();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->detailRetCode, 3);
  EXPECT_EQ(decoded->retCode, 1);
  EXPECT_EQ(decoded->seq, 1005);
  EXPECT_EQ(decoded->errorMsg, "请重新登录");
  EXPECT_EQ(base::Value(decoded->jsonResponse), base::Value(response.jsonResponse));
  EXPECT_EQ(decoded->message, response.message);
  EXPECT_TRUE(decoded->userData.isNull());
}

// ZZAPIRequest

std::shared_ptr<APIResponse> answer(int ret) {
  auto r = std::make_shared<APIResponse>();
  r->jsonResponse = base::Dictionary::make({{"ret", ret}});
  return r;
}

TEST_F(APIBaseTest, GenericRequestStates) {
  // Shared by the requests made below, so the later checks for 1 also prove that the cancelled
  // ones delivered nothing.
  int delivered = 0;
  auto make = [&] {
    auto r = std::make_shared<ZZAPIRequest>(std::string("http://h/cgi"), std::string("GET"));
    r->setCallback({[&](ZZAPIRequest&, const std::shared_ptr<APIResponse>&) { ++delivered; }});
    return r;
  };
  std::vector<std::shared_ptr<APIResponse>> unused;
  auto call = makeCall(unused);

  auto r = make();
  EXPECT_TRUE(r->tryLoad());
  // Loading can be claimed once. The second attempt fails, which keeps one request object from
  // being sent twice.
  EXPECT_FALSE(r->tryLoad());
  r->apiBaseDidResponse(*call, answer(0));
  EXPECT_EQ(r->state(), ZZAPIRequest::kDone);
  EXPECT_EQ(delivered, 1);
  r->cancel();  // done: nothing, the callback stays
  EXPECT_EQ(r->state(), ZZAPIRequest::kDone);
  EXPECT_TRUE(r->callback().cgiRequestDidResponse);
  r->apiBaseDidResponse(*call, answer(7));  // a second answer nests the first, calls nobody
  EXPECT_EQ(delivered, 1);
  // The newer answer becomes the response, and the older JSON is kept inside it under
  // "jsonResponse": here 7 outside and 0 within.
  EXPECT_EQ(r->response()->jsonResponse->get("ret"), base::Value(7));
  EXPECT_EQ(r->response()->jsonResponse->get("jsonResponse"),
            base::Value(base::Dictionary::make({{"ret", 0}})));

  auto idle = make();
  // Cancelling before loading is final: the request can no longer be started, and its callback is
  // released along with whatever it captured.
  idle->cancel();
  EXPECT_EQ(idle->state(), ZZAPIRequest::kCancelled);
  EXPECT_FALSE(idle->tryLoad());
  EXPECT_FALSE(idle->callback().cgiRequestDidResponse);

  // Cancelling a linked, loading request stops its call through the owner.
  auto owner = std::make_shared<StubOwner>();
  auto linked = make();
  ASSERT_TRUE(linked->tryLoad());
  // Both the owner and the key are needed to stop a running call. The cancel passes the key on and
  // then clears it, and an answer that still arrives is ignored.
  linked->setZuzurivOAuth(owner);
  linked->setRequestKey("1234");
  linked->cancel();
  EXPECT_EQ(owner->cancelled, std::vector<std::string>{"1234"});
  EXPECT_FALSE(linked->requestKey());
  linked->apiBaseDidResponse(*call, answer(0));
  EXPECT_EQ(delivered, 1);

  auto user = make();
  user->setParamUserData(base::Value("u"));
  ASSERT_TRUE(user->objectForKey("userData"));
  // A null value removes the entry instead of storing a null under "userData".
  user->setParamUserData(base::Value());
  EXPECT_FALSE(user->objectForKey("userData"));
  ZZAPIRequest plain(std::nullopt, std::nullopt);
  EXPECT_FALSE(plain.apiURL());
  EXPECT_FALSE(plain.method());
}

TEST_F(APIBaseTest, ACancelRacingAnAnswerHasOneOutcome) {
  std::vector<std::shared_ptr<APIResponse>> unused;
  auto call = makeCall(unused);
  int callbacks = 0, cancels = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = std::make_shared<ZZAPIRequest>(std::string("http://h"), std::string("GET"));
    // Atomic because the callback runs on the answering thread while the counter is declared and
    // read here.
    std::atomic<int> delivered{0};
    r->setCallback({[&](ZZAPIRequest&, const std::shared_ptr<APIResponse>&) { ++delivered; }});
    ASSERT_TRUE(r->tryLoad());
    // Built before the threads start, so that the answer and the cancel begin as close together as
    // possible.
    auto response = answer(0);
    std::thread a([&] { r->apiBaseDidResponse(*call, response); });
    std::thread b([&] { r->cancel(); });
    a.join();
    b.join();
    const bool done = r->state() == ZZAPIRequest::kDone;
    // The state and the callback have to agree: done with no delivery, or cancelled after one,
    // would mean that both threads had won.
    EXPECT_EQ(done, delivered == 1);
    EXPECT_EQ(done, r->state() != ZZAPIRequest::kCancelled);
    done ? ++callbacks : ++cancels;
  }
  // How the 300 rounds split depends on scheduling, so the sum is checked and neither count alone.
  EXPECT_EQ(callbacks + cancels, 300);
}

// Leaves apiPath and apiMethod unset, because declareRequestClass derives them from the name and
// writes them into the object it is given.
ZZAPIRequestClass requestClass(std::string name, std::string superclass, std::string baseURL,
                               std::vector<ZZAPIRequestProperty> properties = {}) {
  ZZAPIRequestClass c;
  c.name = std::move(name);
  c.superclassName = std::move(superclass);
  c.baseURL = std::move(baseURL);
  c.properties = std::move(properties);
  return c;
}

TEST(ZZAPIRequestClassTest, ClassNamesGivePathAndMethod) {
  ZZAPIRequestClass get = requestClass("Koko_user_info_GET", "Koko_Base", "http://h/base");
  get.properties = {{"param_openid", true, false}, {"other", true, false}};
  ZZAPIRequest::declareRequestClass(get);
  // The prefix up to the first underscore and the method after the last one are cut off, so
  // "Koko_user_info_GET" leaves "user_info" with its inner underscore.
  EXPECT_EQ(get.apiPath, "user_info");
  EXPECT_EQ(get.apiMethod, "GET");
  ZZAPIRequestClass post = requestClass("Koko_add_POST", "Koko_Base", "http://h/base/");
  ZZAPIRequest::declareRequestClass(post);
  EXPECT_EQ(post.apiPath, "add");
  EXPECT_EQ(post.apiMethod, "POST");
  ZZAPIRequestClass plain = requestClass("ZZAPIRequestChild", "ZZAPIRequest", "");
  ZZAPIRequest::declareRequestClass(plain);  // no "_" in the superclass: no path
  EXPECT_FALSE(plain.apiPath);

  // Takes the class by value because declaring it may modify it. An empty result means that
  // nothing was thrown.
  auto message = [](ZZAPIRequestClass c) {
    try {
      ZZAPIRequest::declareRequestClass(c);
    } catch (const base::Exception& e) {
      return e.reason();
    }
    return std::string();
  };
  EXPECT_EQ(message(requestClass("Koko_user_PUT", "Koko_Base", "")),
            "Class name[Koko_user_PUT] isn't compatible with format: Koko_(cgi path)_(POST|GET)");
  EXPECT_EQ(message(requestClass("Other_user_GET", "Koko_Base", "")),
            "Class name[Other_user_GET] isn't compatible with format: Koko_(cgi path)_(POST|GET)");
  EXPECT_EQ(message(requestClass("Koko_a_GET", "Koko_Base", "", {{"param_n", false, false}})),
            "Property[param_n] in class[Koko_a_GET] should be declared as Object");
  EXPECT_NE(message(requestClass("Koko_a_GET", "Koko_Base", "", {{"param_n", true, true}}))
                .find("param_n"),
            std::string::npos);

  ZZAPIRequest request(get);
  // The declared class supplies the whole address: the base URL, a slash and the derived path.
  EXPECT_EQ(request.apiURL(), "http://h/base/user_info");
  EXPECT_EQ(request.method(), "GET");
  // The property name loses its "param_" prefix, so the value is stored and sent as "openid".
  // Setting it to nullopt removes the parameter again.
  request.setParamProperty("param_openid", ParamValue(std::string("O")));
  EXPECT_EQ(request.params().text("openid"), "O");
  EXPECT_TRUE(request.getParamProperty("param_openid"));
  request.setParamProperty("param_openid", std::nullopt);
  EXPECT_FALSE(request.objectForKey("openid"));
  EXPECT_EQ(ZZAPIRequest::paramKeyForProperty("param_X"), "X");
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
