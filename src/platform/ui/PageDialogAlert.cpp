/*
 * Turns a page's dialog request into an alert and passes the user's choice back through a
 * callback. The presenter builds the alert, puts the callback in a shared Answer and returns a
 * handle owning the alert. The alert's delegate and the handle share that Answer: whichever acts
 * first empties it, so the page is answered at most once.
 */
#include "platform/ui/PageDialogAlert.h"

#include <functional>
#include <string>
#include <utility>

#include "platform/net/URL.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/TextField.h"

namespace portico::platform {
namespace {

// The page's answer while the dialog is shown; emptied when it is withdrawn.
struct Answer {
  std::function<void(bool ok, std::string text)> call;
};

// Handle to an alert on screen: destroying it silences the answer and takes the alert down, so the
// caller keeps it for as long as the dialog should show.
class ShownDialog final : public WithdrawableAlert {
 public:
  ShownDialog(std::weak_ptr<Application> application, std::shared_ptr<AlertView> alert,
              std::shared_ptr<Answer> answer)
      : application_(std::move(application)),
        alert_(std::move(alert)),
        answer_(std::move(answer)) {}
  ~ShownDialog() override {
    // Emptied before the withdrawal, so a delegate call caused by taking the alert down finds
    // nothing to answer.
    answer_->call = nullptr;
    if (std::shared_ptr<Application> application = application_.lock()) {
      application->withdrawAlert(*alert_);
    }
  }
  ShownDialog(const ShownDialog&) = delete;
  ShownDialog& operator=(const ShownDialog&) = delete;

 private:
  std::weak_ptr<Application> application_;
  std::shared_ptr<AlertView> alert_;
  std::shared_ptr<Answer> answer_;
};

// What the question whether to leave a page says: the page's own text is not shown.
constexpr const char* kLeaveMessage =
    "This page asks you to stay. If you leave it, changes you made may not be saved.";

std::string titleFor(const std::string& pageURL) {
  std::optional<net::URL> url = net::URL::parse(pageURL);
  std::string host = url ? url->host() : std::string();
  return host.empty() ? std::string("This Page") : host;
}

}  // namespace

PageDialogPresenter pageDialogAlert(std::weak_ptr<Application> application) {
  return [application](const PageDialog& dialog,
                       std::function<void(bool ok, std::string text)> answer)
             -> std::unique_ptr<WithdrawableAlert> {
    const bool leave = dialog.kind == PageDialog::Kind::Leave;
    auto alert = std::make_shared<AlertView>(application, titleFor(dialog.pageURL),
                                             leave ? std::string(kLeaveMessage) : dialog.message);
    int ok = 0;
    switch (dialog.kind) {
      case PageDialog::Kind::Leave:
        // addButtonWithTitle returns the new button's index, which is kept here to mark the cancel
        // button and in `ok` to recognise the accepting one.
        alert->setCancelButtonIndex(alert->addButtonWithTitle("Stay"));
        ok = alert->addButtonWithTitle("Leave");
        alert->setKind("leave");
        break;
      case PageDialog::Kind::Alert:
        // Its one button is also its dismissal: closing the alert answers the page as OK does.
        ok = alert->addButtonWithTitle("OK");
        alert->setCancelButtonIndex(ok);
        break;
      case PageDialog::Kind::Confirm:
      case PageDialog::Kind::Prompt:
        alert->setCancelButtonIndex(alert->addButtonWithTitle("Cancel"));
        ok = alert->addButtonWithTitle("OK");
        alert->setKind(dialog.kind == PageDialog::Kind::Confirm ? "confirm" : "prompt");
        break;
    }
    if (dialog.kind == PageDialog::Kind::Prompt) {
      auto field = std::make_shared<TextField>();
      field->setText(dialog.defaultText);
      alert->setTextField(std::move(field));
    }
    // Shared, because both the alert's delegate and the returned handle need to see the callback
    // being emptied.
    auto shared = std::make_shared<Answer>(Answer{std::move(answer)});
    alert->setDelegate({[shared, ok](AlertView& pressed, int index) {
      // Once only: the page has its answer.
      std::function<void(bool, std::string)> call = std::exchange(shared->call, nullptr);
      if (!call) return;
      // Only a prompt is given a text field above; the other kinds answer with an empty text.
      std::string text = pressed.textField() ? pressed.textField()->text() : std::string();
      // Any index other than `ok` counts as a refusal, the cancel button's included.
      call(index == ok, std::move(text));
    }});
    alert->show();
    return std::make_unique<ShownDialog>(application, std::move(alert), std::move(shared));
  };
}

}  // namespace portico::platform
