// The requests of PrivateXServer to its server, through Xlib and XTest. This file stays out of the
// unity build: Xlib's macros (Status, None, Bool, True) would reach the tests built with it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <string>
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
    const KeySym symbol = XStringToKeysym(key.c_str());
    const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
    if (code == 0) return false;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  return true;
}

bool PrivateXServer::click(WindowId window, int x, int y) {
  if (display_ == nullptr) return false;
  ::Display* display = xdisplay(display_);
  IgnoredXErrors ignored(display);
  int rootX = 0;
  int rootY = 0;
  ::Window child = 0;
  if (XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                            &child) == 0) {
    return false;
  }
  // As a hand does: the pointer arrives, and the button goes down and up a moment later (the
  // server holds each event back by XTest's delay), so that the widget under the pointer has
  // heard the pointer enter it.
  constexpr unsigned long kHandDelayMs = 50;
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, kHandDelayMs);
  XTestFakeButtonEvent(display, 1, False, kHandDelayMs);
  XFlush(display);
  return true;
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

}  // namespace portico::testing
