#pragma once

// The rules a web view's navigations of its page are decided by, apart from the engine that asks
// and the delegate that answers. A navigation the engine offers (the page's, or its request for a
// new window) goes through them in one order, each seeing the navigation and only the state it
// needs, each saying Proceed (the next rule decides), Refuse (nothing loads), Load (it loads,
// decided before) or Hold (the decision waits for someone's answer):
//  1. whose load it is: the page's, the application's (a load it asked for, or a new window's
//     request it allowed), or the engine's reload of the current history entry after the page's
//     process ended (whoseLoad);
//  2. drops: the engine's own load of what was dropped on the page and the page did not take is
//     refused; the page's own navigation to a dropped address is the page's like any other
//     (dropRule);
//  3. a form sent again: a navigation that would send a form again waits for the person's answer,
//     the engine's reload after a process end included, unless the person has already said to
//     send it (formSentAgainRule);
//  4. allowed already: the view's own load of a new window's request the delegate allowed (or of
//     the page shown again instead of a form not sent) loads without asking again
//     (allowedAlreadyRule);
//  5. frames: whether the page or one of its frames moves, when the engine does not say
//     (frameGuess);
//  6. the allow-list: the delegate's load decision, for the page's or the frame's document; a new
//     window's request it allows is shown in this view. (The view runs this one: it asks the
//     delegate in its turn.)
// Pure functions over values; thread-safe.

#include <string>
#include <string_view>

#include "platform/webview/WebView.h"

namespace portico::platform {

// One navigation as the engine offers it.
struct OfferedNavigation {
  // The address it goes to, as the engine spells it.
  std::string uri;
  NavigationType type = NavigationType::Other;
  // The page asks for a new window (window.open, a link's target): never a load of the engine's
  // own.
  bool newWindow = false;
  // The engine says a person's action (a click, a key, a drop) is being handled.
  bool userGesture = false;
  // Its request sends a form (POST).
  bool post = false;
  bool redirect = false;
  // The referrer its request names (empty: none), and the address the view shows.
  std::string referrer;
  std::string pageURI;
};

// Whose load a navigation is.
enum class LoadOwner {
  Page,         // the page's: its document's or one of its frames'
  Application,  // a load the application asked for, or a new window's request it allowed
  Recovery,     // the engine's reload of the current history entry after the page's process ended
};

enum class Verdict {
  Proceed,  // the next rule decides
  Refuse,   // nothing loads
  Load,     // it loads: decided before, the rules after this one are not asked
  Hold,     // the decision waits for an answer
};

// 1. Whose load `navigation` is. `reloadAfterEnd`: the view has asked the engine to reload the
// current entry after the process's end and this is the first navigation since; `requestedURI`
// and `allowedURI`: the address of the load the application asked for, and of the new window's
// request it allowed (empty: none).
LoadOwner whoseLoad(const OfferedNavigation& navigation, bool reloadAfterEnd,
                    std::string_view requestedURI, std::string_view allowedURI);

// The type the delegate is told: the engine offers its reload after a process end as a navigation
// of its own (Other), which is a reload.
NavigationType typeFor(const OfferedNavigation& navigation, LoadOwner owner);

// Which document the referrer of a navigation's request names.
enum class Referrer {
  Unknown,  // none: the request names no referrer (the engine's own loads, a drop, a reload, a
            // page that sends none), or the view shows no page
  ThePage,  // the page shown: by its address (without its fragment, which no referrer names) or,
            // for a request to another origin, by its origin
  Another,  // another document (one of the page's frames, or a page shown before)
};
Referrer referrerOf(const OfferedNavigation& navigation);

// 2. Drops. `dropped`: the address was dropped on the view a moment ago. Refuse for the engine's
// load of a drop: a top-level navigation of the page of type Other that no document of the page
// referred.
Verdict dropRule(const OfferedNavigation& navigation, LoadOwner owner, bool dropped);

// 3. A form sent again: Hold for a reload of, or a history move to, an entry that came from a
// form sent with POST (or what the engine calls a resubmission), the engine's reload after a
// process end included. `resendAgreed`: the person has said to send it again before that reload
// (the process end's Try Again on an error that said so).
Verdict formSentAgainRule(const OfferedNavigation& navigation, LoadOwner owner, bool resendAgreed);

// 4. Allowed already: Load for a navigation of the page to `allowedURI`, a load of the view's own
// that the delegate allowed before (a new window's request shown here; the page shown again
// instead of a form not sent); empty: none.
Verdict allowedAlreadyRule(const OfferedNavigation& navigation, std::string_view allowedURI);

// 5. Frames: which document a navigation that passed the rules above is decided as.
enum class FrameGuess {
  Page,        // the page's top-level document
  Frame,       // a frame's for now; decided again as the page's if its load turns out to be
  AskThePage,  // the page says whether one of its frame elements loads the address
};
// `pageFragment`: the address is the page shown with another fragment; `hasDocument`: a document
// of the page has committed.
FrameGuess frameGuess(const OfferedNavigation& navigation, LoadOwner owner, bool pageFragment,
                      bool hasDocument);

}  // namespace portico::platform
