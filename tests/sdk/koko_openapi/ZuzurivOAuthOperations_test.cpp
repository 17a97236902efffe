/*
 * Sends the session's API operations to a loopback server and checks both ends: the request that
 * arrives and the delegate callback that follows. The fixture's delegate writes each delivery into
 * delivered_ as "name retCode/detailRetCode", and run() ties one started operation to its delivery
 * and its request. Sessions begin with a token, an expiry date and an open id; single tests remove
 * these or replace the server's answers. The head image test also covers pictures that are refused
 * before anything is sent.
 */
#include "platform/media/Image.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

class ZuzurivOAuthOperationsTest : public KokoFixture {
 protected:
  ZuzurivOAuthOperationsTest() {
    delegate_ = std::make_shared<ZuzurivSessionDelegate>();
    // Builds one callback per name, so a delivery to the wrong callback shows up as a wrong name
    // in delivered_.
    auto record = [this](const char* name) {
      return [this, name](const APIResponseRef& r) {
        delivered_.push_back(std::string(name) + " " + std::to_string(r->retCode) + "/" +
                             std::to_string(r->detailRetCode));
      };
    };
    delegate_->getUserInfoResponse = record("getUserInfoResponse");
    delegate_->getListAlbumResponse = record("getListAlbumResponse");
    delegate_->getListPhotoResponse = record("getListPhotoResponse");
    delegate_->addShareResponse = record("addShareResponse");
    delegate_->uploadPicResponse = record("uploadPicResponse");
    delegate_->addAlbumResponse = record("addAlbumResponse");
    delegate_->addOneBlogResponse = record("addOneBlogResponse");
    delegate_->checkPageFansResponse = record("checkPageFansResponse");
    delegate_->addTopicResponse = record("addTopicResponse");
    delegate_->setUserHeadpicResponse = record("setUserHeadpicResponse");
    delegate_->getVipInfoResponse = record("getVipInfoResponse");
    delegate_->getVipRichInfoResponse = record("getVipRichInfoResponse");
    delegate_->matchNickTipsResponse = record("matchNickTipsResponse");
    delegate_->getIntimateFriendsResponse = record("getIntimateFriendsResponse");
    // The default answer is an error with a nickname, so the recorded codes show how each
    // operation treats a ret it was not promised.
    server_.setHandler([](const RecordedRequest&) {
      return ScriptedResponse::ok("{\"ret\":100031,\"msg\":\"no\",\"nickname\":\"a&lt;b&gt;\"}");
    });
    session_ = ZuzurivOAuth::initWithAppId(context(), "222222", delegate_);
    // Creating the session starts configuration requests. Waiting for them here keeps their
    // traffic from mixing with the first operation's.
    spinUntil([&] { return context().configManager().requestsInFlight() == 0; });
    session_->setAccessToken("T");
    session_->setExpirationDate(clock_->now() + std::chrono::hours(1));
    session_->setOpenIdValue("O");
  }
  // The first request since `from` that is not a configuration refresh (the reporting
  // operations apply the refresh rule, which asks again while no answer was saved).
  RecordedRequest operationRequest(size_t from) {
    // Works on requests from the given index on; those before it belong to earlier steps.
    auto all = server_.requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].path().rfind("/kokoconnectopen/", 0) != 0 &&
          all[i].path().rfind("/cgi-bin/kconn_share/", 0) != 0) {
        return all[i];
      }
    }
    // Fails the test but still returns an empty request, so the caller's checks run on and fail as
    // well.
    ADD_FAILURE() << "no operation request";
    return {};
  }
  // Runs `start` and waits for its one delivery; the request the server received.
  RecordedRequest run(const std::function<bool()>& start) {
    // Both counts are taken before the start, so only what this operation adds is waited for and
    // returned.
    const size_t before = delivered_.size(), requests = server_.requestCount();
    EXPECT_TRUE(start());
    waitFor([&] { return delivered_.size() > before; });
    return operationRequest(requests);
  }

  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
  std::shared_ptr<ZuzurivOAuth> session_;
  std::vector<std::string> delivered_;
};

