#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// An X server of the test's own (Xvfb on a display nobody else uses) and the test's connection
// to it, through which the test plays the window manager (the close message a window manager
// sends), the keyboard and the mouse (real events through the XTest extension) and another
// program that drags files and links onto a window (the XDND protocol). Programs the test
// starts with DISPLAY set to name() show their windows there; nobody else's windows or keys get
// in the way. The header names no X type: Xlib's macros stay out of the tests that use it (the
// requests to the server are made in PrivateXServerRequests.cpp, the one file that includes
// Xlib). Main (test) thread only.
class PrivateXServer {
 public:
  // An X window's id.
  using WindowId = unsigned long;

  // Starts Xvfb with one screen of `screen` (Xvfb's WIDTHxHEIGHTxDEPTH), its output in
  // `dir`/xvfb.txt, and connects to it; ok() says whether that worked (Xvfb is not installed, or
  // did not answer within a minute).
  explicit PrivateXServer(const std::filesystem::path& dir,
                          const std::string& screen = "1024x768x24");
  // The test's connection to the X server `display` that the test did not start (the one its
  // own process shows windows on), for the same requests; the server is left running when it
  // goes. ok() says whether the connection was made.
  static std::unique_ptr<PrivateXServer> attach(const std::string& display);
  // Closes the connection and ends the server (one the test started).
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The display's name (":7"), for DISPLAY.
  const std::string& name() const { return name_; }

  // The top-level windows shown (mapped and viewable) whose title (_NET_WM_NAME, else WM_NAME)
  // is `title`, bottom of the stacking order first.
  std::vector<WindowId> windowsTitled(std::string_view title);
  // The one top-level window shown titled `title`, once there is exactly one, turning `loop`
  // meanwhile (`limit` at most); 0 when there never is.
  WindowId windowTitled(std::string_view title, platform::RunLoop& loop,
                        std::chrono::milliseconds limit);
  // The window `window` is a transient of (a dialog's main window), or 0.
  WindowId transientFor(WindowId window);
  // Sends `window` the close message of the window manager protocol (a WM_PROTOCOLS client
  // message carrying WM_DELETE_WINDOW), as a window manager does when the user closes it.
  void close(WindowId window);
  // Gives `window` the keyboard focus and presses and releases each of `keys` (key symbol names:
  // "Escape", "Return", "h") in turn, as a keyboard does; names joined by '+' are a chord
  // ("Control_L+Shift_L+u"), pressed in turn and held until the last is released. False when a
  // name is not a key of the server's keyboard.
  bool type(WindowId window, const std::vector<std::string>& keys);
  // Presses and releases each of `keys` (as type()) where the keyboard focus is now.
  bool press(const std::vector<std::string>& keys);
  // Moves the pointer to (`x`, `y`) of `window` and presses and releases its button `button`
  // there (1: the first, 3: the one that opens a menu), as a mouse (or, for the first, a touch
  // screen) does. False when the server cannot be reached.
  bool click(WindowId window, int x, int y, unsigned button = 1);
  // What a drag from another program came to, as its source saw it.
  struct Drop {
    bool answered = false;   // the target answered the drag's moves (XdndStatus)
    bool accepted = false;   // it would take the drop there, so the drop was made
    bool dataAsked = false;  // it asked the source for the dragged data
    bool finished = false;   // it said it was done with the drop (XdndFinished)
  };
  // Drags `uris` from a window of the test's own onto (`x`, `y`) of `window` and drops them
  // there, as a file manager does: through the XDND protocol (version 5 at most), offering them as
  // a text/uri-list and as UTF-8 text, and answering the target's requests for them until it has
  // finished, or has refused the drop, or `limit` has passed. The pointer is moved there, and
  // stays over the place a moment (1.5 s), moving a little, before the drop.
  Drop drop(WindowId window, int x, int y, const std::vector<std::string>& uris,
            std::chrono::milliseconds limit);
  // Where `window` lies on the screen: its left, top, width and height (all 0 when it has gone).
  struct Place {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Place placeOf(WindowId window);
  // Gives `window` the size `width` × `height`, as a window manager does when the user resizes,
  // maximises or restores it. False when the server cannot be reached.
  bool resize(WindowId window, int width, int height);
  // The screen's width and height.
  Place screenSize();

  // Another program's window and the window manager's doings, made by the test's connection.
  // Opens a plain window of the test's own at `place`, filled with black, over every other
  // window, as another program's window shows: 0 when it cannot be made. It goes with the
  // connection, or with closeWindow().
  WindowId openWindow(const Place& place);
  void closeWindow(WindowId window);
  // Maps or unmaps `window`, as a window manager does when it shows a window or hides it
  // (minimised, or on a workspace not shown). False when the server cannot be reached.
  bool setMapped(WindowId window, bool mapped);
  // Moves `window` to (`x`, `y`) of the screen, as a window manager does.
  bool move(WindowId window, int x, int y);
  // The screen's root window, where a window manager keeps what concerns the whole desktop
  // (_NET_CURRENT_DESKTOP).
  WindowId root();
  // Tells the programs that come to the display from now on that a window manager following the
  // desktop's standard (EWMH) runs, one that supports the hints named `supported`: a window of
  // the test's own is its check window (_NET_SUPPORTING_WM_CHECK) and the root lists the hints
  // (_NET_SUPPORTED). The test then does what such a manager does itself. False when the server
  // cannot be reached.
  bool announceWindowManager(const std::vector<std::string>& supported);
  // The atom named `name` (interned).
  unsigned long atom(const std::string& name);
  // Sets the property `name` of `window` to the 32-bit `values` of the type `type` (an atom's
  // name: "CARDINAL", "ATOM", "WM_STATE"), as a window manager or a program sets one; an empty
  // `values` removes it. False when the server cannot be reached.
  bool setProperty(WindowId window, const std::string& name, const std::string& type,
                   const std::vector<unsigned long>& values);
  // Kills the server at once (SIGKILL), as a crash or the end of the session does. The test's
  // own connection is closed first.
  void kill();

 private:
  PrivateXServer() = default;
  // Opens the test's connection to the display name() (display_ stays null when that fails).
  void connect();
  void disconnect();

  pid_t server_ = -1;
  void* display_ = nullptr;  // Xlib's Display
  std::string name_;
};

}  // namespace portico::testing
