#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/WireAutorotatingViewController.h"
#include "http/WireHTTPContext.h"

namespace portico::platform {
class Application;
class NotificationCenter;
class RunLoop;
class TableView;
class TextField;
}  // namespace portico::platform

namespace portico::http {

class WireHTTPRequest;

// The login sheet a request puts up when it needs credentials for its server (type 0) or its
// proxy (type 1) and nothing else supplies them. It asks for a user name and a password, and a
// domain for NTLM; Login hands what was typed to every waiting request that needs the same
// credentials (same authentication case, host, port, scheme and realm) and resumes them; Cancel
// fails them with "Authentication needed". One sheet is up at a time; requests that ask meanwhile
// wait in order and get their sheet once the current one has gone.
//
// The sheet is presented modally (in a navigation controller, which draws its bar) over the
// key window's top controller. Main thread only.
class WireAuthenticationDialog : public WireAutorotatingViewController {
 public:
  // The sheets of one application: the current one and the waiting requests.
  struct Host;

  // The presenter a context uses to put up sheets in `application` (keyboard and device
  // orientation notifications come from `center`; the next sheet is put up from `loop`).
  static WireHTTPContext::AuthenticationDialogPresenter presenterFor(
      std::shared_ptr<platform::Application> application,
      std::shared_ptr<platform::NotificationCenter> center, std::shared_ptr<platform::RunLoop> loop,
      bool tablet = false);

  // The notifications the sheet follows (posted by the platform; tests post them).
  static constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
  // userInfo key of the keyboard's end height (points, a number).
  static constexpr const char* kKeyboardFrameEndHeightKey = "UIKeyboardFrameEndHeight";
  static constexpr const char* kOrientationDidChangeNotification =
      "UIDeviceOrientationDidChangeNotification";

  WireAuthenticationDialog(std::shared_ptr<Host> host, std::shared_ptr<WireHTTPRequest> request);
  ~WireAuthenticationDialog() override;
  std::string className() const override { return "WireAuthenticationDialog"; }

  const std::shared_ptr<WireHTTPRequest>& request() const { return request_; }
  int type() const { return type_; }
  std::shared_ptr<platform::TextField> usernameField() const;
  std::shared_ptr<platform::TextField> passwordField() const;
  std::shared_ptr<platform::TextField> domainField() const;
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }

  void loginWithCredentialsFromDialog();
  void cancelAuthenticationFromDialog();
  void viewDidDisappear(bool animated) override;

 private:
  void show();
  void showTitle();
  void dismiss();
  // The scheme and realm of the challenge the sheet answers: the proxy's for a proxy sheet, the
  // server's otherwise.
  std::optional<std::string> scheme() const;
  std::optional<std::string> realm() const;
  bool usesNTLM() const;
  // Whether the password typed goes over the network as it is (Basic over a plain connection).
  bool sendsPasswordInTheClear() const;
  std::vector<std::shared_ptr<WireHTTPRequest>> requestsRequiringTheseCredentials() const;
  std::shared_ptr<platform::TextField> textFieldInRow(int row, int section) const;
  void keyboardWillShow(double height);

  friend struct Host;
  std::shared_ptr<Host> host_;
  std::shared_ptr<WireHTTPRequest> request_;
  int type_ = 0;
  std::shared_ptr<platform::TableView> tableView_;
  std::weak_ptr<platform::ViewController> presenter_;
};

}  // namespace portico::http
