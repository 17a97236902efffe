#pragma once

#include <memory>

#include "platform/webview/WebView.h"

namespace portico::platform {

class Application;

// An error presenter for web views (WebKitGtkWebView::setWebProcessErrorPresenter) that shows
// the error as an alert of `application` (not owned; nothing is shown once it is gone): the title
// and message of WebProcessRecovery, and one button, "Try Again", which loads the page again.
// The presenters share one alert: a view whose error comes while it is shown joins it, and its
// "Try Again" loads the pages of all of them (a page that came from a form is asked about alone:
// its "Try Again" sends the form again). A view withdraws its part when it goes or shows a page
// again (the returned handle); the alert leaves the screen when no view is left in it. Main
// thread only.
WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application);

}  // namespace portico::platform
