/*
 * Sends single account requests to a loopback operator platform and compares what reaches the
 * server with what the delegate hears. `make` builds a request whose callbacks write into an
 * `Outcome` owned by the test; `send` connects it, spins the loop until a failure or the raw data
 * arrives, and returns the call the platform recorded. The text and URL tests call static helpers
 * and send nothing. The reachability tests set flags on the fixture's service and read back what
 * follows.
 */
#include "sdk/account/OpAccountRequest.h"

#include "platform/net/Reachability.h"
#include "platform/notification/NotificationCenter.h"
#include "sdk/account/OpAccountReachability.h"
#include "sdk/account/OpAccountUtil.h"
#include "tests/sdk/account/AccountFixture.h"
#include "tests/support/CommaLocale.h"

namespace portico::sdk::account {
namespace {

using testing::LoopbackOperatorPlatform;

// `done` follows a failure or the raw data, not the parsed result. Tests that read `gotResult`
// straight after `send` rely on the parsed result coming no later than the data.
struct Outcome {
  bool done = false;
  std::optional<base::Error> error;
  base::Value result;
  bool gotResult = false;
  std::string data;
  int answers = 0;  // failures and raw-data results: what ends a load
};

class OpAccountRequestTest : public AccountFixture {
 protected:
  // The callbacks hold `o` by reference, so it has to outlive the request's last callback.
  std::shared_ptr<OpAccountRequest> make(const std::string& url, base::DictionaryRef params,
                                         const std::string& method, bool encrypt, Outcome& o) {
    OpAccountRequestDelegate d;
    d.didFailWithError = [&o](OpAccountRequest&, const base::Error& e, const std::string& tag) {
      EXPECT_EQ(tag, "T");
      o.error = e;
      o.done = true;
      ++o.answers;
    };
    d.didFinishLoadingWithResult = [&o](OpAccountRequest&, const base::Value& r,
                                        const std::string& tag) {
      EXPECT_EQ(tag, "T");
      o.result = r;
      o.gotResult = true;
    };
    d.didFinishLoadingWithDataResult = [&o](OpAccountRequest&, const base::Bytes& b,
                                            const std::string&) {
      o.data.assign(b.begin(), b.end());
      o.done = true;
      ++o.answers;
    };
    auto request = OpAccountRequest::requestWithURL(loader_, url, method, std::move(params), "T",
                                                    std::move(d));
    request->setAccount({kAppKey, kAppSecret});
    request->setBParamsEncrypto(encrypt);
    return request;
  }
  // `before` is the index the new call will get: with two calls recorded so far, `at(2)` is the
  // third. This holds as long as nothing else reaches the platform meanwhile. The pointer from
  // `make` is dropped once `connect` returns, so the request has to be kept alive elsewhere while
  // it loads.
  LoopbackOperatorPlatform::Call send(const std::string& path, base::DictionaryRef params,
                                      const std::string& method, bool encrypt, Outcome& o) {
    const size_t before = operator_.calls().size();
    make(operator_.apiURL() + path, std::move(params), method, encrypt, o)->connect();
    EXPECT_TRUE(spinUntil([&] { return o.done; }, std::chrono::seconds(120), "answer"));
    return operator_.calls().at(before);
  }
};

// Parameter values reach the account server in the C form under a locale with a decimal comma.
TEST(OpAccountRequestTextTest, NumbersKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  // A fatal failure inside `enter` ends only `enter` itself; the macro makes it end the test too,
  // before numbers are compared under the wrong locale.
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  EXPECT_EQ(OpAccountRequest::valueText(base::Value(1.5)), "1.5");
  // Six significant digits, as `%g` prints them: 116.397128 loses its last three.
  EXPECT_EQ(OpAccountRequest::valueText(base::Value(116.397128)), "116.397");
  EXPECT_EQ(OpAccountRequest::valueText(base::Value(2.5e-5)), "2.5e-05");
}

TEST_F(OpAccountRequestTest, EncryptedPostCarriesTheSignedSetAndThePicture) {
  base::DictionaryRef params = base::Dictionary::make({{"a", "1"}});
  // The length is passed because the picture holds a zero byte, where a C string would end: three
  // bytes and the four of `jpeg` make 7.
  params->set("pic", base::Value::data("\xff\xd8\x00jpeg", 7));
  Outcome o;
  LoopbackOperatorPlatform::Call call = send("account/uploadPhoto.do", params, "POST", true, o);
  EXPECT_EQ(call.request.method, "POST");
  // Six fields travel in the query, while the body has seven parts: the picture is added there and
  // stays out of `paras`, whose text is `a=1` alone.
  EXPECT_EQ(call.query.size(), 6u);
  EXPECT_TRUE(call.signatureValid);
  EXPECT_EQ(call.parasText, "a=1");
  ASSERT_EQ(call.parts.size(), 7u);
  std::vector<std::string> names;
  for (const auto& part : call.parts) names.push_back(part.name);
  EXPECT_EQ(names, (std::vector<std::string>{"appId", "paras", "sign", "clientType", "format",
                                             "version", "pic"}));
  EXPECT_EQ(call.parts[0].headers.at(0),
            (std::pair<std::string, std::string>("Content-Type", "text/plain")));
  EXPECT_EQ(call.parts[0].content, kAppKey);
  const auto& pic = call.parts.back();
  EXPECT_EQ(pic.filename, "pic");
  // The blank at the end of both values is part of what is expected.
  EXPECT_EQ(pic.headers.at(1).second, "image/jpeg ");
  EXPECT_EQ(pic.headers.at(2).second, "binary ");
  EXPECT_EQ(pic.content, std::string("\xff\xd8\x00jpeg", 7));
  EXPECT_EQ(call.request.header("Content-Type"),
            "multipart/form-data; boundary=6P9zVP8wG3dnhOcguY4_8wPMUAhC8dUp7-vAW2dj");
  EXPECT_EQ(call.request.header("Content-Length"), std::to_string(call.request.body.size()));
  EXPECT_TRUE(o.gotResult);
  EXPECT_EQ(o.result.asDictionary()->get("msg"), base::Value("ok"));
  EXPECT_EQ(o.data, R"({"result":0,"msg":"ok"})");
}

TEST_F(OpAccountRequestTest, PostWithoutPictureHasTextPartsAndNoMultipartHeader) {
  Outcome o;
  auto call = send("account/captcha.do", base::Dictionary::make({{"mobile", "13800000000"}}),
                   "POST", false, o);
  EXPECT_EQ(call.query.at("mobile"), "13800000000");
  auto parts = LoopbackOperatorPlatform::parseMultipart(call.request.body,
                                                        "6P9zVP8wG3dnhOcguY4_8wPMUAhC8dUp7-vAW2dj");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "mobile");
  // The closing delimiter brings its own line break after the last part's.
  EXPECT_EQ(parts[0].content, "13800000000\r\n");
  auto type = call.request.header("Content-Type");
  // The message is streamed only on failure, and the check can fail only when `type` is set, so
  // `*type` is not read from an empty optional.
  EXPECT_TRUE(!type || type->find("multipart") == std::string::npos) << *type;
}

TEST_F(OpAccountRequestTest, SerializedUrlEscapesValuesAndKeepsTheSeparator) {
  // In `x&evil=1 é` the `&` becomes %26, the `=` %3D, the blank %20 and the two UTF-8 bytes of `é`
  // %C3%A9; left bare, the `&` would start a second parameter. The binary `pic` is left out of the
  // URL.
  auto params = base::Dictionary::make({{"a", "1"}, {"t", "x&evil=1 é"}});
  params->set("pic", base::Value::data("p", 1));
  EXPECT_EQ(OpAccountRequest::serializeURL("http://h/api/x.do", *params),
            "http://h/api/x.do?a=1&t=x%26evil%3D1%20%C3%A9");
  // A URL that already has a query is continued with `&`; an empty dictionary still leaves a bare
  // `?` at the end.
  EXPECT_EQ(OpAccountRequest::serializeURL("http://h/x?q=1", *base::Dictionary::make({{"a", "1"}})),
            "http://h/x?q=1&a=1");
  EXPECT_EQ(OpAccountRequest::serializeURL("http://h/x", *base::Dictionary::make()), "http://h/x?");
}

// A bare JSON fragment is a result; a reply that is not JSON, or is JSON null (which holds no
// result a caller could be answered with), ends in exactly one failure.
TEST_F(OpAccountRequestTest, BareJsonFragmentIsAResultAndTextThatIsNotJsonOrNullFails) {
  struct Case {
    const char* reply;
    bool result;
  };
  const Case cases[] = {{"42", true}, {"<html>", false}, {"null", false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string path = "r" + std::to_string(index++) + ".do";
    operator_.setReply("/api/" + path, c.reply);
    Outcome o;
    send(path, base::Dictionary::make(), "GET", false, o);
    // `send` returns at the first answer; draining the loop lets a second one arrive and be
    // counted.
    loop().runUntilIdle();
    EXPECT_EQ(o.answers, 1);
    EXPECT_EQ(o.gotResult, c.result);
    EXPECT_EQ(!o.error, c.result);
    if (c.result) {
      EXPECT_EQ(o.result.asInt64(), 42);
      EXPECT_EQ(o.data, "42");
    } else {
      EXPECT_TRUE(o.data.empty());
    }
  }
}

TEST_F(OpAccountRequestTest, DisconnectEndsWithoutCallbacks) {
  operator_.setStalled("/api/stall.do");
  Outcome o;
  auto request = make(operator_.apiURL() + "stall.do", nullptr, "GET", false, o);
  request->connect();
  // The call has to be at the platform first, so that `disconnect` meets a request in flight.
  ASSERT_TRUE(spinUntil([&] { return operator_.calls().size() == 1; }, std::chrono::seconds(60)));
  request->disconnect();
  // Moves the loop's time past a minute, so that a timer of up to that length left running would
  // fire and set `done`.
  loop().advance(std::chrono::seconds(61));
  loop().runUntilIdle();
  EXPECT_FALSE(o.done);
}

TEST_F(OpAccountRequestTest, NetworkTypeFollowsTheReachabilityFlags) {
  namespace net = platform::net;
  struct Case {
    uint32_t flags;
    OpAccountReachability::Status status;
    const char* type;
  };
  // Reachable alone counts as WiFi, and the WWAN flag turns it into WWAN. A connection that is
  // still required makes the network unreachable, unless it comes up on traffic by itself, as in
  // the last case. An unreachable network has an empty type text.
  for (Case c :
       {Case{net::kReachabilityFlagsReachable, OpAccountReachability::kReachableViaWiFi, "WiFi"},
        Case{net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsWWAN,
             OpAccountReachability::kReachableViaWWAN, "WWAN"},
        Case{0, OpAccountReachability::kNotReachable, ""},
        Case{net::kReachabilityFlagsReachable | net::kReachabilityFlagsConnectionRequired,
             OpAccountReachability::kNotReachable, ""},
        Case{net::kReachabilityFlagsReachable | net::kReachabilityFlagsConnectionRequired |
                 net::kReachabilityFlagsConnectionOnTraffic,
             OpAccountReachability::kReachableViaWiFi, "WiFi"}}) {
    SCOPED_TRACE(c.flags);
    reachability_->setDefaultFlags(c.flags);
    EXPECT_EQ(OpAccountReachability::reachabilityForInternetConnection(*reachability_)
                  ->currentReachabilityStatus(),
              c.status);
    EXPECT_EQ(OpAccountUtil::getNetworkStatus(*reachability_), c.type);
  }
  reachability_->setDefaultFlags(net::kReachabilityFlagsReachable);
  auto local = OpAccountReachability::reachabilityForLocalWiFi(*reachability_);
  EXPECT_TRUE(local->localWiFiRef());
  EXPECT_EQ(local->currentReachabilityStatus(), OpAccountReachability::kNotReachable);
  // Local WiFi needs the direct flag besides the reachable one. The same object gives the new
  // status, so it reads the flags when asked and not when made.
  reachability_->setDefaultFlags(net::kReachabilityFlagsReachable |
                                 net::kReachabilityFlagsIsDirect);
  EXPECT_EQ(local->currentReachabilityStatus(), OpAccountReachability::kReachableViaWiFi);
}

TEST_F(OpAccountRequestTest, NotifierPostsChanges) {
  auto reachability = OpAccountReachability::reachabilityForInternetConnection(*reachability_);
  int posted = 0;
  // Observes this one reachability object, and does so before the notifier starts, so that no
  // change can be posted unseen.
  auto token = notifications().addObserver(kOpAccountNetworkReachabilityChangedNotification,
                                           reachability.get(),
                                           [&](const platform::Notification&) { ++posted; });
  ASSERT_TRUE(reachability->startNotifier(loop(), platform().notificationCenter));
  reachability_->setDefaultFlags(0);
  reachability_->fireChanges();
  EXPECT_TRUE(spinUntil([&] { return posted == 1; }));
  reachability->stopNotifier();
}

}  // namespace
}  // namespace portico::sdk::account
