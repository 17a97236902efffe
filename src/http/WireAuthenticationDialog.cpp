/*
 * Puts up one login sheet at a time for requests that lack credentials and queues the others. The
 * function made by presenterFor hands a request to the shared Host, which either shows a sheet for
 * it or appends it to the waiting queue. Login and cancel answer the sheet's request together with
 * the matching ones in the queue, then dismiss the sheet. Its disappearance clears the Host's
 * current sheet and posts a timer that presents the next waiting request. The Host and its current
 * sheet hold each other, so that clearing, or the end of the presenter, is what breaks the cycle.
 */
#include "http/WireAuthenticationDialog.h"

#include <algorithm>

#include "http/WireHTTPRequest.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace portico::http {

using platform::TableView;
using platform::TextField;

struct WireAuthenticationDialog::Host : std::enable_shared_from_this<Host> {
  std::shared_ptr<platform::Application> application;
  std::shared_ptr<platform::NotificationCenter> center;
  std::shared_ptr<platform::RunLoop> loop;
  bool tablet = false;
  std::shared_ptr<WireAuthenticationDialog> current;
  std::deque<std::shared_ptr<WireHTTPRequest>> waiting;
  std::unique_ptr<platform::Timer> next;

  // The current sheet is stored before it is shown, because show can cancel at once when there is
  // no window to present over. That path reaches viewDidDisappear, which moves the queue on only
  // for the sheet stored here.
  void present(std::shared_ptr<WireHTTPRequest> request) {
    if (current) {
      waiting.push_back(std::move(request));
      return;
    }
    current = std::make_shared<WireAuthenticationDialog>(shared_from_this(), std::move(request));
    current->show();
  }

  // Another request may have taken the free place between the posting of the timer and its firing.
  // The queue then stays as it is and is served when that newer sheet goes.
  void presentNextDialog() {
    if (current || waiting.empty()) return;
    std::shared_ptr<WireHTTPRequest> request = waiting.front();
    waiting.pop_front();
    present(std::move(request));
  }
};

WireHTTPContext::AuthenticationDialogPresenter WireAuthenticationDialog::presenterFor(
    std::shared_ptr<platform::Application> application,
    std::shared_ptr<platform::NotificationCenter> center, std::shared_ptr<platform::RunLoop> loop,
    bool tablet) {
  // The sheet shown holds its host, and the host the sheet: once the last copy of the presenter
  // goes (its context ends), the host lets go of the sheet and the requests waiting, so that the
  // sheet lives only as long as the window shows it. No sheet can answer those requests any more:
  // each fails as a cancelled sheet fails it.
  struct Presenting {
    std::shared_ptr<Host> host;
    ~Presenting() {
      host->next.reset();
      // The requests are copied out and the Host is emptied before any of them is cancelled, so
      // code run by a cancellation finds no current sheet and no queue. The sheet's own request is
      // taken before the sheet is let go, and is cancelled last.
      std::vector<std::shared_ptr<WireHTTPRequest>> unanswered(host->waiting.begin(),
                                                               host->waiting.end());
      host->waiting.clear();
      if (host->current) unanswered.push_back(host->current->request_);
      host->current.reset();
      for (const std::shared_ptr<WireHTTPRequest>& request : unanswered) {
        request->cancelAuthentication();
      }
    }
  };
  // Copies of the returned function share this one object, so its destructor runs when the last
  // copy goes and not with each copy.
  auto presenting = std::make_shared<Presenting>();
  presenting->host = std::make_shared<Host>();
  Host& host = *presenting->host;
  host.application = std::move(application);
  host.center = std::move(center);
  host.loop = std::move(loop);
  host.tablet = tablet;
  return [presenting](std::shared_ptr<WireHTTPRequest> request) {
    presenting->host->present(std::move(request));
  };
}