TEST_F(ZuzurivOAuthOperationsTest, OperationTable) {
  auto& s = *session_;
  struct {
    std::function<bool()> start;
    std::string method, path, delivered;
  } const cases[] = {
      {[&] { return s.getUserInfo(); }, "GET", "/user/get_simple_userinfo",
       "getUserInfoResponse 0/0"},
      {[&] { return s.getListAlbum(); }, "GET", "/photo/list_album", "getListAlbumResponse 0/0"},
      {[&] {
         return s.getListPhotoWithParams({{"albumid", "1"}});
       },
       "GET", "/photo/list_photo", "getListPhotoResponse 0/0"},
      {[&] {
         return s.addShareWithParams({{"title", "t"}});
       },
       "POST", "/share/add_share", "addShareResponse 0/0"},
      {[&] {
         return s.uploadPicWithParams({{"photodesc", "d"}});
       },
       "POST", "/photo/upload_pic", "uploadPicResponse 0/0"},
      {[&] { return s.addAlbumWithParams({}); }, "POST", "/photo/add_album",
       "addAlbumResponse 0/0"},
      {[&] { return s.addOneBlogWithParams({}); }, "POST", "/blog/add_one_blog",
       "addOneBlogResponse 0/0"},
      {[&] { return s.checkPageFansWithParams({}); }, "GET", "/user/check_page_fans",
       "checkPageFansResponse 0/0"},
      {[&] { return s.addTopicWithParams({}); }, "POST", "/moments/add_topic",
       "addTopicResponse 0/0"},
      {[&] { return s.getVipInfo(); }, "GET", "/user/get_vip_info", "getVipInfoResponse 0/4"},
      {[&] { return s.getVipRichInfo(); }, "GET", "/user/get_vip_rich_info",
       "getVipRichInfoResponse 0/4"},
      {[&] { return s.matchNickTips({}); }, "GET", "/friends/match_nick_tips_micro",
       "matchNickTipsResponse 0/4"},
      {[&] { return s.getIntimateFriends({}); }, "GET", "/friends/get_intimate_friends_micro",
       "getIntimateFriendsResponse 0/4"},
  };
  for (const auto& c : cases) {
    RecordedRequest r = run(c.start);
    EXPECT_EQ(r.method, c.method) << c.path;
    EXPECT_EQ(r.path(), c.path);
    // GET operations carry their parameters in the address, POST operations in the body.
    const std::string& params = c.method == "GET" ? r.target : r.body;
    EXPECT_NE(params.find("access_token=T"), std::string::npos) << c.path;
    EXPECT_NE(params.find("openid=O"), std::string::npos) << c.path;
    EXPECT_NE(params.find("oauth_consumer_key=222222"), std::string::npos) << c.path;
    // All operations get ret 100031. The VIP and friends operations turn it into detail code 4,
    // the others deliver 0/0.
    EXPECT_EQ(delivered_.back(), c.delivered);
    // A delivered request must have left the session's list of running ones.
    EXPECT_EQ(s.apiRequestCount(), 0u);
  }
  // The server sent the angle brackets as HTML entities; the stored nickname has them decoded.
  EXPECT_EQ(s.userNick(), "a<b>");
}

TEST_F(ZuzurivOAuthOperationsTest, SkeyRouteAndNoSession) {
  session_->setAccessToken(std::nullopt);
  session_->setOpenIdValue(std::nullopt);
  // Without token and open id the operation does not start, and no callback reports it. The loop
  // is drained before that is checked.
  EXPECT_FALSE(session_->getListAlbum());
  settle();
  EXPECT_TRUE(delivered_.empty());
  session_->setUin("1234");
  session_->setSkey("SK");
  // The skey route's base is the fixture's server too; its path carries the route's prefix.
  RecordedRequest r = run([&] { return session_->getVipInfo(); });
  EXPECT_EQ(r.path(), "/user/get_vip_info");
  EXPECT_NE(r.target.find("skey=SK"), std::string::npos);
  EXPECT_NE(r.target.find("uin=1234"), std::string::npos);
  EXPECT_EQ(r.target.find("access_token"), std::string::npos);
  // The cookie holds each value twice, under a prefixed and a plain name.
  EXPECT_EQ(r.header("Cookie"), "_uin=1234;_oskey=SK;uin=1234;skey=SK;");
}

