/*
 * Checks the usage reports the SDK sends and its calls into an optional statistics library. The
 * tests call the report object of the context and compare the exact request target that reaches
 * the scripted server, so the order of the query parameters is part of what is checked. Ids come
 * from a data store that is looked up by class name and may be absent. The statistics library is
 * found by name too, and the answer of the first probe lasts as long as the context, so a test
 * that needs another answer starts a new context and installs its classes first.
 */
#include "sdk/koko_openapi/config/ZZDataReport.h"

#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;

class ZZDataReportTest : public KokoFixture {
 protected:
  ZZDataReport& report() { return context().dataReport(); }
  // The one request a report sent.
  RecordedRequest sent() {
    // Waiting for one request proves that it came; settling afterwards gives a surplus one the
    // time to show up before the count is checked. It fits only tests that send a single request
    // in all.
    auto requests = waitForRequests(1);
    settle();
    EXPECT_EQ(server_.requestCount(), 1u);
    return requests.at(0);
  }
  // Installs the Koko message SDK's data store with these ids.
  void installStore(std::optional<std::string> openId, std::optional<std::string> appId) {
    // Has to run before the report that should use the ids, and again after each reset of the
    // context, since the classes belong to the context.
    auto store = std::make_shared<KokoApiRegistration>();
    store->openId = [openId] { return openId; };
    store->appId = [appId] { return appId; };
    context().classes().install(kKokoApiClassName, store);
  }
  // The tail shared by the statistics reports, made from the device and bundle values the fixture
  // sets.
  const std::string common =
      "os_ver=8.4&sdk_ver=2.8&boundid=com.portico.demo&app_ver=101&packagename=Portico";
};

TEST_F(ZZDataReportTest, TagReports) {
  // Tag 1 is accepted without sending anything, while a missing value id is refused. Both calls
  // come before the one that sends, so the count of 0 covers them alone. In the last call the
  // missing version is filled in as "ios.SDK.1.8".
  EXPECT_TRUE(report().reportData(1, "10653", "222", std::nullopt));
  EXPECT_FALSE(report().reportData(0, std::nullopt, "222", std::nullopt));
  settle();
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(report().reportData(0, "10653", "222", std::nullopt));
  EXPECT_EQ(sent().target, "/report/report?strValue=222&nValue=10653&qver=ios.SDK.1.8&tag=0");
}

TEST_F(ZZDataReportTest, TagReportWithTimeSendsWholeSeconds) {
  // The fraction is cut off, not rounded: 2.9 seconds become elt=2. A version given by the caller
  // takes the place of the default.
  EXPECT_TRUE(report().reportDataWithTime(0, "10784", "222", 2.9, "v1"));
  EXPECT_EQ(sent().target, "/report/report?strValue=222&nValue=10784&qver=v1&tag=0&elt=2");
}

TEST_F(ZZDataReportTest, TagReportWithoutAppIdHasNoParameters) {
  // A missing app id does not make the call fail: the request still goes out, with nothing after
  // the question mark.
  EXPECT_TRUE(report().reportData(0, "10653", std::nullopt, std::nullopt));
  EXPECT_EQ(sent().target, "/report/report?");
}

