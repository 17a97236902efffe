#include "http/WireAuthenticationDialog.h"

#include <gtest/gtest.h>

#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// A server wanting `user`:`password` for realm "r" with `scheme` (Basic, or NTLM which it never
// accepts).
void requireCredentials(LoopbackHttpServer& server, const std::string& scheme,
                        const std::string& user, const std::string& password) {
  server.setHandler([=](const RecordedRequest& r) {
    if (r.header("Authorization") == basicValue(user, password)) return ScriptedResponse::ok("in");
    ScriptedResponse c = ScriptedResponse::ok("who?");
    c.status = 401;
    c.headers = {{"WWW-Authenticate", scheme == "NTLM" ? "NTLM" : "Basic realm=\"r\""}};
    return c;
  });
}

class WireAuthenticationDialogTest : public WireHTTPRequestTest {
 protected:
  WireAuthenticationDialogTest() {
    window_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
    window_->setRootViewController(std::make_shared<platform::ViewController>());
    window_->makeKeyAndVisible(platform().application);
    context_->setAuthenticationDialogPresenter(WireAuthenticationDialog::presenterFor(
        platform().application, platform().notificationCenter, mainLoop_));
    driver_ = std::make_unique<platform::UIDriver>(platform().application);
  }

  std::shared_ptr<WireHTTPRequest> start(const std::string& url, int* done) {
    auto r = request(url);
    r->setShouldPresentAuthenticationDialog(true);
    r->setCompletionBlock([done] { ++*done; });
    r->setFailedBlock([done] { ++*done; });
    r->startAsynchronous();
    return r;
  }
  // The top screen when it is a sheet; empty otherwise.
  std::optional<platform::UIDriver::Screen> sheet() {
    auto screens = driver_->screens();
    if (screens.empty() || screens.back().className != "WireAuthenticationDialog") {
      return std::nullopt;
    }
    return screens.back();
  }
  std::shared_ptr<WireAuthenticationDialog> currentDialog() {
    auto nav = std::dynamic_pointer_cast<platform::NavigationController>(
        window_->rootViewController()->presentedViewController());
    return nav ? std::dynamic_pointer_cast<WireAuthenticationDialog>(nav->topViewController())
               : nullptr;
  }
  size_t sheetCount() {
    size_t n = 0;
    for (const auto& s : driver_->screens()) n += s.className == "WireAuthenticationDialog";
    return n;
  }

  std::shared_ptr<platform::Window> window_;
  std::unique_ptr<platform::UIDriver> driver_;
};

TEST_F(WireAuthenticationDialogTest, OneSheetAnswersEveryRequestForTheSamePlace) {
  LoopbackHttpServer a, b;
  requireCredentials(a, "Basic", "ann", "pw");
  requireCredentials(b, "Basic", "", "");
  int done = 0;
  std::vector<std::shared_ptr<WireHTTPRequest>> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(start(a.url("/" + std::to_string(i)), &done));
  ASSERT_TRUE(spinUntil([&] { return a.requestCount() == 3 && sheet().has_value(); }));
  auto other = start(b.url("/other"), &done);
  ASSERT_TRUE(spinUntil([&] { return b.requestCount() == 1; }));
  settle(0.1);
  EXPECT_EQ(sheetCount(), 1u);

  auto s = *sheet();
  EXPECT_EQ(s.title, "127.0.0.1");
  EXPECT_EQ(s.prompt, "Login to this secure server.");
  EXPECT_EQ(s.buttons, (std::vector<std::string>{"Cancel", "Login"}));
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].placeholder, "User");
  EXPECT_TRUE(s.fields[1].secure);
  ASSERT_OK(driver_->type("User", "ann"));
  ASSERT_OK(driver_->type("Password", "pw"));
  ASSERT_OK(driver_->tap("Login"));
  ASSERT_TRUE(spinUntil([&] { return done == 3; }));
  for (auto& r : requests) EXPECT_EQ(r->responseStatusCode(), 200);
  settle(0.05);
  EXPECT_EQ(done, 3);  // the other host still waits

  // The other host's request gets its sheet next; Login with empty fields sends "" and "".
  ASSERT_TRUE(spinUntil([&] { return sheet().has_value(); }));
  ASSERT_OK(driver_->tap("Login"));
  ASSERT_TRUE(spinUntil([&] { return done == 4; }));
  EXPECT_EQ(other->responseStatusCode(), 200);
  EXPECT_EQ(b.requests().back().header("Authorization"), basicValue("", ""));
  settle(0.1);
  EXPECT_EQ(sheetCount(), 0u);
}

