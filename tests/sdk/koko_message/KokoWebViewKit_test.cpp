/*
 * Runs the Koko web share from request to result on a fake web view and a loopback server. A share
 * request opens the share page, openjsbridge addresses fed to that page start the image upload or
 * report the outcome, and the outcome ends up as one string in responses_. Uploads and results
 * arrive through the run loop, so tests spin it until the expected effect shows before they
 * assert. Other tests call the kit and its upload object directly to pin down share parameters,
 * browser choice, compression, timeouts and failure records.
 */
#include "sdk/koko_message/KokoWebViewKit.h"

#include <gtest/gtest.h>

#include "platform/json/JSONSerialization.h"
#include "platform/media/Image.h"
#include "platform/webview/fake/FakeWebView.h"
#include "sdk/koko_message/KokoOpenUpload.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"
#include "tests/sdk/koko_message/KokoMessageFixture.h"
#include "tests/support/GifFile.h"

namespace portico::sdk::koko_message {
namespace {

// The 8 x 8 x 4 = 256 bytes all hold 120, which gives a uniform grey picture. It has to be a real
// JPEG because tests decode what was uploaded and compare re-encoded copies.
base::Bytes jpegBytes() {
  auto image = platform::Image::fromRGBA(8, 8, base::Bytes(8 * 8 * 4, 120));
  return *image->JPEGRepresentation(0.9);
}

// One part of a multipart form: its head and its bytes.
struct Part {
  std::string head;
  std::string body;
};
// Walks from delimiter to delimiter and keys each part by its form name; a repeated name keeps the
// later part. Every part must have a name attribute and a blank line after its head. A lookup of a
// name that was not sent yields an empty Part, so the comparison fails without a crash.
std::map<std::string, Part> formParts(const std::string& body, const std::string& boundary) {
  std::map<std::string, Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    size_t start = at + delimiter.size();
    // Two dashes right after the boundary mark the end of the form.
    if (body.compare(start, 2, "--") == 0) break;
    start += 2;  // CR LF
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the part's bytes. An image body therefore comes back exactly as sent.
    size_t next = body.find("\r\n" + delimiter, start);
    // A part with no delimiter after it is cut off and is left out of the result.
    if (next == std::string::npos) break;
    std::string part = body.substr(start, next - start);
    size_t blank = part.find("\r\n\r\n");
    Part p{part.substr(0, blank), part.substr(blank + 4)};
    // The 6 skips the search text itself. That text is also the tail of the filename attribute, so
    // the name must come first in the head, as in name="share_image"; filename="...".
    size_t name = p.head.find("name=\"") + 6;
    parts[p.head.substr(name, p.head.find('"', name) - name)] = p;
    // Steps over the line break only, leaving the position on the dashes of the next delimiter,
    // where the loop expects it.
    at = next + 2;
  }
  return parts;
}

class KokoWebViewKitTest : public KokoMessageFixture {
 protected:
  // The application and its access token are registered before a share is sent, since the share
  // page's address carries both.
  void SetUp() override {
    registerApp();
    KokoApi(context()).registerAccessToken(std::string("TOKEN"));
    installKoko();
    // The answer text is read when a request arrives, not when the handler is set, so a test can
    // change uploadAnswer_ between two uploads.
    web_.setHandler([this](const testing::RecordedRequest& request) {
      if (request.path().find("upload_share_image") != std::string::npos) {
        return testing::ScriptedResponse::ok(uploadAnswer_, "application/json");
      }
      return testing::ScriptedResponse::ok("<html></html>", "text/html");
    });
    // With 1 the share opens in the app's own window, which page() and window() rely on. The
    // external browser test sets 2 instead.
    openApi().configManager().updateServerSDKWebKokoShare(1);
  }
  KokoWebViewKit& kit() { return context().webViewKit(); }
  // The Open API SDK's window behind the share kit.
  std::shared_ptr<koko_openapi::ZZWebViewKit> window() {
    // Null when the kit has no window or one of another type.
    return std::dynamic_pointer_cast<koko_openapi::ZZWebViewKit>(kit().webViewKit());
  }
  // Null while the window has no controller. The window itself must already exist, so call this
  // after a share was sent.
  std::shared_ptr<platform::FakeWebView> page() {
    const auto& controller = window()->webViewController();
    return controller ? std::dynamic_pointer_cast<platform::FakeWebView>(controller->webview())
                      : nullptr;
  }
  // The preview is given as bytes and not as an address, which makes the share use type 2 with an
  // upload id. A preview address gives type 3 and an imageUrl, as ShareParameters shows.
  std::shared_ptr<KokoBaseReq> newsWithPreviewData(base::Bytes preview) {
    return SendMessageToKokoReq::reqWithContent(
        KokoApiNewsObject::objectWithURL(platform::net::URL::parse("http://news.example/a"),
                                         "News title", "News body", std::move(preview)));
  }
  // Picks uploads by path, so page loads on the same server do not count. The list covers the
  // whole test, so the second upload is at index 1.
  std::vector<testing::RecordedRequest> uploads() {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : web_.requests()) {
      if (r.path().find("upload_share_image") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::string uploadAnswer_ = R"({"retcode":0,"url":"http://img.example/1.jpg"})";
};

TEST_F(KokoWebViewKitTest, InAppShareUploadsThePreviewAndReturnsTheResult) {
  const base::Bytes jpeg = jpegBytes();
  while (context().upload().uploadCounter() < 4) context().upload().getUploadID();
  // The loop above has brought the upload counter to 4. This share takes 4 as its uploadid and
  // leaves the counter at 5, the number that later appears in the uploaded file name.
  ASSERT_EQ(facade().sendReq(newsWithPreviewData(jpeg)), 0);
  auto fake = page();
  ASSERT_NE(fake, nullptr);
  ASSERT_FALSE(fake->loads().empty());
  auto shown = platform::net::URL::parse(fake->loads().back().request->url().absoluteString());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->host(), "127.0.0.1");
  EXPECT_EQ(shown->path(), "/open/connect/widget/mobile/kokoshare/index.html");
  // Collecting the items by name makes their order irrelevant, and a missing item reads as an
  // empty string.
  std::map<std::string, std::string> query;
  for (const auto& item : shown->queryItems()) query[item.name] = item.value.value_or("");
  EXPECT_EQ(query["title"], "News title");
  EXPECT_EQ(query["summary"], "News body");
  EXPECT_EQ(query["targeturl"], "http://news.example/a");
  EXPECT_EQ(query["shareType"], "2");
  EXPECT_EQ(query["uploadid"], "4");
  EXPECT_EQ(query["appId"], kAppId);
  EXPECT_EQ(query["nobar"], "1");
  EXPECT_EQ(query["openid"], "OPENID1");
  EXPECT_EQ(query["access_token"], "TOKEN");
  EXPECT_EQ(query["page"], "shareindex.html");
  EXPECT_EQ(query["style"], "9");
  EXPECT_EQ(query["site"], "Portico");
  EXPECT_EQ(query["sdkv"], "2.8");
  EXPECT_EQ(context().upload().uploadCounter(), 5u);

  // The page is Koko's share page (loaded); it asks for the upload.
  EXPECT_FALSE(fake->navigate(
      "openjsbridge://uploadImage?openid=abc&access_token=tok%26en&quality=1&context=ctx%201"
      "&upload_opts=opt",
      platform::NavigationType::Other));
  // The script callback is the last step of an upload, so once it has run the server has already
  // recorded the request checked below.
  spinUntil([&] { return !fake->evaluatedScripts().empty(); }, std::chrono::seconds(60),
            "upload callback");
  auto posted = uploads();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].header("Content-Type"), "multipart/form-data; boundary=cC1122iAaB0xlJc");
  EXPECT_EQ(posted[0].header("Content-Length"), std::to_string(posted[0].body.size()));
  auto parts = formParts(posted[0].body, "cC1122iAaB0xlJc");
  EXPECT_EQ(parts["appid"].body, kAppId);
  EXPECT_EQ(parts["openid"].body, "abc");
  // The page sent tok%26en. The value has to be decoded after the query is split; decoded earlier,
  // the ampersand would end the token at "tok".
  EXPECT_EQ(parts["accesstoken"].body, "tok&en");
  EXPECT_EQ(parts["upload_opts"].body, "opt");
  EXPECT_EQ(parts["sdkp"].body, "i");
  // The name joins the openid from the bridge call, the counter value 5 and a fixed ending.
  EXPECT_NE(parts["share_image"].head.find("filename=\"abc_5_image.jpg.jpg\""), std::string::npos);
  EXPECT_NE(parts["share_image"].head.find("Content-Type: image/jpg"), std::string::npos);
  const std::string& image = parts["share_image"].body;
  EXPECT_TRUE(platform::Image::decode(base::Bytes(image.begin(), image.end())));
  // The last 21 characters are the line break (2), two dashes, the 15 characters of the boundary
  // and two more dashes. No line break follows them.
  EXPECT_EQ(posted[0].body.substr(posted[0].body.size() - 21), "\r\n--cC1122iAaB0xlJc--");
  ASSERT_EQ(fake->evaluatedScripts().size(), 1u);
  // The server's JSON is placed under "data" as it came, and the context goes back decoded:
  // ctx%201 became "ctx 1". The page can match the answer to its request by it.
  EXPECT_EQ(
      fake->evaluatedScripts()[0],
      R"(uploadImageCallback({"data":{"retcode":0,"url":"http://img.example/1.jpg"},"context":"ctx 1"}))");

  // The page reports the result, and the user closes the window: Koko's answer, type 6.
  EXPECT_FALSE(
      fake->navigate("openjsbridge://updateShareResult?ret=0", platform::NavigationType::Other));
  // Reporting ret=0 only marks the share as complete. The response goes out when the window
  // closes.
  EXPECT_TRUE(kit().isComplete);
  window()->onClickClose();
  spinUntil([&] { return !responses_.empty(); }, std::chrono::seconds(30), "share result");
  EXPECT_EQ(responses_, std::vector<std::string>{"0|-|-"});
  EXPECT_EQ(kit().isClosed, 1);
  // A second close gives no second result.
  kit().didFinishedWithError();
  // Draining the loop gives a queued second response the chance to show up before the count is
  // checked.
  loop().runUntilIdle();
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(KokoWebViewKitTest, UploadAddressAndBridgeCommandsAreGuarded) {
  ASSERT_EQ(facade().sendReq(newsWithPreviewData(jpegBytes())), 0);
  auto fake = page();
  ASSERT_NE(fake, nullptr);
  // A page "url" on another host: the default service gets the form (and the token).
  fake->navigate("openjsbridge://uploadImage?openid=a&url=http%3A%2F%2Fevil.example%2Fsteal",
                 platform::NavigationType::Other);
  spinUntil([&] { return uploads().size() == 1; }, std::chrono::seconds(60), "default upload");
  EXPECT_EQ(uploads()[0].path(), "/cgi-bin/kconn_share/upload_share_image");
  // One on a configured upload host is taken.
  fake->navigate("openjsbridge://uploadImage?openid=a&url=" +
                     koko_openapi::URLEncodedString(web_.url("/other/upload_share_image")),
                 platform::NavigationType::Other);
  // The handler matches the end of the path, so this address gets the same upload answer as the
  // default one.
  spinUntil([&] { return uploads().size() == 2; }, std::chrono::seconds(60), "page upload");
  EXPECT_EQ(uploads()[1].path(), "/other/upload_share_image");

  // Once the window shows another site, its bridge commands are ignored.
  EXPECT_TRUE(fake->navigate("http://other.example/page", platform::NavigationType::LinkClicked));
  EXPECT_FALSE(
      fake->navigate("openjsbridge://updateShareResult?ret=0", platform::NavigationType::Other));
  // The refused navigation proves nothing by itself, because accepted bridge commands return false
  // too. The unchanged flag and the log line show that the command had no effect.
  EXPECT_FALSE(kit().isComplete);
  EXPECT_NE(logText().find("openjsbridge command ignored"), std::string::npos);
}

TEST_F(KokoWebViewKitTest, ShareResultUrlFromThePageEndsTheShare) {
  ASSERT_EQ(facade().sendReq(newsWithPreviewData(jpegBytes())), 0);
  auto fake = page();
  ASSERT_NE(fake, nullptr);
  // The parameters stand behind the # and so are part of the fragment, not the query. The JSON is
  // percent-encoded to survive as one value among them.
  const std::string result = std::string(kOwnScheme) + "://" +
                             context().settings().shareResultHost +
                             "/?#action=share&result=complete&response=" +
                             koko_openapi::URLEncodedString(R"({"ret":3,"msg":"busy"})");
  EXPECT_FALSE(fake->navigate(result, platform::NavigationType::Other));
  spinUntil([&] { return !responses_.empty(); }, std::chrono::seconds(30), "share result");
  // The code comes first and the message second: ret 3 with msg "busy" gives 3|busy|-. No click on
  // close was needed, unlike after updateShareResult.
  EXPECT_EQ(responses_, std::vector<std::string>{"3|busy|-"});
  // The window's close that follows gives nothing more.
  kit().didFinishedWithError();
  loop().runUntilIdle();
  EXPECT_EQ(responses_.size(), 1u);
  // Another action on the result host simply loads.
  EXPECT_TRUE(kit().shouldStartLoadWithRequest(platform::net::URLRequest(*platform::net::URL::parse(
      std::string(kOwnScheme) + "://" + context().settings().shareResultHost + "/?#action=x"))));
}

TEST_F(KokoWebViewKitTest, CancelAndWebShareSwitch) {
  ASSERT_EQ(facade().sendReq(newsWithPreviewData(jpegBytes())), 0);
  auto fake = page();
  ASSERT_NE(fake, nullptr);
  fake->navigate("openjsbridge://updateShareResult?ret=3", platform::NavigationType::Other);
  // A ret other than 0 does not complete the share, so the close further down counts as giving up.
  EXPECT_FALSE(kit().isComplete);
  // The switch: only for the registered application id.
  fake->navigate("openjsbridge://updateSDKWebShare?appid=999&sdkWebShare=1",
                 platform::NavigationType::Other);
  EXPECT_EQ(openApi().configManager().getServerSDKWebKokoShare(), 1);
  fake->navigate("openjsbridge://updateSDKWebShare?appid=222222&sdkWebShare=0",
                 platform::NavigationType::Other);
  // The page's 0 is stored as 2, the value that selects the external browser, and not as 0.
  EXPECT_EQ(openApi().configManager().getServerSDKWebKokoShare(), 2);
  window()->onClickClose();
  spinUntil([&] { return !responses_.empty(); }, std::chrono::seconds(30), "cancel result");
  // Closing an incomplete share answers -4 with this text. After ret=0 the same click answers 0.
  EXPECT_EQ(responses_, std::vector<std::string>{"-4|the user give up the current operation|-"});
}

TEST_F(KokoWebViewKitTest, ShareParameters) {
  // Returns the built parameters as a map and adds the return code under "code", so one lookup can
  // check either.
  auto params = [&](std::shared_ptr<KokoApiObject> object, uint64_t type = 5) {
    koko_openapi::QueryPairs out;
    int32_t code = kit().setSDKWebShareParam(KokoApiMessage::messageWithObject(object, type), out);
    std::map<std::string, std::string> map(out.begin(), out.end());
    map["code"] = std::to_string(code);
    return map;
  };
  auto news = [](std::string title, std::optional<std::string> summary = std::nullopt) {
    return KokoApiNewsObject::objectWithURL(platform::net::URL::parse("http://n.example/"),
                                            std::move(title), std::move(summary),
                                            platform::net::URL::parse("http://n.example/p.png"));
  };
  // A title of up to 40 units stays whole. A longer one is cut to 39, one below the limit, so 41
  // letters become 39.
  EXPECT_EQ(params(news(std::string(41, 'a')))["title"], std::string(39, 'a'));
  EXPECT_EQ(params(news(std::string(40, 'a')))["title"], std::string(40, 'a'));
  // The summary follows the same pattern with larger numbers: 201 letters become 199.
  EXPECT_EQ(params(news("t", std::string(201, 'b')))["summary"], std::string(199, 'b'));
  // A cut never splits a surrogate pair: one unit shorter then.
  std::string emoji = std::string(38, 'a') + "\xF0\x9F\x98\x80" + "zz";
  // The text has 38 letters, a pair of two UTF-16 units and two more letters, 42 units in all. A
  // cut at 39 would fall between the halves of the pair, so it moves back to 38.
  EXPECT_EQ(params(news(emoji))["title"], std::string(38, 'a'));
  auto withURL = params(news("t"));
  EXPECT_EQ(withURL["shareType"], "3");
  EXPECT_EQ(withURL["imageUrl"], "http://n.example/p.png");
  EXPECT_EQ(withURL.count("uploadid"), 0u);
  EXPECT_EQ(params(KokoApiTextObject::objectWithText("x"))["code"], "1");
  auto untitled = news("t");
  // An absent title is refused with code 5, while an empty one is accepted with code 0. The title
  // is removed here because the helper needs a string.
  untitled->title.reset();
  EXPECT_EQ(params(untitled)["code"], "5");
  EXPECT_EQ(params(news(""))["code"], "0");

  // An image subclass shares with "shareType" 1 but prepares no bytes for upload.
  auto tribe =
      KokoApiGroupTribeImageObject::objectWithData(base::Bytes{1}, std::nullopt, "t", std::nullopt);
  EXPECT_EQ(params(tribe)["shareType"], "1");
  // Cleared first, so that data found afterwards could only come from the call below.
  context().upload().uploadImageData.reset();
  kit().setUploadImageData(KokoApiMessage::messageWithObject(tribe));
  EXPECT_FALSE(context().upload().uploadImageData);
  auto plain = KokoApiImageObject::objectWithData(base::Bytes{1}, std::nullopt, "t", std::nullopt);
  kit().setUploadImageData(KokoApiMessage::messageWithObject(plain));
  EXPECT_EQ(context().upload().uploadImageData, (base::Bytes{1}));
  EXPECT_EQ(context().upload().appId, kAppId);

  // Without the application scheme in the bundle's URL types nothing opens.
  auto info = defaultInfo()->copy(base::Mutability::Mutable);
  // The change is made on a mutable copy, which leaves the fixture's default info as it was.
  info->remove("CFBundleURLTypes");
  setInfo(info);
  // Context and facade are dropped after the bundle info was replaced, so the calls below run on
  // objects made with the new info.
  context_.reset();
  facade_.reset();
  registerApp();
  EXPECT_EQ(
      context().webViewKit().openSDKWebKokoShare(KokoApiMessage::messageWithObject(news("t"))), 1);
  EXPECT_EQ(context().webViewKit().openWebKokoShare(KokoApiMessage::messageWithObject(news("t"))),
            1);
}

TEST_F(KokoWebViewKitTest, ExternalShareOpensKokoBrowserOrTheSystemBrowser) {
  openApi().configManager().updateServerSDKWebKokoShare(2);
  std::vector<std::string> browsed;
  auto link = KokoApiMessage::messageWithObject(
      KokoApiNewsObject::objectWithURL(platform::net::URL::parse("http://n.example/"), "Title",
                                       "Sum", platform::net::URL::parse("http://n.example/p.png")));
  // The installed app claims the mkokobrowser scheme and records each address it is given.
  router_->installApp(
      {"com.koko.browser", {"mkokobrowser"}, [&](const std::string& url, const std::string&) {
         browsed.push_back(url);
       }});
  EXPECT_EQ(kit().openWebKokoShare(link), 0);
  loop().runUntilIdle();
  ASSERT_EQ(browsed.size(), 1u);
  // Searching backwards from position 0 only tests for a prefix. The share address follows url=
  // without percent-encoding.
  EXPECT_EQ(browsed[0].rfind("mkokobrowser://url=http://share.koko.invalid/api/check?", 0), 0u);
  EXPECT_NE(browsed[0].find("page=shareindex.html"), std::string::npos);
  // Only the older browser on a 5.x system: the system browser (none here) cannot open it.
  router_->removeApp("com.koko.browser");
  router_->installApp(
      {"com.koko.litebrowser",
       {"mkokolitebrowser"},
       [&](const std::string& url, const std::string&) { browsed.push_back(url); }});
  device_->setSystemVersion("5.1");
  EXPECT_EQ(kit().openWebKokoShare(link), 1);
  device_->setSystemVersion("7.0");
  EXPECT_EQ(kit().openWebKokoShare(link), 0);
  loop().runUntilIdle();
  // Two entries, not three: the attempt on system 5.1 returned 1 and never reached the browser.
  ASSERT_EQ(browsed.size(), 2u);
  EXPECT_EQ(browsed[1].rfind("mkokolitebrowser://url=", 0), 0u);
  // Not installed and a link: the send path takes this road.
  koko_.reset();
  EXPECT_EQ(facade().sendReq(SendMessageToKokoReq::reqWithContent(link->object)), 0);
}

TEST_F(KokoWebViewKitTest, UploadCompressionTimeoutAndFailures) {
  KokoOpenUpload& upload = context().upload();
  const base::Bytes jpeg = jpegBytes();
  // The expected bytes come from decoding the JPEG and encoding it again, the same two steps
  // compressImage has to take. Encoding from the raw pixels would give other bytes.
  auto image = *platform::Image::decode(jpeg);
  struct Row {
    const char* quality;
    double expected;
  };
  // Qualities above 0 and up to 1 are used as given. Zero, 1.5 and an empty text fall back to 0.4.
  for (const Row& row :
       {Row{"0", 0.4}, Row{"1.5", 0.4}, Row{"1", 1.0}, Row{"", 0.4}, Row{"0.7", 0.7}}) {
    SCOPED_TRACE(row.quality);
    upload.uploadDict = base::Dictionary::make({{"quality", row.quality}});
    upload.uploadImageData = jpeg;
    EXPECT_EQ(upload.compressImage(), *image.JPEGRepresentation(static_cast<float>(row.expected)));
  }
  auto gif = testing::gifFile(2, 1, {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 0, 0}}}, {0, 1});
  upload.uploadImageData = base::Bytes(gif.begin(), gif.end());
  // A GIF passes through byte for byte. The next check shows that it does decode, so it is not
  // left alone for being unreadable.
  EXPECT_EQ(upload.compressImage(), upload.uploadImageData);
  EXPECT_TRUE(platform::Image::decode(*upload.uploadImageData));
  upload.uploadImageData = base::Bytes{'n', 'o', 't'};
  // Bytes that are no image are also returned unchanged, with no error.
  EXPECT_EQ(upload.compressImage(), upload.uploadImageData);

