/*
 * Sends requests and answers through the Koko message SDK and checks what comes out on each side:
 * the return code, the URL and pasteboard data a fake Koko receives, the log text, and the reports
 * a loopback statistics server gets. SetUp registers the application first; a test then installs
 * Koko with a chosen scheme list, sends through facade() or KokoApi, and runs the loop until idle
 * before it reads opened(). Installing again replaces the fake, so its list of opened URLs starts
 * over. Reports are read as the difference since the last reading, so each reading also sets the
 * starting point for the next.
 */
#include "sdk/koko_message/KokoApi.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/Base64.h"
#include "base/Exception.h"
#include "sdk/koko_message/KokoApiMessageAndUrlConverter.h"
#include "sdk/koko_message/KokoWebViewKit.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"

namespace portico::sdk::koko_message {
namespace {

// The check report of a share result (its data part is escaped into the query).
std::string check(int ret, int code, bool plaza = false) {
  // The text is matched as a substring of a request target, so = and & must appear as %3D and %26.
  // For example, check(1, 5) gives
  // result%3D1%26code%3D5%26openid%3DOPENID1%26appid%3D222222%26share_type%3D0, and plaza only
  // changes the last digit to 4. The two ids must stay equal to those registerApp() registers.
  return "result%3D" + std::to_string(ret) + "%26code%3D" + std::to_string(code) +
         "%26openid%3DOPENID1%26appid%3D222222%26share_type%3D" + (plaza ? "4" : "0");
}

// Registers the application before every test and builds small valid requests, so that a test
// changes just the one property it is about. The builders take their content from the arguments
// and constants here and keep no state.
class KokoApiSendTest : public KokoMessageFixture {
 protected:
  void SetUp() override {
    registerApp();
    // Moves the reading point past whatever registration sent, so a later count of reports covers
    // the test's own sends alone.
    reportsSinceLastCall();  // nothing yet
  }
  std::shared_ptr<KokoBaseReq> text(std::string body, std::string title = "Title") {
    auto object = KokoApiTextObject::objectWithText(std::move(body));
    object->title = std::move(title);
    return SendMessageToKokoReq::reqWithContent(object);
  }
  // The main data, the preview and the two further images all have different bytes, so a value
  // stored under the wrong pasteboard key shows up in the comparison.
  std::shared_ptr<KokoBaseReq> image() {
    return SendMessageToKokoReq::reqWithContent(
        KokoApiImageObject::objectWithData(base::Bytes{1, 2, 3}, base::Bytes{4, 5}, "Pic",
                                           "A picture", std::vector<base::Bytes>{{6}, {7, 8}}));
  }
  std::shared_ptr<KokoBaseReq> news(std::string title = "News") {
    return SendMessageToKokoReq::reqWithContent(KokoApiNewsObject::objectWithURL(
        url("http://news.example/a"), std::move(title), "Body", base::Bytes{9}));
  }
};

TEST_F(KokoApiSendTest, TextShareReachesKokoAsItReadsIt) {
  installKoko();
  auto request = text("héllo wörld");
  // The flag is set on the message already inside the request; the cflag entry of 4 expected below
  // shows that it is read from there when sending.
  std::static_pointer_cast<SendMessageToKokoReq>(request)->message->cflag = 4;
  EXPECT_EQ(facade().sendReq(request), 0);
  loop().runUntilIdle();
  ASSERT_EQ(koko_->opened().size(), 1u);
  const auto& opened = koko_->opened()[0];
  EXPECT_EQ(opened.scheme, "mkokoapi");
  EXPECT_EQ(opened.host, "share");
  EXPECT_EQ(opened.path, "/to_fri");
  // The query must not end in a separator left over from joining the parameters.
  EXPECT_EQ(opened.url.back() == '&', false);
  const std::map<std::string, std::string> want = {{"src_type", "app"},
                                                   {"version", "1"},
                                                   {"file_type", "text"},
                                                   {"callback_type", "scheme"},
                                                   {"callback_name", kKokoAppId},
                                                   {"file_data", "héllo wörld"},
                                                   {"title", "Title"},
                                                   {"thirdAppDisplayName", "Portico"},
                                                   {"shareType", "0"},
                                                   {"openId", "OPENID1"},
                                                   {"uin", "10001"},
                                                   {"generalpastboard", "1"},
                                                   {"cflag", "4"}};
  // The whole map is compared, so an added parameter fails the test just as a missing or changed
  // one does.
  EXPECT_EQ(opened.decoded, want);
  // Base64 values travel as they are.
  EXPECT_EQ(opened.raw.at("file_data"), base::base64Encode(std::span<const uint8_t>(
                                            reinterpret_cast<const uint8_t*>("héllo wörld"),
                                            std::string("héllo wörld").size())));
  // A text leaves the large-data board alone.
  EXPECT_TRUE(opened.largeData.isNull());
  // Both boards are checked, because either can carry large data depending on the schemes Koko
  // declares.
  EXPECT_TRUE(opened.generalLargeData.isNull());
  // Waits until both texts have arrived. The size check that follows then catches a third,
  // unexpected report.
  auto reports = reportsSinceLastCall({check(0, 0), "act_type=3"});
  EXPECT_EQ(reports.size(), 2u);
  bool shareReport = false;
  // The reports may arrive in either order, so each is searched. Both texts must be in the same
  // report: act_type=3 in one and report_type=10 in the other would not count.
  for (const auto& target : reports) {
    if (target.find("mstats_report?platform=2&type=5&totype=0&act_type=3") != std::string::npos &&
        target.find("report_type=10") != std::string::npos) {
      shareReport = true;
    }
  }
  EXPECT_TRUE(shareReport);
}

TEST_F(KokoApiSendTest, ImageBytesGoOnTheBoardKokoReads) {
  // Without the general-pasteboard capability the named board carries the bytes.
  installKoko({"mkoko", "mkokoapi"});
  EXPECT_EQ(facade().sendReq(image()), 0);
  loop().runUntilIdle();
  ASSERT_EQ(koko_->opened().size(), 1u);
  // This is a copy, not a reference: installKoko() below destroys the fake that owns the list, and
  // the variable is used again after that.
  auto opened = koko_->opened()[0];
  EXPECT_EQ(opened.decoded.at("file_type"), "img");
  EXPECT_EQ(opened.decoded.at("objectlocation"), "pasteboard");
  // The key has to be absent altogether, since its presence with the value 1 is how the URL points
  // to the general pasteboard in the second half.
  EXPECT_EQ(opened.decoded.count("generalpastboard"), 0u);
  EXPECT_EQ(opened.decoded.at("cflag"), "0");
  base::DictionaryRef large = opened.largeData.asDictionary();
  ASSERT_NE(large, nullptr);
  base::DictionaryRef root = large->get("root").asDictionary();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(*root->get("file_data").asData(), (base::Bytes{1, 2, 3}));
  EXPECT_EQ(*root->get("previewimagedata").asData(), (base::Bytes{4, 5}));
  base::ArrayRef list = root->get("image_data_list").asArray();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count(), 2u);

