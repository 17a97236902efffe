#include "app/Launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "analytics/UsageAgentAdapter.h"
#include "app/AppDelegate.h"
#include "app/LaunchPaths.h"
#include "app/LinuxPlatform.h"
#include "app/UIDriverServer.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Thread.h"
#include "container/ContainerResources.h"
#include "container/Services.h"
#include "container/SplashScreen.h"
#include "container/json/JSON.h"
#include "http/WireAuthenticationDialog.h"
#include "http/WireHTTPContext.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/ReverseGeocoder.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/IncomingURLListener.h"
#include "platform/ipc/InstanceLock.h"
#include "platform/media/Image.h"
#include "platform/net/URL.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/programs/ProgramEnvironment.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/DesktopEntryWindows.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/ui/gtk/StartFailureDialog.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "platform/webview/webkitgtk/WebKitProcesses.h"
#include "platform/webview/webkitgtk/WebKitSandbox.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/SandboxPaths.h"
#include "plugins/device/PTFileTransfer.h"
#include "sdk/account/OpAccount.h"
#include "sdk/common/Registrations.h"
#include "sdk/hallo/HLAPIManager.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiInterface.h"
#include "sdk/koko_openapi/KokoOpenApi.h"
#include "sdk/parley/PYApi.h"
#include "sdk/push/RPService.h"
#include "sdk/stats/TallyContext.h"
#include "services/startad/StartAdService.h"

