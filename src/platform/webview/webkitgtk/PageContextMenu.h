#pragma once

// The menu a WebKit web view's page opens on a right-click (or a long press of a touch screen):
// what a phone's long press offers and nothing more. WebKit's own menu is a desktop browser's
// (back, forward, stop and reload, links and images opened in new windows or saved, addresses
// copied), which in these views would send a form again unasked, open windows the application
// has no place for and save files outside its home. Kept: on text and fields, the editing items
// (cut, copy, paste, select all) and the input method's own (its list, control characters,
// emoji); on a link, copying its address; on an image, copying the image. Without any of them no
// menu opens. A page that handles "contextmenu" itself (and prevents its default) opens no menu
// of WebKit's, and keeps doing what it does. Main thread only.

#include <webkit2/webkit2.h>

namespace portico::platform::page_context_menu {

// Limits the menus of `view` from now on, for as long as it lives.
void limit(WebKitWebView* view);

}  // namespace portico::platform::page_context_menu