  // With it, the general pasteboard does.
  installKoko();
  EXPECT_EQ(facade().sendReq(image()), 0);
  loop().runUntilIdle();
  // The count is 1 again, not 2, because the second install created a new fake with an empty list.
  ASSERT_EQ(koko_->opened().size(), 1u);
  opened = koko_->opened()[0];
  EXPECT_EQ(opened.decoded.at("generalpastboard"), "1");
  base::DictionaryRef general = opened.generalLargeData.asDictionary();
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(*general->get("root").asDictionary()->get("file_data").asData(),
            (base::Bytes{1, 2, 3}));
}

TEST_F(KokoApiSendTest, RawValuesStayInsideTheirKeys) {
  installKoko();
  auto file = KokoApiFileObject::objectWithData(base::Bytes{1}, std::nullopt, "F", std::nullopt);
  // Each special character would do damage if left unescaped: & would start a second callback_name
  // parameter, # would cut off the rest as a fragment, and the space and é are not legal in a URL
  // as they stand.
  file->fileName = "a b&callback_name=x#frag/é.txt";
  EXPECT_EQ(facade().sendReq(SendMessageToKokoReq::reqWithContent(file)), 0);
  auto nameless =
      KokoApiFileObject::objectWithData(base::Bytes{1}, std::nullopt, "F", std::nullopt);
  EXPECT_EQ(facade().sendReq(SendMessageToKokoReq::reqWithContent(nameless)), 0);
  auto pay = KokoApiPayObject::objectWithOrderNo("no=1&x", "info#2");
  EXPECT_EQ(facade().sendReq(SendMessageToKokoReq::reqWithContent(pay)), 0);
  loop().runUntilIdle();
  ASSERT_EQ(koko_->opened().size(), 3u);
  const auto& opened = koko_->opened()[0];
  EXPECT_EQ(opened.decoded.at("fileName"), "a b&callback_name=x#frag/é.txt");
  // Shows that the callback_name text inside the file name did not replace the real parameter.
  EXPECT_EQ(opened.decoded.at("callback_name"), kKokoAppId);
  EXPECT_EQ(opened.decoded.at("file_type"), "localFile");
  // A file without a name still sends the fileName key, with an empty value; at() would throw if
  // the key were left out.
  EXPECT_EQ(koko_->opened()[1].decoded.at("fileName"), "");
  const auto& payOpened = koko_->opened()[2];
  // A payment goes to a scheme, host and path of its own, but its values need the same escaping:
  // the & and = in the order number and the # in the info must come back intact.
  EXPECT_EQ(payOpened.scheme, "mkokoapiwallet");
  EXPECT_EQ(payOpened.host, "wallet");
  EXPECT_EQ(payOpened.path, "/pay");
  EXPECT_EQ(payOpened.decoded.at("order_no"), "no=1&x");
  EXPECT_EQ(payOpened.decoded.at("app_info"), "info#2");
}

TEST_F(KokoApiSendTest, ResultCodesLogLinesAndReports) {
  // One case of the table below. The send is stored as a function and not run when the table is
  // built, because the loop must first install Koko with the schemes of that row.
  struct Row {
    const char* name;
    std::vector<std::string> schemes;  // what Koko declares (none: not installed)
    std::function<int32_t()> send;
    int32_t code;
    const char* logLine;               // in KokoApi.log, or null
    std::vector<std::string> reports;  // what the statistics server sees
  };
  // The request has type 1 and a valid text, so its class is what sets it apart: a type derived
  // from SendMessageToKokoReq is refused with -1.
  auto subclass = [] {
    struct Mine : SendMessageToKokoReq {};
    auto request = std::make_shared<Mine>();
    request->type = 1;
    request->message = KokoApiTextObject::objectWithText("x");
    return request;
  };
  // The reverse case: the class is right and the text valid, but the type number no longer fits
  // the class.
  auto retyped = [this] {
    auto request = text("x");
    request->type = 2;
    return request;
  };
  // A news share with flag 8. Under noPlaza it is refused with code 8, not with the 2 that the
  // tribe share gets under the same schemes.
  auto dataLine = [this] {
    auto request = news();
    std::static_pointer_cast<SendMessageToKokoReq>(request)->message->cflag = 8;
    return request;
  };
  const std::vector<std::string> all = testing::FakeKokoApp::allSchemes();
  const std::vector<std::string> noApi = {"mkoko"};
  const std::vector<std::string> noPlaza = {"mkoko", "mkokoapi"};
  // The rows also fix which refusals are reported. Codes -1, 1, 2, 3 and 8 send no check report
  // here, while 4, 5, 10000 and 10001 send one. Empty and overlong text share code 5, so only
  // their log lines tell them apart. A null log line means the log is not checked, not that it
  // must be empty.
  std::vector<Row> rows = {
      {"null request", all, [this] { return facade().sendReq(nullptr); }, -1, nullptr, {}},
      {"subclass", all, [&] { return facade().sendReq(subclass()); }, -1, nullptr, {}},
      {"type changed", all, [&] { return facade().sendReq(retyped()); }, -1, nullptr, {}},
      {"not installed", {}, [this] { return facade().sendReq(text("x")); }, 1, nullptr, {}},
      {"no api", noApi, [this] { return facade().sendReq(text("x")); }, 2, nullptr, {}},
      {"illegal type",
       all,
       [this] {
         // Calls KokoApi directly so that the message type can be given: 6 is refused with code 3
         // although the text object itself is valid.
         return KokoApi(context()).sendMessage(
             KokoApiMessage::messageWithObject(KokoApiTextObject::objectWithText("x"), 6));
       },
       3,
       "parame error: illegal message type",
       {}},
      {"no object",
       all,
       [this] { return facade().sendReq(SendMessageToKokoReq::reqWithContent(nullptr)); },
       4,
       "param error: nil object",
       {check(1, 4)}},
      {"empty text",
       all,
       [this] { return facade().sendReq(text("")); },
       5,
       "param error: text is nil",
       {check(1, 5)}},
      {"too long",
       all,
       [this] { return facade().sendReq(text(std::string(1537, 'a'))); },
       5,
       "param error: text is too long",
       {check(1, 5)}},
      {"data line", noPlaza, [&] { return facade().sendReq(dataLine()); }, 8, nullptr, {}},
      {"plaza text",
       all,
       [this] { return facade().SendReqToPlaza(text("x")); },
       10000,
       "param error:plaza not support type",
       {check(1, 10000, true)}},
      {"plaza image",
       all,
       [this] { return facade().SendReqToPlaza(image()); },
       10001,
       "param error:plaza not support type",
       {check(1, 10001, true)}},
      {"plaza file",
       all,
       [this] {
         // Unlike text and image, a file sent to the plaza gets the general code 2 and no check
         // report, though it logs the same line.
         return facade().SendReqToPlaza(SendMessageToKokoReq::reqWithContent(
             KokoApiFileObject::objectWithData(base::Bytes{1}, std::nullopt, "f", std::nullopt)));
       },
       2,
       "param error:plaza not support type",
       {}},
      {"tribe title",
       all,
       [this] { return facade().SendReqToKokoGroupTribe(news("abc")); },
       5,
       nullptr,
       {check(1, 5)}},
      {"tribe unsupported",
       noPlaza,
       [this] { return facade().SendReqToKokoGroupTribe(news("four")); },
       2,
       nullptr,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.schemes.empty()) {
      // Without a fake there is no Koko on the router, which is the not-installed case. The check
      // on opened() further down therefore tests the pointer first.
      koko_.reset();
    } else {
      installKoko(row.schemes);
    }
    // The log keeps growing over the rows, so its length is noted here and only the text added by
    // this row is searched. Otherwise a line from an earlier row could satisfy a later one.
    size_t logBefore = logText().size();
    EXPECT_EQ(row.send(), row.code);
    loop().runUntilIdle();
    // The smaller of the two lengths is used because substr throws when its start lies beyond the
    // end, as it would if the log had become shorter.
    std::string log = logText().substr(std::min(logBefore, logText().size()));
    if (row.logLine) {
      EXPECT_NE(log.find(row.logLine), std::string::npos) << log;
    }
    // A refused send must not reach Koko at all, whatever the reason for the refusal.
    if (koko_ && row.code != 0) {
      EXPECT_TRUE(koko_->opened().empty());
    }
    // For a row without reports the wait for expected texts ends at once, and the marker report
    // sent afterwards gives a stray one time to arrive before the count is compared.
    auto reports = reportsSinceLastCall(row.reports);
    EXPECT_EQ(reports.size(), row.reports.size());
  }
}

TEST_F(KokoApiSendTest, UnregisteredApplicationGetsSix) {
  installKoko();
  // Only the scheme is removed after registration. The open id and application id stay, so the
  // check report still carries both.
  store().scheme.reset();
  EXPECT_EQ(facade().sendReq(text("x")), 6);
  EXPECT_EQ(reportsSinceLastCall({check(1, 6)}).size(), 1u);
}

TEST_F(KokoApiSendTest, AnswersToKokosRequests) {
  installKoko();
  // A get answer carries "messagetype" = "responsefromapp".
  EXPECT_EQ(facade().sendResp(GetMessageFromKokoResp::respWithContent(
                KokoApiTextObject::objectWithText("answer"))),
            0);
  // A show answer's result object is no content Koko takes.
  EXPECT_EQ(facade().sendResp(ShowMessageFromKokoResp::respWithResult("0", "ok")), 5);
  auto odd = std::make_shared<GetMessageFromKokoResp>();
  // The class is a valid answer but the number does not fit it, the same mismatch that is tested
  // for requests.
  odd->type = 7;
  EXPECT_EQ(facade().sendResp(odd), -1);
  EXPECT_EQ(facade().sendResp(nullptr), -1);
  loop().runUntilIdle();
  // Of the four answers only the first goes out; the refused ones must leave nothing in the list.
  ASSERT_EQ(koko_->opened().size(), 1u);
  EXPECT_EQ(koko_->opened()[0].decoded.at("messagetype"), "responsefromapp");
  EXPECT_EQ(koko_->opened()[0].decoded.count("shareType"), 0u);
  // The message that went out counts as a share of its content; no check report is made.
  auto reports = reportsSinceLastCall({"act_type=3"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("report_type=10"), std::string::npos);
}

TEST_F(KokoApiSendTest, LinkCheckLimits) {
  KokoApi api(context());
  // The defaults describe a plain link of type 5 without flags, so each check below changes only
  // the value whose limit it tests.
  auto message = [](std::optional<std::string> title, std::string address, uint64_t type = 5,
                    uint64_t cflag = 0) {
    auto object = KokoApiURLObject::objectWithURL(url(address), std::move(title), "d", Data(), 0);
    object->cflag = cflag;
    return KokoApiMessage::messageWithObject(object, type);
  };
  // The address is 17 characters long, so the padding below is 1007 characters for a total of
  // exactly 1024, which passes, and 1008 for 1025, which fails. The variable does not disturb
  // base::Bytes further down, because a name before :: is looked up among namespaces and types
  // only.
  const std::string base = "http://h.example/";
  EXPECT_TRUE(api.checkKokoApiURLMessage(message(std::string(128, 't'), base)));
  EXPECT_FALSE(api.checkKokoApiURLMessage(message(std::string(129, 't'), base)));
  EXPECT_TRUE(
      api.checkKokoApiURLMessage(message("t", base + std::string(1024 - base.size(), 'a'))));
  EXPECT_FALSE(
      api.checkKokoApiURLMessage(message("t", base + std::string(1025 - base.size(), 'a'))));
  EXPECT_FALSE(api.checkKokoApiURLMessage(message("", base)));
  // An empty title is accepted once flag 8 is set, the flag that the data line case above also
  // uses.
  EXPECT_TRUE(api.checkKokoApiURLMessage(message("", base, 5, 8)));
  auto preview = message("t", base);
  // The preview is exactly 1024 * 1024 bytes and must still pass.
  std::static_pointer_cast<KokoApiURLObject>(preview->object)->previewImageData =
      base::Bytes(1048576);
  EXPECT_TRUE(api.checkKokoApiURLMessage(preview));
  // A group tribe wants a title of 4 to 25 units and a description of 10 to 700.
  auto tribe = [&](std::string title) {
    auto m = message(std::move(title), base, 8);
    // The description is exactly 10 characters, the lowest length allowed, so the title alone
    // decides the three results: 3 fails, 4 passes and 26 fails.
    m->object->description = "ten chars!";
    return m;
  };
  EXPECT_FALSE(api.checkKokoApiURLMessage(tribe("abc")));
  EXPECT_TRUE(api.checkKokoApiURLMessage(tribe("abcd")));
  EXPECT_FALSE(api.checkKokoApiURLMessage(tribe(std::string(26, 'a'))));
}

TEST_F(KokoApiSendTest, WebRouteAndMainThread) {
  installKoko();
  // The server's web-share switch sends news to Koko's share page even with Koko installed.
  openApi().configManager().updateServerSDKWebKokoShare(1);
  // The web route has no place for a text, so it gets 2 while the news share succeeds. With the
  // switch at 2 the same text is accepted again.
  EXPECT_EQ(facade().sendReq(text("x")), 2);
  EXPECT_EQ(facade().sendReq(news()), 0);
  auto window =
      std::dynamic_pointer_cast<koko_openapi::ZZWebViewKit>(context().webViewKit().webViewKit());
  ASSERT_NE(window, nullptr);
  // The controller shows that the share page was really opened in the application, which the
  // return code 0 alone would not prove.
  ASSERT_NE(window->webViewController(), nullptr);
  openApi().configManager().updateServerSDKWebKokoShare(2);
  EXPECT_EQ(facade().sendReq(text("x")), 0);

  // Off the main thread a send raises.
  bool raised = false;
  // The exception is caught inside the thread, since one that leaves a thread function ends the
  // program. The join comes before raised is read, so the two threads never use it at the same
  // time. The message needs no object, because the thread check raises before its content matters.
  std::thread([&] {
    try {
      KokoApi(context()).sendMessage(KokoApiMessage::messageWithObject(nullptr));
    } catch (const base::Exception& e) {
      raised = e.reason() == "ZuzurivOpenApi must be called at main thread";
    }
  }).join();
  EXPECT_TRUE(raised);
}

TEST_F(KokoApiSendTest, ChatAndGroupCardsAndOpening) {
  installKoko({"mkoko", "mkokoapi"});
  auto chat = SendMessageToKokoReq::reqWithContent(KokoApiWPAObject::objectWithUin("12345"));
  // The first scheme list lacks the one chats are opened with, so the card is refused. The same
  // request object is sent again after the full install and succeeds.
  EXPECT_EQ(facade().sendReq(chat), 2);
  installKoko();
  EXPECT_EQ(facade().sendReq(chat), 0);
  EXPECT_TRUE(facade().openKoko());
  EXPECT_TRUE(KokoApi(context()).joinGroup(std::string(), "k&y"));
  loop().runUntilIdle();
  // Chat, opening and group card are expected in the order they were called.
  ASSERT_EQ(koko_->opened().size(), 3u);
  const auto& opened = koko_->opened()[0];
  EXPECT_EQ(opened.scheme, "mkokowpa");
  EXPECT_EQ(opened.decoded.at("uin"), "12345");
  EXPECT_EQ(opened.decoded.at("chat_type"), "wpa");
  EXPECT_EQ(opened.decoded.at("thirdAppDisplayName"), "Portico");
  EXPECT_EQ(koko_->opened()[1].url, std::string("mkoko://sourceScheme=") + kKokoAppId);
  // Comparing the full text also fixes the order of the parameters, and the & in the key must
  // appear as %26.
  EXPECT_EQ(koko_->opened()[2].url,
            "mkokoapi://card/show_pslcard?src_type=internal&version=1&key=k%26y&card_type=group"
            "&source=external");
  EXPECT_EQ(facade().getKokoInstallUrl(), "http://itunes.apple.com/cn/app/id100200300");
}

}  // namespace
}  // namespace portico::sdk::koko_message
