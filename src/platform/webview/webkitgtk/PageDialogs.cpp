/*
 * Takes WebKit's script dialogs from its signal, hands each to the presenter and keeps a reference
 * to it until it is answered. The list of open dialogs ties the two ends together: show() adds an
 * entry under a fresh id, and either answer() with that id or close() takes it out, closes
 * WebKit's dialog and drops the reference. Whichever comes first wins, since the other then finds
 * no entry.
 */
#include "platform/webview/webkitgtk/PageDialogs.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Log.h"

namespace portico::platform {

PageDialogs::PageDialogs(WebKitWebView* view, WebProcessRecovery& recovery)
    : view_(view), recovery_(recovery) {
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&PageDialogs::onScriptDialog), this);
}

PageDialogs::~PageDialogs() {
  // Disconnected before closing, so that no new dialog can reach an object being destroyed.
  g_signal_handlers_disconnect_by_data(view_, this);
  close();
}

gboolean PageDialogs::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                     gpointer data) noexcept {
  return static_cast<PageDialogs*>(data)->show(dialog) ? TRUE : FALSE;
}

bool PageDialogs::show(WebKitScriptDialog* dialog) {
  if (!presenter_) return false;  // WebKit draws it
  PageDialog page;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      page.kind = PageDialog::Kind::Alert;
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      page.kind = PageDialog::Kind::Confirm;
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      page.kind = PageDialog::Kind::Prompt;
      if (const char* text = webkit_script_dialog_prompt_get_default_text(dialog)) {
        page.defaultText = text;
      }
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The owner's own load (or history move, or reload) leaves the page as it asked: the page's
      // question goes with it unasked, as its other dialogs do.
      if (ownerLeaving_) {
        // No reference is taken here, so WebKit ends the dialog with this answer once the handler
        // returns.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return true;
      }
      page.kind = PageDialog::Kind::Leave;
      break;
    default:
      return false;  // a kind this view does not know: WebKit asks
  }
  // The count is never reset, not even by close(), so a late answer to a withdrawn dialog does not
  // hit a newer one.
  const unsigned id = ++opened_;
  try {
    if (const char* message = webkit_script_dialog_get_message(dialog)) page.message = message;
    if (const char* uri = webkit_web_view_get_uri(view_)) page.pageURL = uri;
    // Kept, and answered when the user has answered (WebKit's way to answer later).
    open_.push_back({id, webkit_script_dialog_ref(dialog), nullptr});
    // Called through a copy, so that a setPresenter() during the call does not destroy the
    // function being run.
    auto presenter = presenter_;
    std::unique_ptr<WithdrawableAlert> shown =
        presenter(page, [self = std::weak_ptr<PageDialogs*>(self_), id](bool ok, std::string text) {
          if (std::shared_ptr<PageDialogs*> dialogs = self.lock()) (*dialogs)->answer(id, ok, text);
        });
    // The presenter may have answered, or the page gone, before it returned; then no entry has
    // this id and the alert is dropped at the end of this block.
    for (OpenDialog& open : open_) {
      if (open.id == id) open.shown = std::move(shown);
    }
    reportResponsiveness();
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a page's dialog could not be shown: ") + e.what());
    answer(id, false, {});
  }
  return true;
}

void PageDialogs::answer(unsigned id, bool ok, const std::string& text) {
  auto it = std::find_if(open_.begin(), open_.end(),
                         [id](const OpenDialog& open) { return open.id == id; });
  if (it == open_.end()) return;
  // Taken out of the list before WebKit hears the answer, so a second answer to the same id finds
  // nothing and the dialog is closed and released once.
  OpenDialog open = std::move(*it);
  open_.erase(it);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(open.dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // For the question whether to leave the page, true leaves it.
    webkit_script_dialog_confirm_set_confirmed(open.dialog, ok ? TRUE : FALSE);
  } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
    // A cancelled prompt is given no text, and an alert needs only the closing below.
    webkit_script_dialog_prompt_set_text(open.dialog, text.c_str());
  }
  webkit_script_dialog_close(open.dialog);
  webkit_script_dialog_unref(open.dialog);
  reportResponsiveness();
}

void PageDialogs::close() {
  // Emptied first, so that an answer arriving while the alerts are withdrawn finds no entry to
  // close a second time.
  std::vector<OpenDialog> dialogs = std::move(open_);
  open_.clear();
  for (OpenDialog& open : dialogs) {
    open.shown.reset();
    webkit_script_dialog_close(open.dialog);
    webkit_script_dialog_unref(open.dialog);
  }
}

void PageDialogs::ownerLeaves() {
  close();
  ownerLeaving_ = true;
}

void PageDialogs::reportResponsiveness() {
  // An open dialog counts as an answer: with one open, the recovery is told true even when WebKit
  // reports the process as unresponsive.
  recovery_.responsivenessChanged(webkit_web_view_get_is_web_process_responsive(view_) != FALSE ||
                                  !open_.empty());
}

}  // namespace portico::platform