TEST_F(ZZDataReportTest, StatisticsReportsUseTheStoreOrTheirFallbacks) {
  // Without a store the query carries the literal words "appId" and "openid" in place of the ids.
  // In the share report the arguments 7, 3 and 4 come out as act_type, report_type and
  // call_source; in the last case -1 and 9 become result and report_type.
  struct {
    std::function<void(ZZDataReport&)> send;
    bool store;
    std::string query;
  } const cases[] = {
      {[](ZZDataReport& r) { r.cgiLoginReport(0, 1); }, false,
       "platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=appId&"
       "result=0&openid=openid&report_type=1"},
      {[](ZZDataReport& r) { r.cgiShareReport(0, 2, 0, 7, 5, 3, 4); }, true,
       "platform=2&type=2&totype=0&act_type=7&via=2&uin=1000&to_uin=0&call_source=4&app_id=222&"
       "result=0&openid=OPEN&report_type=3"},
      {[](ZZDataReport& r) { r.cgiStatisticReport(-1, 9); }, true,
       "platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=222&result=-1&openid=OPEN&"
       "report_type=9"},
  };
  for (const auto& c : cases) {
    // A new context drops the store of the case before, so that each case sees only what it
    // installs.
    context_.reset();
    if (c.store) installStore("OPEN", "222");
    const size_t before = server_.requestCount();
    ZZDataReport& r = report();
    c.send(r);
    // The server keeps the requests of all cases, so the one of this case stands at index
    // `before`.
    RecordedRequest request = waitForRequests(before + 1).at(before);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/cgi-bin/appstage/mstats_report?" + c.query + "&" + common);
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(ZZDataReportTest, CheckReports) {
  // Here a missing store leaves both ids empty instead of using fallback words. The detail goes
  // between appid and platform with a separator of its own, and an empty detail adds none.
  struct {
    std::optional<std::string> detail;
    bool store;
    std::string data;
  } const cases[] = {
      {std::nullopt, false,
       "result=0&code=0&openid=&appid=&platform=2&sdk_ver=2.8&cmd=LOGIN_CHECK_SDK&os_ver=8.4&"
       "model_Name=iPhone"},
      {"", true,
       "result=0&code=0&openid=OPEN&appid=222&platform=2&sdk_ver=2.8&cmd=LOGIN_CHECK_SDK&"
       "os_ver=8.4&model_Name=iPhone"},
      {"a=1", true,
       "result=0&code=0&openid=OPEN&appid=222&a=1&platform=2&sdk_ver=2.8&cmd=LOGIN_CHECK_SDK&"
       "os_ver=8.4&model_Name=iPhone"},
  };
  for (const auto& c : cases) {
    context_.reset();
    if (c.store) installStore("OPEN", "222");
    const size_t before = server_.requestCount();
    report().reportCheck("LOGIN_CHECK_SDK", 0, 0, c.detail);
    RecordedRequest request = waitForRequests(before + 1).at(before);
    EXPECT_EQ(request.method, "GET");
    // The request adds its (empty) query after the bare separator "&".
    EXPECT_EQ(request.target,
              "/code.cgi?domain=koko.report&cgi=opensdk&type=0&code=0&time=100&data=" +
                  URLEncodedString(c.data) + "&");
  }
}

TEST_F(ZZDataReportTest, StatisticsLibraryByName) {
  // Without the library nothing is called, for the rest of the context's life.
  EXPECT_FALSE(report().checkHasTallyLib());
  // Both fake classes write to one list, so the order of calls across them is checked as well.
  std::vector<std::string> calls;
  auto settings = std::make_shared<TallyLibConfigObject>();
  settings->setSendPeriodMinutes = [&](int m) { calls.push_back("period " + std::to_string(m)); };
  settings->setReportStrategy = [&](int s) { calls.push_back("strategy " + std::to_string(s)); };
  settings->setChannel = [&](const std::string& c) { calls.push_back("channel " + c); };
  settings->setStatEnable = [&](bool on) { calls.push_back(on ? "enable" : "disable"); };
  auto config = std::make_shared<TallyLibConfigClass>();
  config->getInstance = [settings] { return settings; };
  auto lib = std::make_shared<TallyLibClass>();
  lib->startWithAppkey = [&](const std::string& key) { calls.push_back("start " + key); };
  lib->trackCustomEvent = [&](const std::string& id, const std::vector<std::string>& args) {
    calls.push_back(id + " " + args.at(0));
  };
  lib->reportKoko = [&](const std::string& account) { calls.push_back("account " + account); };
  context().classes().install(kTallyLibConfigClassName, config);
  context().classes().install(kTallyLibClassName, lib);
  report().tallyStart("222");
  EXPECT_TRUE(calls.empty());  // the probe ran before the library was there

  // The new context has not probed yet; the library must be installed before the first call on its
  // report object.
  context_.reset();
  context().classes().install(kTallyLibConfigClassName, config);
  context().classes().install(kTallyLibClassName, lib);
  report().tallyStart("222");
  report().tallySetEnable(false);
  report().tallyReportApi("get_user_info");
  report().tallySetAccount("acc");
  // Starting sets period, strategy and channel before it passes on the key, which is the app id
  // behind "Iqc". The event after "disable" shows that switching the library off does not hold
  // back later calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"period 1440", "strategy 5", "channel KokoConnect",
                                             "start Iqc222", "disable", "requireApi get_user_info",
                                             "account acc"}));
  // tallyReportApi applies the refresh rule first: the stamp is 0, so both requests go out.
  waitForRequests(2);
  // The configuration's switch gates the library (not tallySetEnable).
  calls.clear();
  // Changes the live settings in place, so the same report object sees the switch on its next
  // call. Of the four calls that follow, only the enabling one gets through.
  context().configManager().config()->set("DataReportEnable", false);
  report().tallyStart("222");
  report().tallyReportApi("x");
  report().tallySetAccount("acc");
  report().tallySetEnable(true);
  EXPECT_EQ(calls, std::vector<std::string>{"enable"});
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
