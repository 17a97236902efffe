#include "platform/webview/NavigationRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::platform {
namespace {

const std::string kRulesPage = "http://a.test/page.html#top";
const std::string kRulesDropped = "http://b.test/dropped.html";

OfferedNavigation offeredTo(std::string uri, NavigationType type, std::string referrer = "") {
  OfferedNavigation navigation;
  navigation.uri = std::move(uri);
  navigation.type = type;
  navigation.referrer = std::move(referrer);
  navigation.pageURI = kRulesPage;
  return navigation;
}

// Whose load a navigation is: the engine's reload after an end takes the first decision; the
// application's load and a new window's request it allowed are its own; a new window never is.
TEST(NavigationRulesTest, TellsWhoseLoadANavigationIs) {
  struct Case {
    const char* what;
    bool newWindow;
    bool reloadAfterEnd;
    std::string requested;
    std::string allowed;
    LoadOwner owner;
    NavigationType told;
  };
  const std::vector<Case> cases = {
      {"the page's", false, false, "", "", LoadOwner::Page, NavigationType::Other},
      {"another address than asked", false, false, kRulesPage, kRulesPage, LoadOwner::Page,
       NavigationType::Other},
      {"the load asked for", false, false, kRulesDropped, "", LoadOwner::Application,
       NavigationType::Other},
      {"a new window's allowed", false, false, "", kRulesDropped, LoadOwner::Application,
       NavigationType::Other},
      {"the reload after an end", false, true, "", "", LoadOwner::Recovery, NavigationType::Reload},
      {"a new window", true, true, kRulesDropped, kRulesDropped, LoadOwner::Page,
       NavigationType::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferedNavigation navigation = offeredTo(kRulesDropped, NavigationType::Other);
    navigation.newWindow = c.newWindow;
    const LoadOwner owner = whoseLoad(navigation, c.reloadAfterEnd, c.requested, c.allowed);
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(typeFor(navigation, owner), c.told);
  }
}

// Only the engine's own load of a drop is refused: a top-level navigation of type Other to a
// dropped address that no document of the page referred. The page's script (its drop handler
// setting location.href, to its own origin or another), its links, window.open and the loads of
// the application are decided as any other.
TEST(NavigationRulesTest, RefusesOnlyTheEnginesLoadOfADrop) {
  struct Case {
    const char* what;
    OfferedNavigation navigation;
    LoadOwner owner;
    bool dropped;
    Verdict verdict;
  };
  auto newWindow = [](OfferedNavigation navigation) {
    navigation.newWindow = true;
    return navigation;
  };
  auto redirected = [](OfferedNavigation navigation) {
    navigation.redirect = true;
    return navigation;
  };
  const std::vector<Case> cases = {
      {"the engine's load of a drop", offeredTo(kRulesDropped, NavigationType::Other),
       LoadOwner::Page, true, Verdict::Refuse},
      {"the engine's load, a referrer of another page",
       offeredTo(kRulesDropped, NavigationType::Other, "http://c.test/other.html"), LoadOwner::Page,
       true, Verdict::Refuse},
      {"the page's script, same origin",
       offeredTo(kRulesDropped, NavigationType::Other, "http://a.test/page.html"), LoadOwner::Page,
       true, Verdict::Proceed},
      {"the page's script, another origin",
       offeredTo(kRulesDropped, NavigationType::Other, "http://a.test/"), LoadOwner::Page, true,
       Verdict::Proceed},
      {"the page's link", offeredTo(kRulesDropped, NavigationType::LinkClicked), LoadOwner::Page,
       true, Verdict::Proceed},
      {"window.open", newWindow(offeredTo(kRulesDropped, NavigationType::Other)), LoadOwner::Page,
       true, Verdict::Proceed},
      {"a redirect", redirected(offeredTo(kRulesDropped, NavigationType::Other)), LoadOwner::Page,
       true, Verdict::Proceed},
      {"the application's load", offeredTo(kRulesDropped, NavigationType::Other),
       LoadOwner::Application, true, Verdict::Proceed},
      {"the reload after an end", offeredTo(kRulesDropped, NavigationType::Other),
       LoadOwner::Recovery, true, Verdict::Proceed},
      {"nothing dropped", offeredTo(kRulesDropped, NavigationType::Other), LoadOwner::Page, false,
       Verdict::Proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dropRule(c.navigation, c.owner, c.dropped), c.verdict);
  }
}

// A navigation that would send a form again waits for the person: a resubmission, a reload or
// history move with POST, and the engine's reload after a process end of an entry that came from
// a form, unless the person said to send it before that reload.
TEST(NavigationRulesTest, HoldsEveryNavigationThatWouldSendAFormAgainUnlessAgreed) {
  struct Case {
    const char* what;
    NavigationType type;
    bool post;
    bool newWindow;
    LoadOwner owner;
    bool agreed;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"a resubmission", NavigationType::FormResubmitted, false, false, LoadOwner::Page, false,
       Verdict::Hold},
      {"a move back to a POST", NavigationType::BackForward, true, false, LoadOwner::Page, false,
       Verdict::Hold},
      {"a reload of a POST", NavigationType::Reload, true, false, LoadOwner::Page, false,
       Verdict::Hold},
      {"the reload after an end, unasked", NavigationType::Other, true, false, LoadOwner::Recovery,
       false, Verdict::Hold},
      {"the reload after an end, the person agreed", NavigationType::Other, true, false,
       LoadOwner::Recovery, true, Verdict::Proceed},
      {"the reload after an end of a GET", NavigationType::Other, false, false, LoadOwner::Recovery,
       false, Verdict::Proceed},
      {"a form sent", NavigationType::FormSubmitted, true, false, LoadOwner::Page, false,
       Verdict::Proceed},
      {"a page's script with POST", NavigationType::Other, true, false, LoadOwner::Page, false,
       Verdict::Proceed},
      {"a move back to a GET", NavigationType::BackForward, false, false, LoadOwner::Page, false,
       Verdict::Proceed},
      {"agreed counts only for the reload after an end", NavigationType::Reload, true, false,
       LoadOwner::Page, true, Verdict::Hold},
      {"a new window", NavigationType::FormResubmitted, true, true, LoadOwner::Page, false,
       Verdict::Proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferedNavigation navigation = offeredTo(kRulesDropped, c.type);
    navigation.post = c.post;
    navigation.newWindow = c.newWindow;
    EXPECT_EQ(formSentAgainRule(navigation, c.owner, c.agreed), c.verdict);
  }
}

// The view's own load of what the delegate allowed before loads unasked; a new window's request
// to the same address, another address, and no address allowed go on to the rules after it.
TEST(NavigationRulesTest, LoadsWhatWasAllowedAlreadyUnasked) {
  struct Case {
    const char* what;
    bool newWindow;
    std::string uri;
    std::string allowed;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"the address allowed", false, kRulesDropped, kRulesDropped, Verdict::Load},
      {"another address", false, kRulesPage, kRulesDropped, Verdict::Proceed},
      {"a new window's request to it", true, kRulesDropped, kRulesDropped, Verdict::Proceed},
      {"nothing allowed", false, kRulesDropped, "", Verdict::Proceed},
      {"nothing allowed, no address", false, "", "", Verdict::Proceed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferedNavigation navigation = offeredTo(c.uri, NavigationType::Other);
    navigation.newWindow = c.newWindow;
    EXPECT_EQ(allowedAlreadyRule(navigation, c.allowed), c.verdict);
  }
}

// Script moving a web or blob: address, which the engine does not say is the page's or a
// frame's, is a frame's for now, but for one with the person's gesture whose referrer may be the
// page (its address, its origin, or none), which the page is asked about; the page is asked about
// other addresses; links, forms, history, fragments, new windows and the application's and
// recovery's loads are the page's.
TEST(NavigationRulesTest, GuessesWhoseDocumentAScriptsMoveIs) {
  struct Case {
    const char* what;
    OfferedNavigation navigation;
    LoadOwner owner;
    bool fragment;
    bool hasDocument;
    FrameGuess guess;
  };
  auto withGesture = [](OfferedNavigation navigation) {
    navigation.userGesture = true;
    return navigation;
  };
  const std::vector<Case> cases = {
      {"script, a web address", offeredTo(kRulesDropped, NavigationType::Other), LoadOwner::Page,
       false, true, FrameGuess::Frame},
      {"script, a blob", offeredTo("blob:http://a.test/1", NavigationType::Other), LoadOwner::Page,
       false, true, FrameGuess::Frame},
      {"the page's script with a gesture",
       withGesture(offeredTo(kRulesDropped, NavigationType::Other, "http://a.test/page.html")),
       LoadOwner::Page, false, true, FrameGuess::AskThePage},
      {"the page's script with a gesture, named by its origin",
       withGesture(offeredTo(kRulesDropped, NavigationType::Other, "http://a.test/")),
       LoadOwner::Page, false, true, FrameGuess::AskThePage},
      {"a script with a gesture, no referrer",
       withGesture(offeredTo(kRulesDropped, NavigationType::Other)), LoadOwner::Page, false, true,
       FrameGuess::AskThePage},
      {"a frame's script with a gesture",
       withGesture(offeredTo(kRulesDropped, NavigationType::Other, "http://a.test/frame.html")),
       LoadOwner::Page, false, true, FrameGuess::Frame},
      {"no document yet", offeredTo(kRulesDropped, NavigationType::Other), LoadOwner::Page, false,
       false, FrameGuess::AskThePage},
      {"about:blank", offeredTo("about:blank", NavigationType::Other), LoadOwner::Page, false, true,
       FrameGuess::AskThePage},
      {"a fragment", offeredTo(kRulesPage, NavigationType::Other), LoadOwner::Page, true, true,
       FrameGuess::Page},
      {"a link", offeredTo(kRulesDropped, NavigationType::LinkClicked), LoadOwner::Page, false,
       true, FrameGuess::Page},
      {"the application's", offeredTo(kRulesDropped, NavigationType::Other), LoadOwner::Application,
       false, true, FrameGuess::Page},
      {"the reload after an end", offeredTo(kRulesDropped, NavigationType::Other),
       LoadOwner::Recovery, false, true, FrameGuess::Page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frameGuess(c.navigation, c.owner, c.fragment, c.hasDocument), c.guess);
  }
}

}  // namespace
}  // namespace portico::platform
