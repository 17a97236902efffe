/*
 * Looks at another client's top-level windows through Xlib and asks them to close. windowsOf finds
 * a process's windows, and the ids it returns are what screenshotOf and the close message take.
 * The functions that read windows open a connection of their own for the call, so no connection
 * outlives one. What they do share is Xlib's error handler, which belongs to the whole process and
 * is swapped while windows are read.
 */
#include "tests/e2e/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace portico::testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

DisplayPtr openDisplay() { return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay); }

// The items of the property `name` of `window` of type `type` (AnyPropertyType: any), as Xlib
// gives them: for format 32, one long each.
template <typename Item>
std::vector<Item> property(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Item> items;
  // The length limit counts 32-bit units. Item must match the property's format: long for 32, char
  // for 8. A property of another type than asked for comes back with its real type and a count of
  // 0, so the result is empty, as for a missing one.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 24, False,
                         type, &actualType, &format, &count, &after, &data) != Success) {
    return items;
  }
  if (data != nullptr && actualType != None) {
    const auto* first = reinterpret_cast<const Item*>(data);
    items.assign(first, first + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

IgnoredXErrors::IgnoredXErrors(void* display)
    : display_(display),
      previous_(reinterpret_cast<int (*)(void*, void*)>(XSetErrorHandler(&ignoreError))) {}

IgnoredXErrors::~IgnoredXErrors() {
  // Errors arrive asynchronously, so the sync must come before the old handler returns, or a late
  // one would reach it. The connection must still be open here: callers declare this object after
  // their display.
  XSync(static_cast<Display*>(display_), False);
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

bool WindowPicture::all(int x, int y, int w, int h, uint32_t rgb, int tolerance) const {
  // An empty rectangle, or one partly outside the picture, fails instead of passing with nothing
  // compared.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height) return false;
  // Compares one channel as signed numbers. With tolerance 8 and a wanted 0x10, 0x18 passes (d =
  // 8) and 0x19 fails (d = 9).
  auto near = [&](uint32_t a, int shift) {
    const int d = int((a >> shift) & 0xff) - int((rgb >> shift) & 0xff);
    return d <= tolerance && d >= -tolerance;
  };
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      const uint32_t p = pixels[size_t(row) * width + column];
      if (!near(p, 16) || !near(p, 8) || !near(p, 0)) return false;
    }
  }
  return true;
}

WindowPicture screenshotOf(unsigned long window, const std::string& name) {
  WindowPicture picture;
  DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()), &XCloseDisplay);
  if (!display) return picture;
  Display* d = display.get();
  // The window may go while it is read.
  IgnoredXErrors ignored(d);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) {
    return picture;
  }
  // The attributes give a position relative to the parent, so the window's origin is translated to
  // root coordinates.
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  // Taken from the screen, so that what the toolkit drew in the window's children is in it.
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, attributes.width, attributes.height,
                            AllPlanes, ZPixmap);
  // Also the outcome when part of the window lies off the screen: the server refuses the request,
  // and the ignored error leaves a null image.
  if (image == nullptr) return picture;
  picture.width = attributes.width;
  picture.height = attributes.height;
  picture.pixels.reserve(size_t(picture.width) * picture.height);
  for (int row = 0; row < picture.height; ++row) {
    for (int column = 0; column < picture.width; ++column) {
      picture.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row)) & 0xffffff);
    }
  }
  XDestroyImage(image);
  return picture;
}

WindowPicture screenshotOfProcess(pid_t pid) {
  WindowPicture largest;
  for (const XWindow& window : windowsOf(pid)) {
    if (!window.viewable) continue;
    WindowPicture picture = screenshotOf(window.id);
    // An unreadable window has area 0 and never replaces the largest; on a tie the first one
    // stays.
    if (picture.width * picture.height > largest.width * largest.height) {
      largest = std::move(picture);
    }
  }
  return largest;
}

std::vector<XWindow> windowsOf(pid_t pid) {
  std::vector<XWindow> found;
  DisplayPtr display = openDisplay();
  if (!display) return found;
  Display* d = display.get();
  // A window may go while it is read (the application closes a dialog meanwhile).
  IgnoredXErrors ignored(d);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Lists direct children of the root only, not windows nested deeper.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    std::vector<long> owner = property<long>(d, window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.empty() || owner[0] != pid) continue;
    XWindow facts;
    facts.id = window;
    XWindowAttributes attributes{};
    facts.viewable =
        XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint) != 0) {
      facts.instance = hint.res_name != nullptr ? hint.res_name : "";
      facts.windowClass = hint.res_class != nullptr ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    std::vector<char> title =
        property<char>(d, window, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    // Reached when the UTF-8 title is missing, empty or of another type.
    if (title.empty()) title = property<char>(d, window, "WM_NAME", AnyPropertyType);
    facts.title.assign(title.begin(), title.end());
    for (long atom : property<long>(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (char* name = XGetAtomName(d, static_cast<Atom>(atom))) {
        facts.types.emplace_back(name);
        XFree(name);
      }
    }
    for (long value : property<long>(d, window, "_NET_WM_ICON", XA_CARDINAL)) {
      // Format 32 items fill a long, which may be 64 bits wide; the cast keeps the low 32, the
      // pixel itself.
      facts.icon.push_back(static_cast<uint32_t>(value));
    }
    found.push_back(std::move(facts));
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool sendCloseMessage(unsigned long window) {
  DisplayPtr display = openDisplay();
  if (!display) return false;
  const bool sent = sendCloseMessageOn(display.get(), window);
  // Sending only queues the event, so it is flushed before returning.
  XFlush(display.get());
  return sent;
}

bool sendCloseMessageOn(void* display, unsigned long window) {
  Display* d = static_cast<Display*>(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the event goes to the client that created the window. A true result means
  // the request was queued, not that the window exists or will close.
  return XSendEvent(d, window, False, NoEventMask, &event) != 0;
}

}  // namespace portico::testing
