// The requests of PrivateXServer to its server, through Xlib and XTest. This file stays out of the
// unity build: Xlib's macros (Status, None, Bool, True) would reach the tests built with it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/PrivateXServer.h"
#include "tests/e2e/XWindows.h"

namespace portico::testing {
namespace {

::Display* xdisplay(void* display) { return static_cast<::Display*>(display); }

// The UTF-8 title of `window`: its _NET_WM_NAME, else its WM_NAME.
std::string titleOf(::Display* display, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 4096,
                         False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Where (`x`, `y`) of `window` lies on the screen: (`rootX`, `rootY`); false when the window is
// gone.
bool onScreen(::Display* display, ::Window window, int x, int y, int& rootX, int& rootY) {
  ::Window child = 0;
  return XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                               &child) != 0;
}

}  // namespace

void PrivateXServer::connect() { display_ = XOpenDisplay(name_.c_str()); }

void PrivateXServer::disconnect() {
  if (display_ != nullptr) XCloseDisplay(xdisplay(display_));
  display_ = nullptr;
}

std::vector<PrivateXServer::WindowId> PrivateXServer::windowsTitled(std::string_view title) {
  std::vector<WindowId> found;
  if (display_ == nullptr) return found;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    if (titleOf(display, children[i]) == title) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

PrivateXServer::WindowId PrivateXServer::transientFor(WindowId window) {
  if (display_ == nullptr) return 0;
  IgnoredXErrors ignored(display_);
  ::Window parent = 0;
  return XGetTransientForHint(xdisplay(display_), window, &parent) != 0 ? parent : 0;
}

void PrivateXServer::close(WindowId window) {
  if (display_ == nullptr) return;
  IgnoredXErrors ignored(display_);
  (void)sendCloseMessageOn(display_, window);  // a window gone meanwhile is the test's to see
}

bool PrivateXServer::type(WindowId window, const std::vector<std::string>& keys) {
  if (display_ == nullptr) return false;
  {
    IgnoredXErrors ignored(display_);
    XSetInputFocus(xdisplay(display_), window, RevertToPointerRoot, CurrentTime);
  }
  return press(keys);
}

bool PrivateXServer::press(const std::vector<std::string>& keys) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  for (const std::string& key : keys) {
    // A chord ("Control_L+Shift_L+u"): its keys go down in turn and come up the other way round.
    std::vector<KeyCode> chord;
    for (size_t from = 0; from <= key.size();) {
      const size_t plus = std::min(key.find('+', from), key.size());
      const std::string name = key.substr(from, plus - from);
      const KeySym symbol = XStringToKeysym(name.c_str());
      const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
      if (code == 0) return false;
      chord.push_back(code);
      from = plus + 1;
    }
    for (KeyCode code : chord) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto code = chord.rbegin(); code != chord.rend(); ++code) {
      XTestFakeKeyEvent(display, *code, False, CurrentTime);
    }
  }
  return true;
}

bool PrivateXServer::click(WindowId window, int x, int y, unsigned button) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  int rootX = 0;
  int rootY = 0;
  if (!onScreen(display, window, x, y, rootX, rootY)) return false;
  // As a hand does: the pointer arrives, and the button goes down and up a moment later (the
  // server holds each event back by XTest's delay), so that the widget under the pointer has
  // heard the pointer enter it.
  constexpr unsigned long kHandDelayMs = 50;
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, button, True, kHandDelayMs);
  XTestFakeButtonEvent(display, button, False, kHandDelayMs);
  XFlush(display);
  return true;
}

namespace {

// The source's side of one XDND drag: a window of the test's own owns the drag's selection and
// answers the target's requests for the dragged data; the target's messages come to it.
class DragSource {
 public:
  DragSource(::Display* display, std::string uriList)
      : display_(display), uriList_(std::move(uriList)) {
    source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, source_, PropertyChangeMask);
    selection_ = atom("XdndSelection");
    uriListType_ = atom("text/uri-list");
    textType_ = atom("text/plain;charset=utf-8");
    utf8Type_ = atom("UTF8_STRING");
  }
  ~DragSource() { XDestroyWindow(display_, source_); }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // The server's time now, as the selection's owner and the protocol's messages need it: the time
  // of a change the server makes to a property of the source's window.
  Time serverTime(std::chrono::steady_clock::time_point deadline) {
    XChangeProperty(display_, source_, atom("PORTICO_TEST_TIME"), XA_STRING, 8, PropModeReplace,
                    nullptr, 0);
    XFlush(display_);
    Time time = CurrentTime;
    waitFor(deadline, [&](const XEvent& event) {
      if (event.type != PropertyNotify || event.xproperty.window != source_) return false;
      time = event.xproperty.time;
      return true;
    });
    return time;
  }