TEST_F(ZuzurivOAuthOperationsTest, UserDataStaysHomeAndCancelsByIdentity) {
  // The server never answers, so the request is still running when it is cancelled.
  server_.setHandler([](const RecordedRequest&) { return ScriptedResponse::stall(); });
  const base::Value mine(base::Array::make({base::Value("x")}));
  RequestParams params{{"title", "t"}};
  params.set("userData", mine);
  ASSERT_TRUE(session_->addShareWithParams(params));
  auto requests = waitForRequests(server_.requestCount());
  EXPECT_EQ(requests.back().body.find("userData"), std::string::npos);
  // The value passed as userData is the handle for cancelling. It wraps one array made above, and
  // the same value must be given again to find the request.
  EXPECT_TRUE(session_->cancel(mine));
  EXPECT_EQ(session_->apiRequestCount(), 0u);
}

TEST_F(ZuzurivOAuthOperationsTest, HeadImage) {
  auto picture = [](uint32_t w, uint32_t h, uint8_t seed) {
    // Noise (a linear congruential sequence) so that PNG cannot shrink it much.
    base::Bytes rgba(size_t{w} * h * 4, 255);
    uint32_t x = seed;
    if (seed != 0) {
      for (size_t i = 0; i < rgba.size(); ++i) {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same picture on every run.
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of such a sequence repeat after a short cycle.
        rgba[i] = static_cast<uint8_t>(x >> 24);
      }
    }
    return *platform::Image::fromRGBA(w, h, std::move(rgba));
  };
  // Too large or missing: answered at once with 65536, nothing sent.
  RequestParams tooLarge;
  // One column wider than the 3264 x 2448 picture that is accepted below.
  tooLarge.set("pic", picture(3265, 2448, 0));
  EXPECT_EQ(session_->checkHeadImage(tooLarge), true);
  EXPECT_EQ(session_->checkHeadImage({{"filename", "x"}}), true);
  // Both deliveries are present without running the loop, so they were made inside the calls. A
  // result of true means the request was already answered; no value means the picture may go on.
  EXPECT_EQ(delivered_, (std::vector<std::string>{"setUserHeadpicResponse 1/65536",
                                                  "setUserHeadpicResponse 1/65536"}));
  RequestParams fits;
  fits.set("pic", picture(3264, 2448, 0));
  EXPECT_EQ(session_->checkHeadImage(fits), std::nullopt);

  // Small pictures go as PNG, larger ones as JPEG at 0.5.
  server_.setHandler([](const RecordedRequest&) { return ScriptedResponse::ok("{\"ret\":0}"); });
  // The first picture has only 256 raw bytes. The second has 300 x 300 x 4 = 360000 bytes of
  // noise, which stay large as PNG. The first case also leaves the file name empty to get the
  // default kokoPic.
  struct {
    platform::Image image;
    std::string fileName;
    const char* magic;
    std::string sentName;
  } const cases[] = {
      {picture(8, 8, 3), "", "\x89PNG", "kokoPic"},
      {picture(300, 300, 7), "me.png", "\xFF\xD8", "me.png"},
  };
  for (const auto& c : cases) {
    const size_t before = delivered_.size(), requests = server_.requestCount();
    const int32_t seq = session_->didFinishedSetUserLocalPic(&c.image, c.fileName);
    EXPECT_GT(seq, 1000);
    waitFor([&] { return delivered_.size() > before; });
    RecordedRequest r = operationRequest(requests);
    EXPECT_EQ(r.path(), "/user/set_user_face");
    EXPECT_NE(r.body.find("name=\"picture\"; filename=\"" + c.sentName + "\""), std::string::npos);
    // The part is labelled image/jpeg in both cases, so the format is told from the first bytes
    // after the blank line.
    EXPECT_NE(r.body.find(std::string("image/jpeg\r\n\r\n") + c.magic), std::string::npos)
        << c.sentName;
    EXPECT_EQ(delivered_.back(), "setUserHeadpicResponse 0/0");
  }
  // Without a picture there is no request and the sequence number is -1.
  EXPECT_EQ(session_->didFinishedSetUserLocalPic(nullptr, ""), -1);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
