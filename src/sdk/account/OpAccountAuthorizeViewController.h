#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {
class ActivityIndicatorView;
class BarButtonItem;
class WebView;
}  // namespace portico::platform

namespace portico::sdk::account {

// What the login page tells the account. Every member is optional.
struct OpAccountAuthorizeViewDelegate {
  // The callback page carried this decrypted authorization record.
  std::function<void(const base::DictionaryRef& record)> authorizeViewDidRecieveAuthorizationInfor;
  // A page failed to load (the screen stays), or the callback carried no readable record (the
  // screen has closed). A load that a newer navigation replaced is no failure.
  std::function<void(const base::Error& error)> authorizeViewDidFailWithErrorInfo;
  std::function<void()> authorizeViewDidCancel;
};

// The operator's web login page in a screen of its own (a web view outside the container's
// navigation policy), shown as the root of a modally presented navigation controller. It loads
// the login page with the page parameters signed and encrypted, titles itself after the pages,
// and watches every navigation for the callback page, whose "paras" it decrypts into the
// authorization record; then it closes and reports. "返回" goes back a page (or cancels without
// history), "取消" cancels. A load failure is reported and the screen stays (a load cancelled
// because a newer one replaced it is not reported). A grey spinner in the middle turns while a
// page loads. When the page's process ends, the screen closes and reports the failure
// (kOpAccountPageEndedCode): the login cannot go on. The back button's description ("rect",
// "normalImage", "selectedImage": a rectangle text and image files) makes it an image button of
// that size; the cancel button's ("fontColor", a "#RRGGBB" text) tints its title. Main thread
// only.
class OpAccountAuthorizeViewController : public platform::ViewController {
 public:
  OpAccountAuthorizeViewController(
      base::DictionaryRef authParams,
      std::function<std::shared_ptr<platform::WebView>()> webViewFactory, std::string loginPageURL,
      std::string callbackPageURL);
  ~OpAccountAuthorizeViewController() override;

  std::string className() const override { return "OpAccountAuthorizeViewController"; }
  // Escape leaves the login page as its cancel button ("取消") does.
  std::shared_ptr<platform::Control> cancelControl() const override {
    return navigationItem().rightBarButtonItem;
  }
  void viewDidLoad() override;

  // The signed set of the page parameters (client type "30301", format "redirect").
  base::DictionaryRef handleRequestParams(const base::Dictionary& params) const;
  // The query of the login page URL: "key=value" for each signed entry, joined by "&", values
  // percent-escaped.
  std::string getParams() const;
  std::string loginURL() const;

  void onButtonBack();
  void onButtonCancel();
  void dismissViewControllerWhenCancel();
  void dismissViewControllerWhenSuccess();

  void setDelegate(OpAccountAuthorizeViewDelegate delegate) { delegate_ = std::move(delegate); }
  void setAppId(std::string appId) { appId_ = std::move(appId); }
  void setAppSecret(std::string appSecret) { appSecret_ = std::move(appSecret); }
  void setNavBackBtnInfos(base::DictionaryRef infos) { navBackBtnInfos_ = std::move(infos); }
  void setNavCancelBtnInfos(base::DictionaryRef infos) { navCancelBtnInfos_ = std::move(infos); }
  const std::string& customTitle() const { return customTitle_; }
  void setCustomTitle(std::string title) { customTitle_ = std::move(title); }
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  // The spinner shown while a page loads (null before the view has loaded).
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const {
    return activityView_;
  }
  // The record of the callback (null before it).
  const base::DictionaryRef& authorizationRecord() const { return record_; }

 private:
  bool shouldStartLoad(const std::string& url);
  void didFinishLoad();
  void close();
  // The bar's buttons, after the button descriptions.
  std::shared_ptr<platform::BarButtonItem> backButtonItem();
  std::shared_ptr<platform::BarButtonItem> cancelButtonItem();

  base::DictionaryRef authParams_;
  std::function<std::shared_ptr<platform::WebView>()> webViewFactory_;
  std::string loginPageURL_;
  std::string callbackPageURL_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
  base::DictionaryRef record_;
  std::string customTitle_ = "登录";
  OpAccountAuthorizeViewDelegate delegate_;
  base::DictionaryRef navBackBtnInfos_;
  base::DictionaryRef navCancelBtnInfos_;
  std::string appId_;
  std::string appSecret_;
  bool closed_ = false;
  bool inLoadDecision_ = false;
};

}  // namespace portico::sdk::account