// An authenticationNeeded of 2 makes a proxy sheet (type 1); any other value makes a server sheet
// (type 0). The type is fixed here and later decides which scheme, realm and credential setters
// are used.
WireAuthenticationDialog::WireAuthenticationDialog(std::shared_ptr<Host> host,
                                                   std::shared_ptr<WireHTTPRequest> request)
    : host_(std::move(host)),
      request_(std::move(request)),
      type_(request_->authenticationNeeded() == 2 ? 1 : 0) {
  if (!host_->tablet && host_->center) {
    // The observers capture a bare this pointer, so the destructor has to remove them. They are
    // registered before show has built the table, which is why keyboardWillShow accepts a missing
    // table. A tablet sheet follows neither the keyboard nor the orientation.
    host_->center->addObserver(
        this, kKeyboardWillShowNotification, nullptr, [this](const platform::Notification& n) {
          const base::Value* h =
              n.userInfo ? n.userInfo->find(kKeyboardFrameEndHeightKey) : nullptr;
          if (h && h->asDouble()) keyboardWillShow(*h->asDouble());
        });
    host_->center->addObserver(this, kOrientationDidChangeNotification, nullptr,
                               [this](const platform::Notification&) { showTitle(); });
  }
}

WireAuthenticationDialog::~WireAuthenticationDialog() {
  if (host_->center) host_->center->removeObserver(this);
}

std::optional<std::string> WireAuthenticationDialog::scheme() const {
  return type_ == 1 ? request_->proxyAuthenticationScheme() : request_->authenticationScheme();
}

std::optional<std::string> WireAuthenticationDialog::realm() const {
  return type_ == 1 ? request_->proxyAuthenticationRealm() : request_->authenticationRealm();
}

// The match is exact, and a challenge without a scheme compares unequal, so it counts as not NTLM.
bool WireAuthenticationDialog::usesNTLM() const { return scheme() == std::string("NTLM"); }

bool WireAuthenticationDialog::sendsPasswordInTheClear() const {
  if (scheme() != std::string("Basic")) return false;
  // The engine reaches a proxy over a plain connection only (the CONNECT that opens the tunnel of
  // an https request included), so a proxy's Basic credentials always cross the network as typed.
  return type_ == 1 || !request_->url().hasScheme("https");
}

// Finds a field by its place in the table, relying on the data source to make it the first subview
// of its cell. The result is null before the table exists, or when the cell is missing, empty or
// starts with another kind of view, so callers must test it.
std::shared_ptr<TextField> WireAuthenticationDialog::textFieldInRow(int row, int section) const {
  if (!tableView_) return nullptr;
  std::shared_ptr<platform::View> cell = tableView_->cellForRow(section, row);
  if (!cell || cell->subviews().empty()) return nullptr;
  return std::dynamic_pointer_cast<TextField>(cell->subviews().front());
}

std::shared_ptr<TextField> WireAuthenticationDialog::usernameField() const {
  return textFieldInRow(0, 0);
}
std::shared_ptr<TextField> WireAuthenticationDialog::passwordField() const {
  return textFieldInRow(1, 0);
}
std::shared_ptr<TextField> WireAuthenticationDialog::domainField() const {
  return textFieldInRow(0, 1);
}

