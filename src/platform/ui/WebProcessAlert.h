#pragma once

#include <memory>

#include "platform/webview/WebView.h"

namespace portico::platform {

class Application;

// An error presenter for web views (WebKitGtkWebView::setWebProcessErrorPresenter) that shows
// the error as an alert of `application` (not owned; nothing is shown once it is gone): the title
// and message of WebProcessRecovery, and one button, "Try Again", which loads the page again.
// The presenters share one alert: a view whose error comes while it is shown joins it, and its
// "Try Again" loads the pages of all of them. Main thread only.
WebProcessErrorPresenter webProcessErrorAlert(std::weak_ptr<Application> application);

}  // namespace portico::platform
