#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/ui/AlertView.h"

namespace portico::plugins {

// A platform alert that carries the callback id of the page request that opened it, so several
// can be open at once and each answers its own request. Main thread only.
class PTAlertView : public platform::AlertView {
 public:
  using AlertView::AlertView;

  const std::string& callbackId() const { return callbackId_; }
  void setCallbackId(std::string callbackId) { callbackId_ = std::move(callbackId); }

 private:
  std::string callbackId_;
};

// Native alert dialogs and vibration for the page (service "com.portico.notification").
// Arguments: element 0 the callback id, element 1 the message; options "title" (default "Alert")
// and "buttonLabel" (default "OK").
// - alert: a dialog with one button per piece of "buttonLabel" split at every "," (pieces are
//   not trimmed; an empty piece is a button with an empty title), no cancel button. Only the
//   first AlertView::kMaxButtons pieces become buttons, each title cut to
//   AlertView::kMaxButtonTitleLength.
// - prompt: the same dialog with the whole "buttonLabel" as its single (cancel) button.
// - vibrate: plays system sound 4095; no answer.
// A pressed button answers the dialog's callback id with status 1 and the 1-based button number
// (keepCallback NO). The texts are shown as plain text. A dialog leaves the screen, unanswered,
// with the document that opened it (nobody would hear). Main thread only.
class PTNotification : public container::PTPlugin {
 public:
  explicit PTNotification(const container::PluginContext& context);

  void alert(base::Array& arguments, base::Dictionary& options);
  void prompt(base::Array& arguments, base::Dictionary& options);
  void vibrate(base::Array& arguments, base::Dictionary& options);

  // The alert delegate's callback: `buttonIndex` is 0-based.
  void alertViewClickedButtonAtIndex(platform::AlertView& alertView, int buttonIndex);

 private:
  void showAlert(base::Array& arguments, base::Dictionary& options, bool prompt);

  // The dialogs shown, while they live, each tied to the document that opened it.
  struct Shown {
    std::weak_ptr<PTAlertView> view;
    container::DocumentTie tie;
  };
  std::vector<Shown> shown_;
  platform::WeakFactory<PTNotification> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