  // Drags the data onto `target` (a top-level window) at (`rootX`, `rootY`) of the screen, and
  // drops it there when the target takes it, by `deadline` at the latest; what came of it.
  PrivateXServer::Drop drag(::Window target, int rootX, int rootY,
                            std::chrono::steady_clock::time_point deadline) {
    PrivateXServer::Drop drop;
    const unsigned long version = std::min<unsigned long>(5, awareVersion(target));
    if (version < 3) return drop;  // the window takes no drops
    const Time start = serverTime(deadline);
    XSetSelectionOwner(display_, selection_, source_, start);
    XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
    send(target, "XdndEnter",
         {static_cast<long>(source_), static_cast<long>(version << 24),
          static_cast<long>(uriListType_), static_cast<long>(textType_),
          static_cast<long>(utf8Type_)});
    // The hand stays over the place a moment, moving a little, as people do: the target may take
    // a while to say whether it takes the drop there (it asks for the data first), and says so
    // at a later move.
    const auto hover = std::min(deadline, std::chrono::steady_clock::now() + kHover);
    for (long move = 0; move == 0 || std::chrono::steady_clock::now() < hover; ++move) {
      const long place = (static_cast<long>(rootX + move % 2) << 16) | (rootY & 0xffff);
      status_.reset();
      send(target, "XdndPosition",
           {static_cast<long>(source_), 0, place, static_cast<long>(start + 1 + move),
            static_cast<long>(atom("XdndActionCopy"))});
      if (!waitFor(deadline, [&](const XEvent&) { return status_.has_value(); })) {
        send(target, "XdndLeave", {static_cast<long>(source_), 0, 0, 0, 0});
        drop.dataAsked = dataAsked_;
        return drop;
      }
      drop.answered = true;
      lastTime_ = start + 2 + move;
      waitFor(std::min(hover, std::chrono::steady_clock::now() + kMoveGap),
              [](const XEvent&) { return false; });
    }
    drop.accepted = *status_;
    if (!drop.accepted) {
      send(target, "XdndLeave", {static_cast<long>(source_), 0, 0, 0, 0});
      drop.dataAsked = dataAsked_;
      return drop;
    }
    send(target, "XdndDrop", {static_cast<long>(source_), 0, static_cast<long>(lastTime_), 0, 0});
    drop.finished = waitFor(deadline, [&](const XEvent&) { return finished_; });
    drop.dataAsked = dataAsked_;
    return drop;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The protocol version `window` announces (its XdndAware), or 0.
  unsigned long awareVersion(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    unsigned long version = 0;
    if (XGetWindowProperty(display_, window, atom("XdndAware"), 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
      version = static_cast<unsigned long>(*reinterpret_cast<long*>(data));
    }
    if (data != nullptr) XFree(data);
    return version;
  }

  void send(::Window target, const char* type, std::vector<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    for (size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Answers the target's messages and requests; true for an event of the drag's.
  bool handle(const XEvent& event) {
    if (event.type == SelectionRequest && event.xselectionrequest.selection == selection_) {
      answer(event.xselectionrequest);
      return true;
    }
    if (event.type != ClientMessage || event.xclient.window != source_) return false;
    if (event.xclient.message_type == atom("XdndStatus")) {
      status_ = (event.xclient.data.l[1] & 1) != 0;
      return true;
    }
    if (event.xclient.message_type == atom("XdndFinished")) {
      finished_ = true;
      return true;
    }
    return false;
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = request.property != None ? request.property : request.target;
    if (request.target == atom("TARGETS")) {
      const Atom targets[] = {atom("TARGETS"), uriListType_, textType_, utf8Type_};
      XChangeProperty(display_, request.requestor, reply.xselection.property, XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(targets), 4);
    } else if (request.target == uriListType_ || request.target == textType_ ||
               request.target == utf8Type_) {
      dataAsked_ = true;
      XChangeProperty(display_, request.requestor, reply.xselection.property, request.target, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(uriList_.data()),
                      static_cast<int>(uriList_.size()));
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  // Reads the connection's events until `done` holds after one, or `deadline` passes; whether it
  // held. Every event read is answered as the drag's (handle) first.
  template <typename Done>
  bool waitFor(std::chrono::steady_clock::time_point deadline, Done done) {
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        handle(event);
        if (done(event)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      (void)poll(&connection, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
  }

  ::Display* display_;
  std::string uriList_;
  ::Window source_ = 0;
  Atom selection_ = 0;
  Atom uriListType_ = 0;
  Atom textType_ = 0;
  Atom utf8Type_ = 0;
  // How long the hand stays over the drop's place, and the time between its moves there.
  static constexpr std::chrono::milliseconds kHover{1500};
  static constexpr std::chrono::milliseconds kMoveGap{100};

  std::optional<bool> status_;
  Time lastTime_ = CurrentTime;
  bool finished_ = false;
  bool dataAsked_ = false;
};

}  // namespace

PrivateXServer::Drop PrivateXServer::drop(WindowId window, int x, int y,
                                          const std::vector<std::string>& uris,
                                          std::chrono::milliseconds limit) {
  if (display_ == nullptr) return {};
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  int rootX = 0;
  int rootY = 0;
  if (!onScreen(display, window, x, y, rootX, rootY)) return {};
  std::string uriList;
  for (const std::string& uri : uris) uriList += uri + "\r\n";
  DragSource source(display, uriList);
  return source.drag(window, rootX, rootY, std::chrono::steady_clock::now() + limit);
}

PrivateXServer::Place PrivateXServer::placeOf(WindowId window) {
  Place place;
  if (display_ == nullptr) return place;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return place;
  ::Window child = 0;
  if (XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &place.x, &place.y,
                            &child) == 0) {
    return Place{};
  }
  place.width = attributes.width;
  place.height = attributes.height;
  return place;
}

bool PrivateXServer::resize(WindowId window, int width, int height) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display, False);
  return true;
}

PrivateXServer::Place PrivateXServer::screenSize() {
  if (display_ == nullptr) return {};
  ::Display* display = xdisplay(display_);
  return {0, 0, DisplayWidth(display, DefaultScreen(display)),
          DisplayHeight(display, DefaultScreen(display))};
}

PrivateXServer::WindowId PrivateXServer::openWindow(const Place& place) {
  if (display_ == nullptr) return 0;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  const int screen = DefaultScreen(display);
  const ::Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), place.x, place.y,
                          static_cast<unsigned>(place.width), static_cast<unsigned>(place.height),
                          0, BlackPixel(display, screen), BlackPixel(display, screen));
  XStoreName(display, window, "another program");
  XMapRaised(display, window);
  XSync(display, False);
  return window;
}

void PrivateXServer::closeWindow(WindowId window) {
  if (display_ == nullptr) return;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  XDestroyWindow(display, window);
  XSync(display, False);
}

bool PrivateXServer::setMapped(WindowId window, bool mapped) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  if (mapped) {
    XMapWindow(display, window);
  } else {
    XUnmapWindow(display, window);
  }
  XSync(display, False);
  return true;
}

bool PrivateXServer::move(WindowId window, int x, int y) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  XMoveWindow(display, window, x, y);
  XSync(display, False);
  return true;
}

