#pragma once

// The downloads pages start in a WebKit web view. A page of the application's views does what a
// page of the phone's web view does, whose pages never download: whatever starts a download (a
// script, a link with a download attribute, a response the page cannot show or sends as an
// attachment, a menu item), WebKit's default would save it in the desktop's Download folder, or
// at the top of the user's home without one, outside the application's home, with no question and
// no word; and on a name already taken there it removes the user's file. Here no download happens:
// it is stopped before any file is made, with one log line naming its address (without
// credentials, query or fragment), and the page goes on. Main thread only.

#include <webkit2/webkit2.h>

namespace portico::platform {

namespace page_downloads {

// Stops every download of the views of `context` as it starts. Call once per web context, as it is
// made; it lasts as long as the context.
void stopAll(WebKitWebContext* context);

// Decides a response the page's frame would download rather than show (one sent as an
// attachment, or of a type WebKit cannot show): it is ignored, with the log line of a stopped
// download, and true is returned. False for a response the frame shows, which is left to the
// view's own decision.
bool ignoreUnshowable(WebKitResponsePolicyDecision* decision);

}  // namespace page_downloads

}  // namespace portico::platform