  // Timeouts from 30 to 300 seconds count, both ends included. Anything outside, such as 29 or
  // 301, and text that is no number give 90.
  for (auto [text, seconds] : std::vector<std::pair<const char*, uint64_t>>{
           {"29", 90}, {"30", 30}, {"300", 300}, {"301", 90}, {"x", 90}}) {
    upload.uploadDict = base::Dictionary::make({{"timeout", text}});
    EXPECT_EQ(upload.getTimeoutValue(), seconds) << text;
  }
  upload.uploadDict = base::Dictionary::make({{"url", "ftp%3A%2F%2F127.0.0.1%2Fx"}});
  EXPECT_EQ(upload.getUploadCGIBaseURL(), context().settings().shareImageUploadURL);

  // Failures reach the delegate as records; an empty image without a delegate ends silently.
  auto delegate = std::make_shared<KokoOpenUploadDelegate>();
  std::vector<std::string> results;
  delegate->onKokoOpenUploadResult = [&](const base::DictionaryRef& result) {
    // Kept as JSON text, so a comparison covers the nesting, the order of keys and whether a value
    // is a string or a number.
    results.push_back(*platform::JSONSerialization::stringWithJSONObject(base::Value(result)));
  };
  // Called only to use up earlier reports, so that the next call sees new ones alone.
  reportsSinceLastCall();
  upload.uploadDict = base::Dictionary::make({{"context", "c"}});
  upload.uploadImageData.reset();
  upload.postUploadImage();
  EXPECT_TRUE(reportsSinceLastCall().empty());
  upload.uploadDelegate = delegate;
  upload.postUploadImage();
  // The record is there without spinning the loop: with no image data the failure is delivered
  // inside the call and no request is needed.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(
      results[0],
      R"({"data":{"retcode":"-8001","msg":"upload data empty","httpcode":"200"},"context":"c"})");
  EXPECT_EQ(reportsSinceLastCall({"report_type=24"}).size(), 1u);
  uploadAnswer_ = "not json";
  upload.uploadImageData = jpeg;
  upload.postUploadImage();
  spinUntil([&] { return results.size() == 2; }, std::chrono::seconds(60), "json failure");
  EXPECT_NE(results[1].find(R"("retcode":"-8003","msg":"upload error json")"), std::string::npos);
  uploadAnswer_ = R"({"ok":1})";
  upload.uploadImageData = jpeg;
  upload.postUploadImage();
  spinUntil([&] { return results.size() == 3; }, std::chrono::seconds(60), "answer");
  // An answer without "retcode" still reaches the page unchanged, although it is reported as a
  // failure.
  EXPECT_EQ(results[2], R"({"data":{"ok":1},"context":"c"})");
  auto reports = reportsSinceLastCall({"report_type=24", "result=1"});
  EXPECT_EQ(reports.size(), 2u);  // the JSON failure, and the answer without "retcode"
}

}  // namespace
}  // namespace portico::sdk::koko_message
