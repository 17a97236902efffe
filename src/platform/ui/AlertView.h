#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {

class AlertView;
class Application;
class TextField;

// What an alert tells its delegate. Every member is optional. Called on the main thread, after
// the alert has been taken off the screen.
struct AlertViewDelegate {
  // The user pressed the button at `buttonIndex` (0-based, in the order of buttonTitles()).
  std::function<void(AlertView& alertView, int buttonIndex)> clickedButtonAtIndex;
  // The user dismissed an alert that has no cancel button without pressing any (Escape, closing
  // its window, closing the application's window): no button was chosen.
  std::function<void(AlertView& alertView)> dismissedWithoutButton;
};

// A modal alert: a title, a message (both plain text), buttons in order, the indexes of the cancel
// and the default button, and a delegate. show() hands it to the application, which keeps it until
// a button is pressed (Application::pressAlertButton, by the UI driver or a click in the GTK
// dialog). Shared (std::make_shared); subclasses add what their owners need. Main thread only.
class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  // An alert for `application` (not owned; the alert is never shown when it is gone).
  AlertView(std::weak_ptr<Application> application, std::string title, std::string message)
      : application_(std::move(application)),
        title_(std::move(title)),
        message_(std::move(message)) {}
  virtual ~AlertView() = default;
  AlertView(const AlertView&) = delete;
  AlertView& operator=(const AlertView&) = delete;

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& message() const { return message_; }
  void setMessage(std::string message) { message_ = std::move(message); }

  // An alert holds at most this many buttons, each title at most kMaxButtonTitleLength UTF-16
  // code units: a dialog cannot show more usefully, and the texts often come from a page, which
  // could ask for thousands of buttons and freeze the window that lays them out.
  static constexpr size_t kMaxButtons = 16;
  static constexpr size_t kMaxButtonTitleLength = 100;

  // Adds a button after the others, its title cut to kMaxButtonTitleLength; returns its index,
  // or -1 (nothing added) when the alert already has kMaxButtons.
  int addButtonWithTitle(std::string_view title);
  const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
  // The cancel button's index, or -1 for none (the default). A user who dismisses the alert
  // without choosing (Escape, closing its window) presses it (Application::cancelAlert).
  int cancelButtonIndex() const { return cancelButtonIndex_; }
  void setCancelButtonIndex(int index) { cancelButtonIndex_ = index; }
  // The button Return presses, shown as the alert's default: the one set with
  // setDefaultButtonIndex() while the alert has it, else the first button that is not the
  // cancel button (the cancel button when it is the only one); -1 without buttons.
  int defaultButtonIndex() const;
  void setDefaultButtonIndex(int index) { defaultButtonIndex_ = index; }

  // A field under the message for the user to type into (a page's prompt); none by default.
  const std::shared_ptr<TextField>& textField() const { return textField_; }
  void setTextField(std::shared_ptr<TextField> field) { textField_ = std::move(field); }

  // What the alert asks, as the UI driver names it: "alert" (the default), or for a page's
  // dialogs "confirm" and "prompt".
  const std::string& kind() const { return kind_; }
  void setKind(std::string kind) { kind_ = std::move(kind); }

  const AlertViewDelegate& delegate() const { return delegate_; }
  void setDelegate(AlertViewDelegate delegate) { delegate_ = std::move(delegate); }

  // Puts the alert on screen, above everything shown before.
  void show();
  // True while the application shows it.
  bool isVisible() const;

 private:
  std::weak_ptr<Application> application_;
  std::string title_;
  std::string message_;
  std::vector<std::string> buttonTitles_;
  int cancelButtonIndex_ = -1;
  int defaultButtonIndex_ = -1;
  std::shared_ptr<TextField> textField_;
  std::string kind_ = "alert";
  AlertViewDelegate delegate_;
};

}  // namespace portico::platform
