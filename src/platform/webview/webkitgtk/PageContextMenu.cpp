#include "platform/webview/webkitgtk/PageContextMenu.h"

#include <exception>
#include <string>
#include <vector>

#include "base/Log.h"

namespace portico::platform::page_context_menu {
namespace {

// Whether a menu item for `action` (WebKit's stock action) is one a phone's long press offers.
bool kept(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return true;
    default:
      return false;
  }
}

// Removes the items the phone does not offer, and the separators left at the menu's ends or next
// to one another; true when nothing is left to show.
bool leaveWhatAPhoneOffers(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> gone;
  bool separatorDue = false;  // a separator follows a kept item
  WebKitContextMenuItem* lastSeparator = nullptr;
  bool keptAny = false;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (separatorDue) {
        separatorDue = false;
        lastSeparator = item;
      } else {
        gone.push_back(item);
      }
      continue;
    }
    if (kept(webkit_context_menu_item_get_stock_action(item))) {
      keptAny = true;
      separatorDue = true;
      lastSeparator = nullptr;
    } else {
      gone.push_back(item);
    }
  }
  if (lastSeparator != nullptr) gone.push_back(lastSeparator);
  for (WebKitContextMenuItem* item : gone) webkit_context_menu_remove(menu, item);
  return !keptAny;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer) noexcept {
  try {
    return leaveWhatAPhoneOffers(menu) ? TRUE : FALSE;
  } catch (const std::exception& e) {
    // No menu rather than the desktop browser's.
    base::log(std::string("WebView: the page's menu is not shown: ") + e.what());
    return TRUE;
  }
}

}  // namespace

void limit(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(&onContextMenu), nullptr);
}

}  // namespace portico::platform::page_context_menu
