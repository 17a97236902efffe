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
  XSync(static_cast<Display*>(display_), False);
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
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
    if (title.empty()) title = property<char>(d, window, "WM_NAME", AnyPropertyType);
    facts.title.assign(title.begin(), title.end());
    for (long atom : property<long>(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (char* name = XGetAtomName(d, static_cast<Atom>(atom))) {
        facts.types.emplace_back(name);
        XFree(name);
      }
    }
    for (long value : property<long>(d, window, "_NET_WM_ICON", XA_CARDINAL)) {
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
  return XSendEvent(d, window, False, NoEventMask, &event) != 0;
}

}  // namespace portico::testing
