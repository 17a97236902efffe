#pragma once

// WebKit's website data manager type, declared here so that this header needs no WebKit header.
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace portico::platform {

// Gives the network session of `manager` the proxies every other client of this program takes
// (ProxySettings), where WebKit would not find them itself: the proxies the program's proxy
// variables name, when any is set; else, where WebKit's processes read a settings backend of
// their own that holds none of the user's (helpersReadTheUsersSettings()), the desktop's manual
// proxies as this program reads them. Otherwise WebKit's network process reads the desktop's
// settings itself, PAC scripts included. A PAC script the desktop names cannot be handed over
// where WebKit's processes keep off the session bus (a client of one proxy per scheme cannot run
// it): the pages of such a session then connect directly, said once in the log. For a session
// without a host filter (WebKitGtkWebView::setFilterUnrestrictedSessions): a filtered one takes
// the filter's address instead (NetworkSessionFilter), and its filter asks ProxySettings itself,
// for every address. Main thread only.
void useTheProgramsProxies(WebKitWebsiteDataManager* manager);

}  // namespace portico::platform
