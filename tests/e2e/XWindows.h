#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portico::testing {

// While it lives, requests over the connection `display` (an Xlib Display*) that fail are let
// go: a test's requests may name a window that has just gone (a dialog the application took down
// meanwhile), and the test goes on, finding out through what it waits for. Xlib's own handler
// would end the test's process. Ends with the replies of the requests made meanwhile in.
class IgnoredXErrors {
 public:
  explicit IgnoredXErrors(void* display);
  ~IgnoredXErrors();
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  void* display_;
  int (*previous_)(void*, void*);
};

// What the X server (the display DISPLAY names) holds of a top-level window: the properties a
// window manager and a desktop shell read.
struct XWindow {
  unsigned long id = 0;
  bool viewable = false;           // mapped (shown)
  std::string instance;            // WM_CLASS, its first part
  std::string windowClass;         // WM_CLASS, its second part
  std::string title;               // _NET_WM_NAME, else WM_NAME
  std::vector<std::string> types;  // _NET_WM_WINDOW_TYPE, the atoms' names
  // _NET_WM_ICON: each picture's width and height, then its pixels as 0xAARRGGBB, row by row.
  std::vector<uint32_t> icon;
};

// The top-level windows of the process `pid` (their _NET_WM_PID), shown or not; none when the
// display cannot be opened.
std::vector<XWindow> windowsOf(pid_t pid);

// What the screen shows of a window: its size and its pixels as 0xRRGGBB, row by row.
struct WindowPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  // The pixel at (`x`, `y`); 0 outside the picture.
  uint32_t at(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[size_t(y) * width + x];
  }
  // Whether every pixel of the rectangle (`x`, `y`, `w`, `h`) is within `tolerance` of `rgb` in
  // each channel.
  bool all(int x, int y, int w, int h, uint32_t rgb, int tolerance = 8) const;
};
// What the screen shows where `window` lies (a shot of the screen, windows above it included), on
// the display `display` (empty: the one DISPLAY names); an empty picture when it cannot be read.
WindowPicture screenshotOf(unsigned long window, const std::string& display = {});
// What the screen shows of the largest shown window of the process `pid` (its main window); an
// empty picture when none shows.
WindowPicture screenshotOfProcess(pid_t pid);

// Sends `window` the close message of the window manager's protocol (WM_PROTOCOLS with
// WM_DELETE_WINDOW), as a window manager does when the user closes the window; false when it
// cannot be sent.
bool sendCloseMessage(unsigned long window);
// The same over the open connection `display` (an Xlib Display*), left to its owner to flush.
bool sendCloseMessageOn(void* display, unsigned long window);

}  // namespace portico::testing