// The application ends with a sheet up and another request waiting: once the presenter and the
// window go, nothing keeps the sheet (no cycle through the sheet's host), and the requests no
// sheet can answer any more fail, as a cancelled sheet fails them.
TEST_F(WireAuthenticationDialogTest, ASheetLeftUpGoesWithThePresenterAndTheWindow) {
  LoopbackHttpServer a, b;
  requireCredentials(a, "Basic", "ann", "pw");
  requireCredentials(b, "Basic", "bob", "pw");
  int done = 0;
  auto shown = start(a.url("/a"), &done);
  ASSERT_TRUE(spinUntil([&] { return sheet().has_value(); }));
  auto waiting = start(b.url("/b"), &done);
  ASSERT_TRUE(spinUntil([&] { return b.requestCount() == 1; }));
  settle(0.1);
  std::weak_ptr<WireAuthenticationDialog> dialog = currentDialog();
  ASSERT_FALSE(dialog.expired());

  context_->setAuthenticationDialogPresenter({});
  window_->setRootViewController(std::make_shared<platform::ViewController>());
  ASSERT_TRUE(spinUntil([&] { return done == 2; }));
  EXPECT_TRUE(dialog.expired());
  for (const auto& r : {shown, waiting}) {
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);
  }
}

TEST_F(WireAuthenticationDialogTest, NtlmAsksForTheDomainAndCancelFails) {
  LoopbackHttpServer ntlm, basic;
  requireCredentials(ntlm, "NTLM", "x", "y");
  requireCredentials(basic, "Basic", "x", "y");
  int done = 0;
  auto r = start(ntlm.url("/n"), &done);
  ASSERT_TRUE(spinUntil([&] { return sheet().has_value(); }));
  auto dialog = sheet();
  ASSERT_EQ(dialog->fields.size(), 3u);
  EXPECT_EQ(dialog->fields[2].placeholder, "Domain");

  EXPECT_EQ(currentDialog()->tableView()->sections().size(), 2u);
  EXPECT_EQ(currentDialog()->tableView()->sections().back().footer,
            "Password will be sent securely.");
  ASSERT_OK(driver_->tap("Cancel"));
  ASSERT_TRUE(spinUntil([&] { return done == 1; }));
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), kAuthenticationErrorType);

  // Turned to landscape the prompt goes; upright it comes back.
  auto basicRequest = start(basic.url("/b"), &done);
  ASSERT_TRUE(spinUntil([&] { return sheet().has_value(); }));
  ASSERT_EQ(currentDialog()->tableView()->sections().size(), 1u);
  EXPECT_EQ(currentDialog()->tableView()->sections()[0].header, "r");
  EXPECT_EQ(currentDialog()->tableView()->sections()[0].footer,
            "Password will be sent in the clear.");
  // The keyboard's height is kept free under the table.
  platform().notificationCenter->post(
      WireAuthenticationDialog::kKeyboardWillShowNotification, nullptr,
      base::Dictionary::make(
          {{WireAuthenticationDialog::kKeyboardFrameEndHeightKey, base::Value(216.0)}}));
  EXPECT_EQ(currentDialog()->tableView()->contentInsetBottom(), 216.0);
  EXPECT_EQ(currentDialog()->tableView()->scrollIndicatorInsetBottom(), 216.0);

  platform().application->setStatusBarOrientation(platform::InterfaceOrientation::LandscapeLeft);
  platform().notificationCenter->post(WireAuthenticationDialog::kOrientationDidChangeNotification);
  EXPECT_EQ(sheet()->prompt, "");
  platform().application->setStatusBarOrientation(platform::InterfaceOrientation::Portrait);
  platform().notificationCenter->post(WireAuthenticationDialog::kOrientationDidChangeNotification);
  EXPECT_EQ(sheet()->prompt, "Login to this secure server.");
  ASSERT_OK(driver_->tap("Cancel"));
  ASSERT_TRUE(spinUntil([&] { return done == 2; }));
}

