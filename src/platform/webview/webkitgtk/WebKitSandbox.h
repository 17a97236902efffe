#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace portico::platform {

// The confinement of the page processes: every web context of the application runs its page
// processes in WebKit's sandbox, bubblewrap, with the page extension's folder and the folders
// given with setReadOnlyFolders() (the bundle) inside it, read-only. As WebKit builds it, a page
// process
// - has namespaces of its own for mounts, processes, the network (it reaches the network only
//   through WebKit's network process) and the host name, and where the application runs as an
//   ordinary user a user namespace of its own too, in which it has no capabilities; it shares
//   the machine's IPC namespace (System V IPC, POSIX message queues) and its cgroup namespace;
// - runs under a seccomp filter, with no new privileges;
// - reads the system's files (/usr, the whole of /etc, parts of /sys) and the user's font, GTK,
//   theme and sound settings, read-only;
// - reads and writes the display's socket, the sound server's sockets ($XDG_RUNTIME_DIR/pulse,
//   /run/pulse), the sound and graphics devices, the user's whole cache folder (WebKit binds it
//   whole for fonts, shaders and media, and has no way to leave it out) and the application
//   home's Library/WebKit/mediakeys folder;
// - reaches the accessibility bus only, through xdg-dbus-proxy in a sandbox of its own; no
//   session bus (though WebKit needs the folder of the session bus's socket, where the address
//   names one, to start its sandboxes: forgetUnusableSessionBus());
// - writes to the application's standard output and error (its log), which it inherits.
// Nothing else of the user's home or of the application's home is there. Run as root, bubblewrap
// makes no user namespace and WebKit asks for none: the page processes keep root's user and
// capabilities and read every file they see as root does (/etc/shadow among them). The sandbox
// does not hold then (State::holds), and the application says so. WebKit ends the whole
// application when bubblewrap fails to start a page process or the accessibility bus's proxy, so
// the sandbox is turned on only where trial runs of bubblewrap with the namespaces WebKit makes
// for them succeed and the environment names nothing bubblewrap would fail on.
//
// Main thread only.
class WebKitSandbox {
 public:
  // The environment variable that, set to "1", makes a start without a sandbox that holds (none,
  // or one as root) fail instead.
  static constexpr const char* kRequireVariable = "PORTICO_REQUIRE_SANDBOX";

  // Whether the sandbox runs the page processes, whether it holds there, and when either is not
  // so, why (a sentence's middle part, without a capital or a full stop: "bubblewrap cannot start
  // a sandbox here: ...").
  struct State {
    bool confined = false;  // the page processes run in bubblewrap
    bool holds = false;     // ... and the sandbox holds as the header says (not as root)
    std::string reason;
  };

  // Finds out, the first time, whether the sandbox can start here (runs of bubblewrap bounded to
  // a few seconds) and whether it holds for the user the application runs as (weaknessFor()),
  // and says once in the log when it cannot start or does not hold; later calls answer at once.
  static const State& state();

  // Why the sandbox does not hold for the processes of the user `user` (an effective user id), or
  // nothing: as root (0) the page processes keep root's user and capabilities.
  static std::optional<std::string> weaknessFor(uid_t user);

  // Whether the user asked that the application not start without the sandbox
  // (kRequireVariable).
  static bool required();

  // Keeps of the session bus this process's environment names (DBUS_SESSION_BUS_ADDRESS) what
  // WebKit's processes can use (judgeSessionBus()): the variable is left as it is when its first
  // working entry is all it names, set to that entry alone when it lists others before or after
  // it, and unset when no entry works, so that this process and WebKit's go on as where none is
  // named; each change is said once in the log. WebKit ends the whole application when bubblewrap
  // cannot bind the bus's folder. Takes at most a few seconds (the bus is asked whether it is
  // there). Call once at start, before this process or WebKit's connects to the bus and before
  // state() (see prepareEnvironment() in app/Launcher.cpp). False when the variable could not be
  // changed: WebKit would end the application on the address.
  static bool forgetUnusableSessionBus();

  // What of the D-Bus address `address` WebKit's processes can use. An address may list several
  // entries, separated by ';', which GLib tries in order, taking the first that works; so are they
  // judged here. An entry works when the socket it names, if it names one by its path, is in a
  // folder that is there and is not the root folder (WebKit binds that folder into its sandboxes),
  // and a bus answers there (asked with the environment `environment`, "NAME=value" each, the
  // bus's variable set to the entry), all within `limit` for the whole list.
  struct SessionBus {
    std::string usable;   // the first entry that works; empty when none does
    std::string problem;  // when none works: why, entry by entry
  };
  // For tests; forgetUnusableSessionBus() asks it of the process's own.
  static SessionBus judgeSessionBus(std::string_view address,
                                    const std::vector<std::string>& environment,
                                    std::chrono::milliseconds limit);

  // Folders the page processes read (the bundle's pages, sounds and films), made visible
  // read-only inside the sandbox of the web contexts made from now on. A folder WebKit refuses
  // (the home itself, "/", /home, /proc, /sys, /dev) is left out with a log line.
  static void setReadOnlyFolders(std::vector<std::filesystem::path> folders);

  // Turns the sandbox on for `context`, a context that has started no page process yet, with the
  // page extension's folder `extensionFolder` and the read-only folders inside; leaves it off when
  // state() says it cannot run.
  static void confine(WebKitWebContext* context, const std::filesystem::path& extensionFolder);

  // Keeps the record of this run in the file `records` (in the application's home), and removes
  // what the sandboxes of the earlier runs recorded there left behind once those have ended
  // (their folders in the runtime folder, named after the run's process: ".flatpak/webkit-<pid>-
  // <n>", reached through descriptors without following a link). The record names each run by its
  // process's id and what tells that process apart from a later one given the same id
  // (runIdentity()); it keeps only the runs whose folders may still be removed: a run whose
  // process is gone is cleared and dropped, and one whose id another process holds now (another
  // program, or one always running such as 1) is dropped with its folders left, since they can
  // never be told from that process's own. Call at start, with the home held by this run alone.
  static void recordRun(const std::filesystem::path& records);

  // Removes what the sandboxes of this run left in the runtime folder, and this run from its
  // record. Call at the end, once WebKit's processes have ended.
  static void removeLeftovers();

  // What tells the running process `pid` apart from a later one given its id, as the record keeps
  // it: "<start> <boot id>", the start in clock ticks since the boot; empty when the process is
  // gone or cannot be looked at.
  static std::string runIdentity(pid_t pid);

  // The trial of bubblewrap behind state(), with the runtime folder `runtimeFolder` and the
  // environment `environment` ("NAME=value" each): none when the sandbox can start, else why not.
  // For tests; state() runs it once with the process's own.
  static std::optional<std::string> problem(const std::filesystem::path& runtimeFolder,
                                            const std::vector<std::string>& environment,
                                            std::chrono::milliseconds limit);
};

}  // namespace portico::platform
