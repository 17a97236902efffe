#pragma once

// The JavaScript dialogs of a WebKit web view's page (alert, confirm, prompt) and its question
// whether to leave a page whose "beforeunload" handler asks to stay. Rule: with a presenter, every
// dialog is the application's (WebKit draws none) and belongs to the page that opened it: it is
// withdrawn and answered as cancelled (for the question to leave: stay) when the page goes (its
// document ends, its process ends, the owner loads another page, moves in the history or reloads,
// or the view goes); the owner's own load, history move or reload leaves the page without the
// question, since the owner has decided. A page waiting for the user's answer counts as
// responsive. Main thread only.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

class PageDialogs {
 public:
  // The dialogs of `view`, which tells `recovery` whether its page answers; both outlive this.
  PageDialogs(WebKitWebView* view, WebProcessRecovery& recovery);
  // Closes the dialogs still open.
  ~PageDialogs();
  PageDialogs(const PageDialogs&) = delete;
  PageDialogs& operator=(const PageDialogs&) = delete;

  // See WebKitGtkWebView::setPageDialogPresenter.
  void setPresenter(PageDialogPresenter presenter) { presenter_ = std::move(presenter); }

  // The page goes: its dialogs go with it, answered as cancelled (nobody hears it).
  void close();
  // The owner leaves the page (its load, history move or reload): the page's dialogs go, and the
  // question whether to leave, which that raises, is answered "leave" unasked until ownerStays().
  void ownerLeaves();
  // The page stays after all (a load started, the owner's navigation was refused or stopped,
  // there was nowhere to move in the history): the page's next question is asked.
  void ownerStays() { ownerLeaving_ = false; }
  // Tells the recovery whether the page answers: WebKit says so, or it waits for its dialog.
  void reportResponsiveness();

 private:
  struct OpenDialog {
    unsigned id = 0;
    WebKitScriptDialog* dialog = nullptr;  // referenced until answered
    std::unique_ptr<WithdrawableAlert> shown;
  };

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                 gpointer data) noexcept;
  bool show(WebKitScriptDialog* dialog);
  void answer(unsigned id, bool ok, const std::string& text);

  WebKitWebView* view_;
  WebProcessRecovery& recovery_;
  PageDialogPresenter presenter_;
  std::vector<OpenDialog> open_;
  unsigned opened_ = 0;
  // The owner has asked to leave the page, and since, no load has started (the page's
  // "beforeunload" handler runs before the load starts), no navigation of the page has been
  // refused, and the owner has not stopped loading.
  bool ownerLeaving_ = false;
  // Lives as long as this object: an answer that comes after it finds it gone.
  std::shared_ptr<PageDialogs*> self_ = std::make_shared<PageDialogs*>(this);
};

}  // namespace portico::platform