namespace portico::app {
namespace {

// Installs a process-wide object (the platform set, the HTTP engine's context) for the length of
// a scope and puts back the one it replaced on every way out.
template <typename Pointer>
class ScopedInstall {
 public:
  using Install = Pointer (*)(Pointer);
  ScopedInstall(Install install, Pointer object)
      : install_(install), previous_(install(std::move(object))) {}
  ~ScopedInstall() { install_(std::move(previous_)); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  Install install_;
  Pointer previous_;
};

// How long a smoke run (--exit-after-load, --screenshot) waits for the first page.
constexpr auto kFirstPageLimit = std::chrono::seconds(60);

// Logged when SIGTERM or SIGINT arrives before the window shows.
constexpr const char* kEndedDuringLaunch = "Ended by a signal during the launch.";
// How long the end of a run waits for WebKit's processes to write what the pages stored; they
// take a few tens of milliseconds.
constexpr auto kWebKitEndLimit = std::chrono::milliseconds(5000);
// The runs of this home whose page processes' sandboxes may have left folders behind (see
// WebKitSandbox::recordRun), in the home's caches.
constexpr const char* kSandboxRunsName = "page-sandbox-runs";

// The bundle identifier and home of the application of `bundlePath` running with the home the
// options give: its instance lock is in the home, and its incoming-URL socket is named after
// both; none when the bundle or the home cannot be told (the launch then says why).
struct InstancePlaces {
  std::shared_ptr<platform::Bundle> bundle;
  std::string bundleIdentifier;
  std::filesystem::path home;
};

std::optional<InstancePlaces> instancePlaces(const std::filesystem::path& bundlePath,
                                             const CommandLineOptions& options) {
  base::Result<std::shared_ptr<platform::Bundle>> bundle = platform::Bundle::create(bundlePath);
  if (!bundle.ok() || (*bundle)->bundleIdentifier().empty()) return std::nullopt;
  InstancePlaces places;
  places.bundle = *bundle;
  places.bundleIdentifier = (*bundle)->bundleIdentifier();
  if (options.home) {
    places.home = *options.home;
  } else {
    base::Result<std::filesystem::path> located =
        platform::Sandbox::homeFor(places.bundleIdentifier);
    if (!located.ok()) return std::nullopt;
    places.home = *located;
  }
  return places;
}

// The picture of `bundle` that is the application's icon, as the desktop entry made from the
// bundle has it (cmake/desktop-files.py): the first of its icon files not marked "@2x" (else the
// first), else CFBundleIconFile, else "Icon.png", with ".png" added to a name without an
// extension; none when the bundle has no such file.
std::optional<std::filesystem::path> applicationIcon(const platform::Bundle& bundle) {
  std::vector<std::string> names = bundle.iconFiles();
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  auto single = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.find("@2x") == std::string::npos;
  });
  std::string name = single != names.end() ? *single : !names.empty() ? names.front() : "";
  if (name.empty()) {
    std::optional<std::string_view> file =
        bundle.objectForInfoDictionaryKey("CFBundleIconFile").asString();
    name = file && !file->empty() ? std::string(*file) : "Icon.png";
  }
  std::filesystem::path path(name);
  if (!path.has_extension()) path += ".png";
  std::optional<std::filesystem::path> found = bundle.pathForResource(path.native(), "");
  std::error_code ec;
  if (!found || !std::filesystem::is_regular_file(*found, ec)) return std::nullopt;
  return found;
}

// The running instance writes where its socket is into its lock file once it listens there, so
// that a second start finds it even when its own environment (XDG_RUNTIME_DIR, PORTICO_SHARED)
// would put it elsewhere; kNotListening when it cannot listen, and nothing while it starts.
constexpr size_t kLongestSocketPath = 4096;
constexpr std::string_view kNotListening = "-";

void recordSocket(const std::filesystem::path& lockFile, std::string_view text) {
  int fd = ::open(lockFile.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;  // a second start then looks where its own environment says
  if (::ftruncate(fd, 0) == 0) (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Tidies the home this instance now holds, before anything of the run writes in it: the files
// runs that were killed left in its temporary folder go, and a home restored from a copy that
// dropped modes is made private again. Each says once what it changed.
void tidyHome(const platform::Sandbox& home) {
  platform::Sandbox::Tidied emptied = home.emptyTemporaryDirectory();
  if (emptied.changed > 0 || emptied.failed > 0) {
    base::log("The app home's temporary folder held what earlier runs left; removed " +
              emptied.summary() + ".");
  }
  platform::Sandbox::Tidied made = home.makePrivate();
  if (made.changed > 0 || made.failed > 0) {
    base::log("The app home had entries other users could reach; made private " + made.summary() +
              ".");
  }
}

// What the running instance's lock file says of its socket.
struct RecordedSocket {
  bool notListening = false;
  std::optional<std::filesystem::path> path;  // none while it starts (or unreadable)
};

RecordedSocket recordedSocket(const std::filesystem::path& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(kLongestSocketPath, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
  text.resize(static_cast<size_t>(n));
  if (text == kNotListening) return {.notListening = true};
  if (text.front() != '/' || text.find('\0') != std::string::npos) return {};
  return {.path = std::filesystem::path(text)};
}

// What makes the paths of --camera or --ui-driver unusable; nothing when they will do. A camera
// that is not a live one is a folder of pictures; the driver's socket replaces only a socket left
// by an earlier run.
std::optional<std::string> unusablePaths(const CommandLineOptions& options) {
  std::error_code ec;
  if (options.camera && !namesLiveCamera(*options.camera)) {
    std::filesystem::file_status camera = std::filesystem::status(*options.camera, ec);
    if (!std::filesystem::exists(camera)) {
      return "--camera: there is no folder " + base::logField(options.camera->string()) + ".";
    }
    if (!std::filesystem::is_directory(camera)) {
      return "--camera: " + base::logField(options.camera->string()) +
             " is not a folder (the camera's pictures are the files of a folder).";
    }
  }
  if (options.uiDriver) {
    std::filesystem::file_status driver = std::filesystem::symlink_status(*options.uiDriver, ec);
    if (std::filesystem::exists(driver) && !std::filesystem::is_socket(driver)) {
      return "--ui-driver: " + base::logField(options.uiDriver->string()) +
             " already exists and is not a socket; name a path that is free (it is left as it "
             "is).";
    }
  }
  return std::nullopt;
}

// Why the start page `page` (the settings' "indexurl") can never load; nothing when it can. A
// page is a file of the bundle (a relative name or a file: URL) or an http(s) address.
std::optional<std::string> unloadableStartPage(const std::string& page) {
  std::optional<platform::net::URL> url = platform::net::URL::parse(page);
  if (!url || !url->isAbsolute()) return std::nullopt;
  std::string scheme = base::text::toLower(platform::urlScheme(page));
  if (scheme == "file" || scheme == "http" || scheme == "https") return std::nullopt;
  return "the start page " + base::logField(page) +
         " (\"indexurl\" of Portico.plist) is neither a file of the bundle nor an http(s) "
         "address.";
}

// Hands `url` to the instance that holds the lock file `lockFile`, at the socket it recorded
// there (else at `socket`, where this start's environment puts it). That instance may still be
// starting and not listen yet, so the hand-over is tried again for a while; an instance that
// cannot listen, or an error that trying again cannot mend, ends it at once.
bool handToRunningInstance(const std::filesystem::path& lockFile,
                           const std::optional<std::filesystem::path>& socket,
                           const std::string& url) {
  constexpr auto kPatience = std::chrono::seconds(10);
  auto giveUp = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    RecordedSocket recorded = recordedSocket(lockFile);
    if (recorded.notListening) return false;
    std::optional<std::filesystem::path> target = recorded.path ? recorded.path : socket;
    if (target) {
      base::Status sent = platform::sendIncomingURL(*target, url, "");
      if (sent.ok()) return true;
      // No socket yet, or one an ended instance left: the holder is on its way to listening.
      const int64_t error = sent.error().code();
      if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN) {
        base::log("--open-url: " + sent.error().localizedDescription());
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Writes the picture after the first page load and ends the run when asked to.
void onFirstPageLoad(const CommandLineOptions& options, const base::Error* error,
                     const std::shared_ptr<platform::WebView>& webView, bool startPageMissing,
                     int& exitStatus, const std::function<void()>& endRun) {
  if (error != nullptr) {
    base::log("ERROR: the first page did not load: " + error->localizedDescription());
    exitStatus = 2;
  } else if (startPageMissing) {
    // The inline error page loaded, not the start page: a smoke run of this bundle fails.
    exitStatus = 2;
  }
  if (error == nullptr && options.screenshot) {
    auto gtkView = std::dynamic_pointer_cast<platform::WebKitGtkWebView>(webView);
    base::Status written =
        gtkView ? gtkView->writeSnapshotPNG(*options.screenshot)
                : base::Status(base::Error::withDescription("PorticoLaunchErrorDomain", 2,
                                                            "The web view cannot be drawn."));
    if (written.ok()) {
      base::log("Wrote a picture of the page to " + options.screenshot->string());
    } else {
      base::log("ERROR: " + written.error().localizedDescription());
      exitStatus = 1;
    }
  }
  if (options.exitAfterLoad) endRun();
}

// Calls `settled` once the loaded page has settled: the bridge has been quiet for a moment after
// the page's first calls (or no call came within a second), three seconds at most. The returned
// timer watches; destroying it gives up.
std::unique_ptr<platform::Timer> whenPageSettles(const std::shared_ptr<platform::RunLoop>& loop,
                                                 std::weak_ptr<AppDelegate> delegate,
                                                 std::function<void()> settled) {
  constexpr auto kTick = std::chrono::milliseconds(100);
  constexpr int kQuietTicks = 3, kFirstCallTicks = 10, kMostTicks = 30;
  struct Watch {
    int ticks = 0, quiet = 0;
    uint64_t calls = 0;
    bool done = false;
  };
  auto watch = std::make_shared<Watch>();
  return loop->repeating(kTick, [watch, delegate, settled = std::move(settled)] {
    if (watch->done) return;
    auto self = delegate.lock();
    ++watch->ticks;
    uint64_t calls = self ? self->bridgeCallsTaken() : 0;
    bool busy = self && self->isBridgeDraining();
    watch->quiet = calls != watch->calls || busy ? 0 : watch->quiet + 1;
    watch->calls = calls;
    bool quietAfterCalls = calls > 0 && watch->quiet >= kQuietTicks;
    bool noCalls = calls == 0 && watch->ticks >= kFirstCallTicks;
    if (!self || quietAfterCalls || noCalls || watch->ticks >= kMostTicks) {
      watch->done = true;
      base::log("The page settled after " + std::to_string(calls) + " bridge calls.");
      settled();
    }
  });
}

// The SDKs of this application, behind their contract interfaces, each made from the installed
// platform and the bundle's registrations. The statistics SDK is started by the Parley SDK at
// registration; the Koko message SDK shares the Open API SDK's context (and registers with it for
// the process's life); the usage-analytics agent is destroyed with the delegate, before the
// platform, and finishes the uploads it holds first.
container::Services installSDKs(const platform::Platform& installed) {
  using namespace sdk;  // NOLINT: the SDKs' namespaces, one line each below
  const base::DictionaryRef ids = common::registrationsOf(*installed.bundle);
  auto tally = std::make_shared<stats::TallyContext>(
      stats::TallyServices::from(installed), stats::TallyRegistrations::fromRegistrations(ids));
  container::Services services;
  services.parley = std::make_shared<parley::PYApi>(parley::ParleyServices::from(installed, tally),
                                                    parley::ParleySettings::fromRegistrations(ids));
  services.hallo = std::make_shared<hallo::HLAPIManager>(
      hallo::HalloServices::from(installed), hallo::HalloSettings::fromRegistrations(ids));
  services.usageAgent = std::make_shared<analytics::UsageAgentAdapter>(
      std::make_shared<analytics::UsageAgent>(analytics::UsageServices::from(installed)));
  // The push client connects as soon as it is made: it is made only when the settings use it.
  if (container::ContainerResources(installed).isUsingRPush()) {
    services.push = std::make_shared<push::RPService>(
        push::RPServiceServices::from(installed), push::RPAddressSettings::fromRegistrations(ids));
  }
  auto kokoOpenApi = std::make_shared<koko_openapi::KokoOpenApi>(
      koko_openapi::KokoOpenApiServices::from(installed),
      koko_openapi::KokoOpenApiSettings::fromRegistrations(ids));
  services.kokoOpenApi = kokoOpenApi;
  services.kokoMessage = koko_message::KokoApiInterface::create(
      koko_message::KokoMessageServices::from(installed, kokoOpenApi->sharedKit()),
      koko_message::KokoMessageSettings::fromRegistrations(ids));
  services.startAd = std::make_shared<services::startad::StartAdService>(
      services::startad::StartAdServices::from(installed));
  account::OpAccountServices accountServices = account::OpAccountServices::from(installed);
  account::OpAccountURLs accountURLs = account::OpAccountURLs::fromRegistrations(ids);
  accountServices.geocoder = platform::makeNominatimGeocoder(accountURLs.geocoderURL);
  services.account =
      std::make_shared<account::OpAccountSDK>(std::move(accountServices), std::move(accountURLs));
  return services;
}

// The desktop entry the application's windows belong to (see useDesktopEntry()).
struct DesktopEntry {
  std::string id;
  std::string name;
  std::optional<std::filesystem::path> icon;
};

// How a start went wrong before the application's window showed: why, in the one line the log
// (stderr) gets at once, and the desktop entry of the application, once known. runPortico()
// shows the line in a dialog as well when it can.
struct StartFailure {
  std::optional<std::string> reason;
  std::optional<DesktopEntry> entry;

  // Logs `why` as the start's error and keeps it; returns `status`.
  int fail(int status, std::string why) {
    base::log("ERROR: " + why);
    reason = std::move(why);
    return status;
  }
};

// Starts GTK, for windows that belong to `entry`; false when no display can be opened.
bool openDisplay(const std::optional<DesktopEntry>& entry) {
  if (entry) platform::nameProgramAfterDesktopEntry(entry->id, entry->name);
  {
#if defined(__SANITIZE_ADDRESS__)
    // What GTK and the modules it loads keep as the display opens is theirs until the process
    // ends (the accessibility bridge's copies of the program's names, when a session bus is
    // there); its stack ends inside GLib, which no suppression can name without naming ours too.
    __lsan::ScopedDisabler gtkKeepsWhatItOpensWith;
#endif
    if (!platform::GtkShell::initializeToolkit()) return false;
  }
  if (entry) platform::useDesktopEntry(entry->id, entry->icon);
  return true;
}

// Whether a start that failed tells the person at the desktop in a dialog as well: not in a smoke
// run, which a script makes and nobody watches, nor when PORTICO_START_FAILURE_DIALOG is "0" (for
// scripts and tests that start the application and read its log), nor when a signal has asked the
// process to end; and only when a display can be opened.
bool failureDialogWanted(const CommandLineOptions& options, const StartFailure& start) {
  if (!start.reason || options.exitAfterLoad || options.screenshot) return false;
  const char* wanted = std::getenv("PORTICO_START_FAILURE_DIALOG");
  if (wanted != nullptr && std::string_view(wanted) == "0") return false;
  return !platform::GtkShell::terminationRequested() && openDisplay(start.entry);
}

// Why the environment could not be prepared, and the launch's exit status.
struct EnvironmentProblem {
  int status;
  std::string why;
};

// Sets what the application needs in its environment, for itself and for the programs it starts
// (WebKit's processes take theirs as they start), in this order:
// - where the user's folder (HOME) is not there, the app home `home` (none when no home is
//   claimed) serves as theirs: WebKit's sandbox is built around it;
// - temporary files go to a folder that takes them: where TMPDIR (or /tmp) cannot, the home's
//   own temporary folder (useUsableTemporaryFolder());
// - a session bus WebKit's processes cannot use (the bus of a login that ended, named in a stale
//   environment) is forgotten, as WebKit would end the application on it;
// - where the session bus would end with the X server, that bus is looked for once, while nothing
//   else starts a program, and named; and WebKit's processes keep off it (their own settings
//   backend), so that a lost display does not end them before they have written;
// - this process's TLS, and that of WebKit's network process, is 1.2 or later.
// All of it runs before the display opens, before this process reads its temporary folder,
// connects to D-Bus or makes a TLS connection, and before WebKit starts a process, since each
// reads these once. A change is safe beside the threads the libraries started as they loaded
// (base::setEnvironmentVariable()). What keeps a safeguard from taking effect ends the launch;
// nothing when all of them hold.
std::optional<EnvironmentProblem> prepareEnvironment(
    const std::optional<std::filesystem::path>& home) {
  if (home) {
    if (!platform::useAppHomeWhereTheUsersFolderIsMissing(*home)) {
      return EnvironmentProblem{1,
                                "the user's folder (HOME) is not there, and the app home cannot "
                                "take its place."};
    }
    base::Status temporary =
        useUsableTemporaryFolder(platform::Sandbox(*home).temporaryDirectory());
    if (!temporary.ok()) return EnvironmentProblem{2, temporary.error().localizedDescription()};
  }
  struct Safeguard {
    bool (*take)();
    const char* problem;
  };
  static constexpr Safeguard kSafeguards[] = {
      {&platform::WebKitSandbox::forgetUnusableSessionBus,
       "the session bus that DBUS_SESSION_BUS_ADDRESS names cannot be used by WebKit's processes, "
       "and the variable cannot be changed."},
      {&platform::nameTheXSessionBus,
       "the display's session bus cannot be named in DBUS_SESSION_BUS_ADDRESS."},
      {&platform::keepHelpersOffTheXSessionBus,
       "WebKit's processes cannot be kept off the display's session bus (GSETTINGS_BACKEND cannot "
       "be set)."},
      {&platform::requireTls12OrLater,
       "TLS older than 1.2 cannot be refused (G_TLS_GNUTLS_PRIORITY cannot be set)."},
  };
  for (const Safeguard& safeguard : kSafeguards) {
    if (!safeguard.take()) return EnvironmentProblem{1, safeguard.problem};
  }
  return std::nullopt;
}

// Runs the application (see runPortico()); a start that fails says why through `start`.
int launch(const CommandLineOptions& options, StartFailure& start);

}  // namespace

FirstPageLimit::FirstPageLimit(platform::RunLoop& loop, platform::Duration limit,
                               std::function<void()> expired)
    : timer_(loop.postDelayed(limit, std::move(expired))) {}

int runPortico(const CommandLineOptions& options) {
  StartFailure start;
  const int status = launch(options, start);
  if (status != 0 && failureDialogWanted(options, start)) {
    const std::string name =
        start.entry && !start.entry->name.empty() ? start.entry->name : std::string("Portico");
    std::string reason = *start.reason;
    if (!reason.empty() && reason.front() >= 'a' && reason.front() <= 'z') {
      reason.front() = static_cast<char>(reason.front() - 'a' + 'A');
    }
    platform::showStartFailure(name, name + " could not start", reason);
  }
  return status;
}

namespace {

int launch(const CommandLineOptions& options, StartFailure& start) {
  std::filesystem::path bundlePath =
      options.bundle ? *options.bundle : platform::Bundle::defaultPath();

  // A push payload is delivered as the platform delivers the notification a user tapped to
  // launch the application: in the launch options.
  base::DictionaryRef launchOptions;
  if (options.push) {
    base::Result<base::Value> payload = container::json::objectFromJSONString(*options.push);
    if (!payload.ok()) {
      return start.fail(2, "--push: the payload is not JSON that can be read: " +
                               base::logField(payload.error().localizedDescription()));
    }
    base::DictionaryRef notification = payload->asDictionary();
    if (!notification) {
      return start.fail(2,
                        "--push needs a JSON object (a text in braces), not another JSON value.");
    }
    launchOptions = base::Dictionary::make(
        {{container::kLaunchOptionsRemoteNotificationKey, base::Value(notification)}});
  }

  // A URL the hand-over cannot carry whole is refused before anything is started.
  if (options.openURL) {
    constexpr size_t kLongestURL = platform::IncomingURLListener::kMaxMessage - 1;
    if (!base::text::isValidUtf8(*options.openURL)) {
      return start.fail(2, "--open-url: the URL is not valid UTF-8.");
    }
    if (options.openURL->size() > kLongestURL) {
      return start.fail(2,
                        "--open-url: URL longer than " + std::to_string(kLongestURL) + " bytes.");
    }
  }

  if (std::optional<std::string> problem = unusablePaths(options)) return start.fail(2, *problem);

  // One application per bundle and home: a second start hands its URL (or nothing) to the
  // running one and ends; it never takes over that one's socket. The lock is a locked file in
  // the home itself, so that two starts on one home are told apart whatever their environment.
  // The home is claimed (made and marked) first: a folder that is refused gets no lock file, and
  // the launch ends saying why. (A bundle that cannot be read is refused below, by the platform.)
  std::optional<InstancePlaces> places = instancePlaces(bundlePath, options);
  // The windows (the application's, and a dialog saying why it could not start) are the desktop
  // entry's that the build makes from the bundle; GTK reads the program name when it starts.
  if (places) {
    start.entry = DesktopEntry{places->bundleIdentifier, places->bundle->displayName(),
                               applicationIcon(*places->bundle)};
  }
  // A home the web view cannot keep its data in is refused before anything is written to it.
  if (std::optional<std::string> problem = places ? unusableHome(places->home) : std::nullopt) {
    return start.fail(2, *problem);
  }
  std::optional<std::filesystem::path> socket;
  std::unique_ptr<platform::InstanceLock> instanceLock;
  std::filesystem::path lockFile;
  const bool namedHome = options.home.has_value() || std::getenv("PORTICO_HOME") != nullptr;
  // Everything the application and the web processes it starts make from here on is its user's
  // alone, whatever the user's umask: the home holds the pages' stores, their cookies and the
  // keychain, and web engines make their folders and files with the modes the umask leaves.
  ::umask(077);
  // A home that is refused is refused whether or not a display is there.
  if (places) {
    base::Status claim = platform::Sandbox(places->home).claimHome(!namedHome);
    if (!claim.ok()) return start.fail(2, claim.error().localizedDescription());
  }
  const bool claimed = places.has_value();
  if (claimed) {
    // Where this start listens, or hands its URL when the running instance has not said where it
    // listens; found once the home is claimed, since the folder may have to be made in it.
    base::Result<std::filesystem::path> socketPath =
        platform::IncomingURLListener::defaultSocketPath(places->bundleIdentifier, places->home);
    if (socketPath.ok()) {
      socket = *socketPath;
    } else {
      base::log("URLs from later starts cannot arrive: " +
                socketPath.error().localizedDescription());
    }
    lockFile = places->home / platform::Sandbox::kInstanceLockName;
    base::Result<std::unique_ptr<platform::InstanceLock>> lock =
        platform::InstanceLock::acquire(lockFile);
    if (lock.ok() && !*lock) {
      if (!options.openURL) {
        base::log("Portico already runs with this bundle and home; nothing to hand over.");
        return 0;
      }
      if (!handToRunningInstance(lockFile, socket, *options.openURL)) {
        return start.fail(1, "--open-url: the running application does not take URLs.");
      }
      // Only where it goes is logged: the rest may carry secrets of a reply (a payment's return
      // key, a token in the fragment, a password before the host).
      base::log("Handed " + base::logURL(*options.openURL) + " to the running application.");
      return 0;
    }
    if (lock.ok()) {
      instanceLock = std::move(*lock);
      recordSocket(lockFile, "");  // what an earlier holder recorded is no more
      tidyHome(platform::Sandbox(places->home));
    } else {
      base::log("A second start cannot be told from this one: " +
                lock.error().localizedDescription());
    }
  }

  // Before WebKit writes anything: its pages need a bundle named in UTF-8, and its temporary
  // files a folder that takes them (the environment, prepared in one place).
  if (claimed) {
    base::Result<std::filesystem::path> reachable =
        bundleReachableByWebView(bundlePath, places->home);
    if (!reachable.ok()) return start.fail(2, reachable.error().localizedDescription());
    bundlePath = *reachable;
  }
  if (std::optional<EnvironmentProblem> problem =
          prepareEnvironment(claimed ? std::optional(places->home) : std::nullopt)) {
    return start.fail(problem->status, problem->why);
  }

  // The page processes run in WebKit's sandbox, with the bundle's pages inside, read-only; where
  // it cannot start, without it, and as root in one that does not hold (each said once in the
  // log), unless the user asked for a sandbox that holds.
  platform::WebKitSandbox::setReadOnlyFolders({bundlePath});
  if (const platform::WebKitSandbox::State& sandbox = platform::WebKitSandbox::state();
      !sandbox.holds && platform::WebKitSandbox::required()) {
    const std::string asked =
        std::string(platform::WebKitSandbox::kRequireVariable) + "=1 asks for";
    return start.fail(1, sandbox.confined ? "the pages' sandbox does not hold, and " + asked +
                                                " one that does: " + sandbox.reason + "."
                                          : "the pages cannot run in WebKit's sandbox, which " +
                                                asked + ": " + sandbox.reason + ".");
  }
  if (claimed) {
    platform::WebKitSandbox::recordRun(platform::Sandbox(places->home).cachesDirectory() /
                                       kSandboxRunsName);
  }

  // A signal during the launch ends it as closing the window ends a run (the temporary folder
  // emptied, the lock and socket given up), at the next point the launch can stop.
  platform::GtkShell::catchTerminationSignals();
  if (!openDisplay(start.entry)) {
    return start.fail(1, "no display can be opened (is DISPLAY set?).");
  }
  base::Result<std::unique_ptr<platform::Platform>> services =
      makeLinuxPlatform({bundlePath, options.home, options.deviceProfile, options.camera});
  if (!services.ok()) {
    const base::Error& error = services.error();
    return start.fail(
        error.domain() == kLaunchErrorDomain && error.code() == kLaunchRefused ? 2 : 1,
        error.localizedDescription());
  }
  ScopedInstall<std::unique_ptr<platform::Platform>> platformInstalled(&platform::install,
                                                                       std::move(*services));
  if (std::optional<std::string> problem =
          unloadableStartPage(container::ContainerResources(platform::current()).startPage())) {
    return start.fail(2, *problem);
  }
  if (platform::GtkShell::terminationRequested()) {
    base::log(kEndedDuringLaunch);
    container::ContainerResources(platform::current()).clearTemporaryDirectory();
    return 0;
  }
  platform::Platform& installed = platform::current();
  // Temporary files that writes cut short by a crash left in the page's folders are removed
  // beside the launch, before a page can list them. The files of this run's writes are younger
  // than its start, which is taken a little early because the clock that stamps files is coarse.
  std::jthread sweeper(base::withAlternateSignalStack(
      [roots = std::array{plugins::normalisedRoot(installed.sandbox->documentsDirectory()),
                          plugins::normalisedRoot(installed.sandbox->temporaryDirectory())},
       before = std::chrono::system_clock::now() - std::chrono::seconds(2)] {
        for (const std::string& root : roots) (void)plugins::removeInterruptedWrites(root, before);
      }));
  std::shared_ptr<platform::RunLoop> loop = installed.mainRunLoop;
  // The HTTP engine's shared state lives as long as the application runs.
  auto engine = http::WireHTTPContext::create(http::WireHTTPContext::servicesFrom(installed));
  // Requests that need credentials nobody supplied put up the login sheet.
  engine->setAuthenticationDialogPresenter(http::WireAuthenticationDialog::presenterFor(
      installed.application, installed.notificationCenter, loop,
      installed.deviceProfile->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad));
  ScopedInstall<std::shared_ptr<http::WireHTTPContext>> engineInstalled(
      &http::WireHTTPContext::install, engine);

  int exitStatus = 0;
  {
    base::Result<std::unique_ptr<platform::GtkShell>> shell =
        platform::GtkShell::create(installed.application, &platform::WebKitGtkWebView::widgetOf);
    if (!shell.ok()) return start.fail(1, shell.error().localizedDescription());
    // The keys a page's input method composes with are its own, as a field's are.
    (*shell)->setInputMethodOf(&platform::WebKitGtkWebView::inputMethodTakes);
    // Pictures of views and layers are the media module's images.
    (*shell)->setPixelsOf(
        [](const platform::Image& image, uint32_t& width, uint32_t& height, const uint8_t*& rgba) {
          if (image.empty()) return false;
          width = image.pixelWidth();
          height = image.pixelHeight();
          rgba = image.rgba().data();
          return true;
        });

    // The SDKs show their screens in web views kept inside the container's whitelist; the
    // container is made with the SDKs, so their factory looks for it when it makes a view.
    auto owner = std::make_shared<std::weak_ptr<container::PorticoDelegate>>();
    installed.sdkWebViewFactory = sdkWebViewFactoryFor(owner);
    auto delegate =
        std::make_shared<AppDelegate>(AppDelegate::pluginRegistry(engine), installSDKs(installed));
    *owner = delegate;
    // The start-up advertisement's view is made by this factory too, so its page runs in a process
    // of its own: its end (a crash, its memory limit) ends only the advertisement, never the main
    // page.
    installed.webViewFactory = webViewFactoryFor(delegate);
    // A downloaded launch image is tested the way the file-transfer plug-in tests files.
    delegate->splashScreen()->setLaunchImageExists(
        [](const std::string& path) { return plugins::PTFileTransfer::isFileExist(path); });

    // Only the holder of the instance lock listens; a socket left by an ended instance is
    // replaced.
    std::unique_ptr<platform::IncomingURLListener> listener;
    if (socket && instanceLock) {
      base::Result<std::unique_ptr<platform::IncomingURLListener>> made =
          platform::IncomingURLListener::create(*loop, *socket, *installed.appRouter);
      if (made.ok()) {
        listener = std::move(*made);
        recordSocket(lockFile, socket->native());
      } else {
        recordSocket(lockFile, kNotListening);
        base::log("URLs from other applications cannot arrive: " +
                  made.error().localizedDescription());
      }
    } else if (instanceLock) {
      recordSocket(lockFile, kNotListening);
    }
    std::weak_ptr<AppDelegate> weak = delegate;
    installed.appRouter->setIncomingURLHandler(
        [weak](const std::string& url, const std::string& source) {
          // Whether the application took the URL is its own business (it logs what it drops).
          if (auto self = weak.lock()) (void)self->applicationOpenURL(url, source);
        });

    // The run ends for good when asked to: a quit() alone would end only the innermost run of
    // the loop (a page's synchronous script, a modal sheet) and leave the application running.
    auto ended = std::make_shared<bool>(false);
    std::function<void()> endRun = [ended, loop] {
      *ended = true;
      loop->quit();
    };

    std::unique_ptr<FirstPageLimit> firstPageLimit;
    std::unique_ptr<platform::Timer> settling;
    if (options.screenshot || options.exitAfterLoad) {
      delegate->setFirstPageLoadObserver([&options, &exitStatus, &settling, &firstPageLimit, weak,
                                          loop, endRun](const base::Error* error) {
        // The page has loaded (or failed): the run goes on as asked, without a limit.
        if (firstPageLimit) firstPageLimit->pageLoaded();
        std::optional<base::Error> copy;
        if (error != nullptr) copy = *error;
        auto finish = [&options, &exitStatus, weak, copy, endRun] {
          auto self = weak.lock();
          onFirstPageLoad(options, copy ? &*copy : nullptr, self ? self->webView() : nullptr,
                          self && self->showedStartPageError(), exitStatus, endRun);
        };
        if (copy || !options.screenshot) {
          // From the loop, once the load's own callbacks are over.
          loop->post(finish);
          return;
        }
        // A picture shows the page once it has settled: its first bridge calls answered.
        settling = whenPageSettles(loop, weak, finish);
      });
      firstPageLimit =
          std::make_unique<FirstPageLimit>(*loop, kFirstPageLimit, [&exitStatus, endRun] {
            base::log("ERROR: the first page did not load within a minute.");
            exitStatus = 1;
            endRun();
          });
    }

    // The driver of black-box runs; without its socket such a run could only hang, so it fails.
    std::unique_ptr<UIDriverServer> driver;
    if (options.uiDriver) {
      base::Result<std::unique_ptr<UIDriverServer>> made = UIDriverServer::create(
          *loop, *options.uiDriver, installed.application, installed.systemSound);
      if (made.ok()) {
        driver = std::move(*made);
        driver->setDevice(installed.deviceProfile, installed.notificationCenter);
      } else {
        exitStatus =
            start.fail(1, "the UI driver cannot listen: " + made.error().localizedDescription());
      }
    }

    // A URL given at launch reaches the page once it has loaded, as a hand-over would.
    if (options.openURL) delegate->openURLAfterFirstLoad(*options.openURL);

    if (exitStatus != 0) {
      // Nothing is launched.
    } else if (!delegate->applicationDidFinishLaunchingWithOptions(launchOptions)) {
      exitStatus = start.fail(1, "the application could not launch.");
    } else if (platform::GtkShell::terminationRequested()) {
      base::log(kEndedDuringLaunch);
      if (const auto& terminate = installed.application->delegate().applicationWillTerminate) {
        terminate();
      }
    } else {
      (*shell)->setOnClose(endRun);
      base::Status shown =
          (*shell)->show(installed.application->keyWindow(), installed.bundle->displayName());
      if (!shown.ok()) {
        exitStatus = start.fail(1, shown.error().localizedDescription());
      } else {
        // A phone tells the application how it is held once that is known; here that is on the
        // first loop turn, after the container has begun to observe it.
        loop->post([center = installed.notificationCenter] {
          center->post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
        });
        loop->runUntil([ended] { return *ended; }, platform::Duration::max());
      }
    }
    firstPageLimit.reset();
    settling.reset();
    driver.reset();
    installed.appRouter->setIncomingURLHandler(nullptr);
    listener.reset();
    // A second start now waiting for the hand-over is told at once that none will come.
    if (instanceLock) recordSocket(lockFile, kNotListening);
    if (socket && instanceLock) {
      // Earlier versions locked a file beside the socket; the holder of the home's lock owns
      // that one too, and removes it as it ends.
      std::error_code ignored;
      std::filesystem::remove(platform::InstanceLock::pathForSocket(*socket), ignored);
    }
    shell->reset();
    // What is left of the end (the views' teardown, WebKit writing what the pages stored) is not
    // cut short by a signal: one that comes now (a second Ctrl+C; the SIGTERM GLib raises when the
    // session bus goes, as it does with a lost display) is only noted.
    platform::GtkShell::catchTerminationSignals();
    installed.webViewFactory = nullptr;
    installed.sdkWebViewFactory = nullptr;
    delegate.reset();
  }
  // With the web views gone, WebKit ends its processes; the pages' last writes are on disk once
  // they have ended. (Where they cannot, a line says what may be lost.)
  (void)platform::waitForWebKitProcessesToEnd(kWebKitEndLimit);
  platform::WebKitSandbox::removeLeftovers();
  // A lost display ended the run in order, but neither the user nor the session asked for it.
  if (platform::GtkShell::lostDisplay()) exitStatus = 1;
  return exitStatus;
}

}  // namespace

}  // namespace portico::app