void WireAuthenticationDialog::show() {
  const std::shared_ptr<platform::View>& root = view();
  while (!root->subviews().empty()) root->subviews().back()->removeFromSuperview();
  platform::net::URL url = request_->url();
  setTitle(type_ == 1 ? request_->proxyHost().value_or("") : url.host());
  // The bar buttons belong to the sheet's own navigation item. A strong pointer in their actions
  // would make the sheet keep itself alive.
  std::weak_ptr<WireAuthenticationDialog> weak =
      std::static_pointer_cast<WireAuthenticationDialog>(shared_from_this());
  navigationItem().leftBarButtonItem =
      std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel, [weak] {
        if (auto self = weak.lock()) self->cancelAuthenticationFromDialog();
      });
  navigationItem().rightBarButtonItem = std::make_shared<platform::BarButtonItem>(
      "Login", platform::BarButtonItemStyle::Done, [weak] {
        if (auto self = weak.lock()) self->loginWithCredentialsFromDialog();
      });
  showTitle();

  tableView_ = std::make_shared<TableView>(root->bounds(), TableView::Style::Grouped);
  tableView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                                  platform::kAutoresizingFlexibleHeight);
  const bool ntlm = usesNTLM();
  // With NTLM, section 0 holds User and Password and section 1 holds Domain, so the footer goes
  // under section 1. Otherwise there is one section, and it carries both heading and footer.
  const int sections = ntlm ? 2 : 1;
  const bool tablet = host_->tablet;
  // The heading and the footer tell of the challenge the sheet answers: the proxy's on a proxy
  // sheet, whatever the server asked or will ask.
  std::string heading = realm().value_or("");
  std::string footer = sendsPasswordInTheClear() ? "Password will be sent in the clear."
                                                 : "Password will be sent securely.";
  // The callbacks capture plain values and not the sheet, so the table the sheet owns does not
  // hold the sheet in turn.
  TableView::DataSource source;
  source.numberOfSections = [sections] { return sections; };
  source.numberOfRows = [](int section) { return section == 0 ? 2 : 1; };
  source.titleForHeader = [heading](int section) { return section == 0 ? heading : std::string(); };
  source.heightForHeader = [tablet](int section) {
    return section == 0 ? (tablet ? 54.0 : 30.0) : 0.0;
  };
  source.titleForFooter = [footer, sections](int section) {
    return section == sections - 1 ? footer : std::string();
  };
  source.heightForFooter = [sections](int section) { return section == sections - 1 ? 30.0 : 0.0; };
  source.cell = [](int section, int row) -> std::shared_ptr<platform::View> {
    auto cell = std::make_shared<platform::View>(platform::Rect{{0, 0}, {300, 44}});
    auto field = std::make_shared<TextField>();
    field->setFrame(platform::Rect{{10, 10}, {280, 24}});
    field->setAutoresizingMask(platform::kAutoresizingFlexibleWidth |
                               platform::kAutoresizingFlexibleHeight);
    field->setAutocapitalizes(false);
    field->setAutocorrects(false);
    if (section == 0 && row == 0) field->setPlaceholder("User");
    if (section == 0 && row == 1) {
      field->setPlaceholder("Password");
      field->setSecureTextEntry(true);
    }
    if (section == 1) field->setPlaceholder("Domain");
    cell->addSubview(field);
    return cell;
  };
  // The data source has to be in place before the user field is looked up, since that field exists
  // only inside a cell this source makes.
  tableView_->setDataSource(std::move(source));
  tableView_->reloadData();
  root->addSubview(tableView_);
  if (auto user = usernameField()) user->becomeFirstResponder();

  // Presented over whatever the key window shows on top.
  std::shared_ptr<platform::ViewController> top;
  // Climbs from the root controller through each controller presented over it, so the sheet lands
  // above any modal already showing.
  if (auto window = host_->application ? host_->application->keyWindow() : nullptr) {
    top = window->rootViewController();
    while (top && top->presentedViewController()) top = top->presentedViewController();
  }
  if (!top) {
    // Nowhere to ask: the requests that asked fail rather than wait for ever.
    cancelAuthenticationFromDialog();
    return;
  }
  // Set only when the sheet is really presented. When there was no controller to present over it
  // stays empty, and dismiss then calls viewDidDisappear itself.
  presenter_ = top;
  top->presentViewController(platform::NavigationController::make(shared_from_this()), true);
}

// The prompt appears only in the two portrait orientations and is emptied otherwise. Without an
// application the orientation counts as portrait.
void WireAuthenticationDialog::showTitle() {
  platform::InterfaceOrientation o = host_->application ? host_->application->statusBarOrientation()
                                                        : platform::InterfaceOrientation::Portrait;
  bool upright = o == platform::InterfaceOrientation::Portrait ||
                 o == platform::InterfaceOrientation::PortraitUpsideDown;
  navigationItem().prompt = !upright     ? std::string()
                            : type_ == 1 ? "Login to this secure proxy server."
                                         : "Login to this secure server.";
  screensDidChange();  // the renderer redraws the bar
}

