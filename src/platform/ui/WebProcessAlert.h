#pragma once

#include <memory>

#include "platform/webview/WebView.h"

namespace portico::platform {

class Application;

// An error presenter for web views (WebKitGtkWebView::setWebProcessErrorPresenter) that shows
// the error as an alert of `application` (not owned; nothing is shown once it is gone): the title
// and message of WebProcessRecovery, and one button, "Try Again", which loads the page again; for
// a page that does not answer, two: "Wait" (the alert's cancel and default button) and "Reload";
// for a form that would be sent again, two: "Don't Send" (cancel and default) and "Send Again";
// for a page whose "Try Again" sends a form again, "Don't Send" (cancel and default, the page
// without the form) before it. "Try Again" alone is no cancel: an alert closed without choosing
// leaves the page as it is.
// The presenters share one alert for pages that ended too often: a view whose error comes while
// it is shown joins it, and its "Try Again" loads the pages of all of them. Every other error is
// asked about alone, its message being its own (a page that came from a form, whose "Try Again"
// sends the form again; a form that may have been sent; a page that could not be loaded again; a
// page that does not answer; a form that would be sent again). A view withdraws its part when it
// goes, shows a page again or answers again (the returned handle); the alert leaves the screen when
// no view is left in it. Main thread only.
WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application);

}  // namespace portico::platform
