#pragma once

#include <memory>

#include "platform/webview/WebView.h"

namespace portico::platform {

class Application;

// A presenter of pages' JavaScript dialogs (WebKitGtkWebView::setPageDialogPresenter) that shows
// each as an alert of `application` (not owned; nothing is shown once it is gone), which the UI
// driver lists and answers as any alert: titled with the page's host ("This Page" for a page
// without one: a file, a text), the page's message, and the buttons "OK" (an alert, whose cancel
// button it is too), or "Cancel" and "OK" (a confirm; a prompt, with a text field holding the
// prompt's text); its kind is "alert", "confirm" or "prompt". The question whether to leave a page
// that asks to stay is kind "leave": the application's own text saying so (never the page's), and
// the buttons "Stay" and "Leave". "Cancel" and "Stay" are the cancel buttons, so a dialog the user
// closes answers the page as cancelled (a confirm false, a prompt null, stay); "OK" and "Leave" are
// the default buttons. Withdrawn, the alert leaves the screen and answers nothing. Main thread
// only.
PageDialogPresenter pageDialogAlert(std::weak_ptr<Application> application);

}  // namespace portico::platform