// The sheet tells of the challenge it answers: a proxy sheet shows the proxy's realm, and says a
// password goes in the clear when the proxy asks for Basic, over http and https alike (the
// engine speaks to a proxy in the clear, the CONNECT of an https request included); a server
// sheet follows the server's scheme and the URL's. The requests never reach anything beyond the
// one that challenges, so every other scheme and realm stays unset.
TEST_F(WireAuthenticationDialogTest, TheHeadingAndFooterTellOfTheChallengeTheSheetAnswers) {
  constexpr const char* kClear = "Password will be sent in the clear.";
  constexpr const char* kSecure = "Password will be sent securely.";
  struct Case {
    bool proxy;
    std::string challenge;
    bool https;
    std::string heading;
    std::string footer;
  } cases[] = {
      {false, "Basic realm=\"Staff\"", false, "Staff", kClear},
      {false, "Basic realm=\"Staff\"", true, "Staff", kSecure},
      {false, "Digest realm=\"Staff\", nonce=\"n1\", qop=\"auth\"", false, "Staff", kSecure},
      {false, "Digest realm=\"Staff\", nonce=\"n1\", qop=\"auth\"", true, "Staff", kSecure},
      {false, "NTLM", false, "", kSecure},
      {false, "NTLM", true, "", kSecure},
      {true, "Basic realm=\"Gateway\"", false, "Gateway", kClear},
      {true, "Basic realm=\"Gateway\"", true, "Gateway", kClear},
      {true, "Digest realm=\"Gateway\", nonce=\"n1\", qop=\"auth\"", false, "Gateway", kSecure},
      {true, "Digest realm=\"Gateway\", nonce=\"n1\", qop=\"auth\"", true, "Gateway", kSecure},
      {true, "NTLM", false, "", kSecure},
      {true, "NTLM", true, "", kSecure},
  };
  testing::TempDir dir;
  testing::TlsTestCertificate cert(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE((c.proxy ? "proxy " : "server ") + c.challenge + (c.https ? " https" : " http"));
    // The server that challenges, or (for a proxy) the one that answers every request, the
    // CONNECT of an https one included, with a 407.
    LoopbackHttpServer::Options options;
    if (c.https && !c.proxy) {
      options.certificateFile = cert.certificateFile();
      options.privateKeyFile = cert.privateKeyFile();
    }
    LoopbackHttpServer challenger(options);
    challenger.setHandler([&c](const RecordedRequest&) {
      ScriptedResponse r = ScriptedResponse::ok("who?");
      r.status = c.proxy ? 407 : 401;
      r.headers = {{c.proxy ? "Proxy-Authenticate" : "WWW-Authenticate", c.challenge}};
      r.keepAlive = false;
      return r;
    });
    const std::string url = c.proxy ? (c.https ? "https://origin.test/a" : "http://origin.test/a")
                                    : challenger.url("/a");
    auto r = request(url);
    r->setShouldPresentAuthenticationDialog(true);
    r->setTrustedCertificatesPath(cert.caFile());
    if (c.proxy) {
      r->setProxyHost("127.0.0.1");
      r->setProxyPort(challenger.port());
    }
    int done = 0;
    r->setCompletionBlock([&done] { ++done; });
    r->setFailedBlock([&done] { ++done; });
    r->startAsynchronous();
    ASSERT_TRUE(spinUntil([&] { return sheet().has_value(); }));
    EXPECT_EQ(sheet()->prompt,
              c.proxy ? "Login to this secure proxy server." : "Login to this secure server.");
    const std::vector<platform::TableView::Section>& sections =
        currentDialog()->tableView()->sections();
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.front().header, c.heading);
    EXPECT_EQ(sections.back().footer, c.footer);
    ASSERT_OK(driver_->tap("Cancel"));
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
    ASSERT_TRUE(spinUntil([&] { return !sheet().has_value(); }));
  }
}

}  // namespace
}  // namespace portico::http