PrivateXServer::WindowId PrivateXServer::root() {
  return display_ == nullptr ? 0 : DefaultRootWindow(xdisplay(display_));
}

unsigned long PrivateXServer::atom(const std::string& name) {
  return display_ == nullptr ? 0 : XInternAtom(xdisplay(display_), name.c_str(), False);
}

bool PrivateXServer::announceWindowManager(const std::vector<std::string>& supported) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  const ::Window root = DefaultRootWindow(display);
  const ::Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  std::vector<unsigned long> atoms;
  for (const std::string& name : supported) atoms.push_back(atom(name));
  return setProperty(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {check}) &&
         setProperty(root, "_NET_SUPPORTING_WM_CHECK", "WINDOW", {check}) &&
         setProperty(root, "_NET_SUPPORTED", "ATOM", atoms);
}

bool PrivateXServer::setProperty(WindowId window, const std::string& name, const std::string& type,
                                 const std::vector<unsigned long>& values) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  const Atom property = XInternAtom(display, name.c_str(), False);
  if (values.empty()) {
    XDeleteProperty(display, window, property);
  } else {
    // Xlib takes 32-bit values as longs.
    std::vector<long> longs(values.begin(), values.end());
    XChangeProperty(display, window, property, XInternAtom(display, type.c_str(), False), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
  }
  XSync(display, False);
  return true;
}

}  // namespace portico::testing