// Both insets take the keyboard's height, so the rows it covers can be scrolled into view and the
// scroll indicator ends above it.
void WireAuthenticationDialog::keyboardWillShow(double height) {
  if (!tableView_) return;
  tableView_->setContentInsetBottom(height);
  tableView_->setScrollIndicatorInsetBottom(height);
}

// Returns a new list, which lets callers erase from the waiting queue while they walk it. The
// sheet's own request has already left the queue, so it is added at the end: with A, B and C
// waiting, A and C matching and D on the sheet, the result is A, C, D, and B keeps its place. A
// different port or URL scheme on the same host is no match.
std::vector<std::shared_ptr<WireHTTPRequest>>
WireAuthenticationDialog::requestsRequiringTheseCredentials() const {
  std::vector<std::shared_ptr<WireHTTPRequest>> out;
  platform::net::URL url = request_->url();
  for (const auto& other : host_->waiting) {
    platform::net::URL u = other->url();
    if (other->authenticationNeeded() == request_->authenticationNeeded() &&
        u.host() == url.host() && u.port() == url.port() && u.scheme() == url.scheme() &&
        other->authenticationRealm() == request_->authenticationRealm()) {
      out.push_back(other);
    }
  }
  out.push_back(request_);
  return out;
}

void WireAuthenticationDialog::loginWithCredentialsFromDialog() {
  // Answering requests and dismissing can drop the other references to the sheet, so this one
  // keeps it alive until the method returns.
  auto keep = shared_from_this();
  auto textOf = [](const std::shared_ptr<TextField>& f) { return f ? f->text() : std::string(); };
  for (const auto& r : requestsRequiringTheseCredentials()) {
    std::string user = textOf(usernameField()), password = textOf(passwordField());
    if (type_ == 1) {
      r->setProxyUsername(user);
      r->setProxyPassword(password);
      // The domain is passed on only for NTLM, the one case in which the sheet has a domain row.
      // For other schemes the request's domain is left untouched.
      if (usesNTLM()) r->setProxyDomain(textOf(domainField()));
    } else {
      r->setUsername(user);
      r->setPassword(password);
      if (usesNTLM()) r->setDomain(textOf(domainField()));
    }
    // The credentials must be set before this call, which resumes the request with them. Taking
    // the request out of the queue afterwards spares it a sheet of its own.
    r->retryUsingSuppliedCredentials();
    std::erase(host_->waiting, r);
  }
  dismiss();
}

// Fails the same group of requests that a login would have answered. Waiting requests that need
// other credentials stay queued and get their own sheet later.
void WireAuthenticationDialog::cancelAuthenticationFromDialog() {
  auto keep = shared_from_this();
  for (const auto& r : requestsRequiringTheseCredentials()) {
    r->cancelAuthentication();
    std::erase(host_->waiting, r);
  }
  dismiss();
}

// If the presenter has gone or no longer presents anything, no dismissal will report back, so the
// disappearance is signalled directly. Otherwise the Host would keep this sheet as current and the
// queue would stall.
void WireAuthenticationDialog::dismiss() {
  if (auto presenter = presenter_.lock(); presenter && presenter->presentedViewController()) {
    presenter->dismissModalViewControllerAnimated(true);
  } else {
    viewDidDisappear(false);
  }
}

// Acts once for each sheet: a repeated call, or one made after the presenter has ended, finds that
// this sheet is no longer current and returns. The local pointer keeps the Host alive even if the
// sheet is destroyed on the way out.
void WireAuthenticationDialog::viewDidDisappear(bool) {
  std::shared_ptr<Host> host = host_;
  if (host->current.get() != this) return;
  auto keep = std::move(host->current);  // released after this call
  std::weak_ptr<Host> weak = host;
  // The next sheet goes up from the run loop and not from here, so this one can finish
  // disappearing first. The Host owns the timer, so the callback holds the Host weakly to avoid a
  // cycle.
  host->next = host->loop->postDelayed(platform::seconds(0), [weak] {
    if (auto h = weak.lock()) h->presentNextDialog();
  });
}

}  // namespace portico::http
