#include "platform/webview/NavigationRules.h"

#include <optional>

#include "platform/net/URL.h"

namespace portico::platform {
namespace {

std::string_view uriWithoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// "scheme://authority/" of a web address; empty for any other.
std::string_view webOriginOf(std::string_view uri) {
  const size_t start = uri.find("://");
  if (start == std::string_view::npos) return {};
  const size_t end = uri.find_first_of("/?#", start + 3);
  if (end == std::string_view::npos || uri[end] != '/') return {};
  return uri.substr(0, end + 1);
}

}  // namespace

LoadOwner whoseLoad(const OfferedNavigation& navigation, bool reloadAfterEnd,
                    std::string_view requestedURI, std::string_view allowedURI) {
  if (navigation.newWindow) return LoadOwner::Page;
  // The first top-level navigation after the view asked for the reload is that reload: no page
  // runs meanwhile to start another.
  if (reloadAfterEnd) return LoadOwner::Recovery;
  if (!requestedURI.empty() && requestedURI == navigation.uri) return LoadOwner::Application;
  if (!allowedURI.empty() && allowedURI == navigation.uri) return LoadOwner::Application;
  return LoadOwner::Page;
}

NavigationType typeFor(const OfferedNavigation& navigation, LoadOwner owner) {
  return owner == LoadOwner::Recovery ? NavigationType::Reload : navigation.type;
}

Referrer referrerOf(const OfferedNavigation& navigation) {
  if (navigation.referrer.empty() || navigation.pageURI.empty()) return Referrer::Unknown;
  if (navigation.referrer == uriWithoutFragment(navigation.pageURI)) return Referrer::ThePage;
  const std::string_view origin = webOriginOf(navigation.pageURI);
  return !origin.empty() && navigation.referrer == origin ? Referrer::ThePage : Referrer::Another;
}

Verdict dropRule(const OfferedNavigation& navigation, LoadOwner owner, bool dropped) {
  // The engine loads a drop the page did not take as a top-level navigation of its own: no
  // document asked for it, so none is its referrer. A link, a form, the page's script (its drop
  // handler's included) and window.open are the page's, decided as any other.
  if (!dropped || owner != LoadOwner::Page || navigation.newWindow) return Verdict::Proceed;
  if (navigation.type != NavigationType::Other || navigation.redirect) return Verdict::Proceed;
  return referrerOf(navigation) == Referrer::ThePage ? Verdict::Proceed : Verdict::Refuse;
}

Verdict formSentAgainRule(const OfferedNavigation& navigation, LoadOwner owner, bool resendAgreed) {
  if (navigation.newWindow) return Verdict::Proceed;
  const NavigationType type = typeFor(navigation, owner);
  const bool resends =
      type == NavigationType::FormResubmitted ||
      (navigation.post && (type == NavigationType::BackForward || type == NavigationType::Reload));
  if (!resends) return Verdict::Proceed;
  // The reload after a process end sends the form only when the person has said so: the engine
  // may have made a form's entry current before the end (a history move that was being asked
  // about).
  if (owner == LoadOwner::Recovery && resendAgreed) return Verdict::Proceed;
  return Verdict::Hold;
}

Verdict allowedAlreadyRule(const OfferedNavigation& navigation, std::string_view allowedURI) {
  if (navigation.newWindow || allowedURI.empty() || navigation.uri != allowedURI) {
    return Verdict::Proceed;
  }
  return Verdict::Load;
}

FrameGuess frameGuess(const OfferedNavigation& navigation, LoadOwner owner, bool pageFragment,
                      bool hasDocument) {
  const NavigationType type = typeFor(navigation, owner);
  if (navigation.newWindow || owner != LoadOwner::Page || type != NavigationType::Other ||
      pageFragment) {
    return FrameGuess::Page;
  }
  // Script moved something, without a link, a form or the history: the engine does not say
  // whether the page or one of its frames. A web or blob: address is taken as a frame's, and
  // decided again as the page's should its load turn out to be the page's, before anything of it
  // shows. Its request has gone to the server by then, which a page's navigation handed on to the
  // desktop (one with the person's gesture) must not have: such a navigation is a frame's only
  // when the referrer its request names is another document than the page (a request to another
  // origin names the page by its origin alone; one that names nobody may be the page's too).
  const std::optional<net::URL> url = net::URL::parse(navigation.uri);
  const bool webOrBlob =
      url && (url->hasScheme("http") || url->hasScheme("https") || url->hasScheme("blob"));
  if (hasDocument && !navigation.redirect && webOrBlob &&
      (!navigation.userGesture || referrerOf(navigation) == Referrer::Another)) {
    return FrameGuess::Frame;
  }
  return FrameGuess::AskThePage;
}

}  // namespace portico::platform
