/*
 * Turns an argument list into a set of options and builds the help and version texts. The parser
 * goes through the list once from left to right, taking each argument as a switch, a lone URL or
 * an option with a value, and the first mistake ends it with an error in place of the options.
 * Nothing is printed, opened or checked on disk here; the caller acts on what it gets back.
 */
#include "app/CommandLine.h"

#include "platform/ipc/AppRouter.h"

namespace portico::app {
namespace {

constexpr const char* kCommandLineErrorDomain = "PorticoCommandLineErrorDomain";

// Every usage error has the code 1, so only the message tells them apart.
base::Error usageError(std::string message) {
  return base::Error::withDescription(kCommandLineErrorDomain, 1, message);
}

}  // namespace

// The program name must be left out of `arguments`: reading starts at index 0, where "portico"
// would be refused as an unknown argument. An empty list gives the default options.
base::Result<CommandLineOptions> parseCommandLine(std::span<const std::string_view> arguments) {
  CommandLineOptions options;
  bool sawLoneURL = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::string_view name = argument;
    std::optional<std::string_view> inlineValue;
    // Only arguments starting with "--" are split, and only at the first "=", so
    // "--open-url=demo:x?a=b" gives the value "demo:x?a=b" and a lone URL with "=" in its query
    // stays whole.
    if (size_t equals = argument.find('='); argument.starts_with("--") && equals != argument.npos) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    // For options that take no value: "--help=yes" is an error, not a silent yes.
    auto flag = [&]() -> base::Status {
      if (inlineValue) return usageError(std::string(name) + " takes no value");
      return {};
    };
    // Taking the following argument advances the loop's own index, so this may be called only once
    // for each option. That argument is taken whatever it looks like: "--home --version" sets the
    // home to "--version". An empty value is refused in both forms, as in "--home=".
    auto value = [&]() -> base::Result<std::string> {
      std::string_view text;
      if (inlineValue) {
        text = *inlineValue;
      } else if (i + 1 < arguments.size()) {
        text = arguments[++i];
      } else {
        return usageError(std::string(name) + " needs a value");
      }
      if (text.empty()) return usageError(std::string(name) + " needs a value");
      return std::string(text);
    };

    // These switches do not stop the parsing, so a mistake after "--help" is still reported as an
    // error.
    if (name == "--exit-after-load" || name == "--help" || name == "-h" || name == "--version") {
      if (base::Status ok = flag(); !ok) return ok.error();
      (name == "--exit-after-load" ? options.exitAfterLoad
       : name == "--version"       ? options.version
                                   : options.help) = true;
      continue;
    }
    // A lone URL is what the desktop entry's "%u" gives: the URL to open, as --open-url.
    if (!options.openURL && !platform::urlScheme(argument).empty()) {
      options.openURL = std::string(argument);
      sawLoneURL = true;
      continue;
    }
    // The name is checked before a value is fetched, so a misspelt option is reported as unknown
    // and not as lacking a value. A new option with a value needs an entry here and a branch
    // below.
    if (name != "--bundle" && name != "--home" && name != "--open-url" && name != "--push" &&
        name != "--screenshot" && name != "--device-profile" && name != "--ui-driver" &&
        name != "--camera") {
      return usageError("unknown argument: " + std::string(argument));
    }
    PORTICO_TRY_ASSIGN(const std::string given, value());
    if (name == "--bundle") {
      options.bundle = std::filesystem::path(given);
    } else if (name == "--home") {
      options.home = std::filesystem::path(given);
    } else if (name == "--ui-driver") {
      options.uiDriver = std::filesystem::path(given);
    } else if (name == "--device-profile") {
      options.deviceProfile = std::filesystem::path(given);
    } else if (name == "--camera") {
      // Kept as a path although it may also be a word such as "auto" or a pipeline description; it
      // is not interpreted here.
      options.camera = std::filesystem::path(given);
    } else if (name == "--open-url") {
      // Only a lone URL given earlier conflicts. When --open-url itself is repeated, the last one
      // wins.
      if (sawLoneURL) return usageError("--open-url repeats the URL given");
      options.openURL = given;
    } else if (name == "--push") {
      options.push = given;
    } else {
      // Only --screenshot can get here, because the list above has turned away every other name.
      options.screenshot = std::filesystem::path(given);
    }
  }
  return options;
}

// Nothing ties this text to the parser, so a change to the options must be made in both. The
// adjacent literals join into one string, and each line needs its own "\n".
std::string usageText() {
  return "usage: portico [--bundle DIR] [--home DIR] [--device-profile FILE] [--camera CAMERA]\n"
         "               [URL]\n"
         "               [--open-url URL] [--push JSON] [--screenshot FILE] [--exit-after-load]\n"
         "               [--ui-driver PATH] [--version] [--help]\n"
         "  --bundle DIR       the application bundle (default: the one installed beside the\n"
         "                     program, else the checkout's bundle/)\n"
         "  --home DIR         the application's home folder (default: $PORTICO_HOME, else the\n"
         "                     XDG data folder)\n"
         "  --device-profile FILE  describe the device with this property list (keys: see\n"
         "                     docs/device-profile.md)\n"
         "  --camera CAMERA    auto (the default: the desktop's first camera, if any), none,\n"
         "                     DEVICE (/dev/video2 or a PipeWire node), pipeline:DESCRIPTION (a\n"
         "                     GStreamer pipeline's video), or DIR: the camera's pictures and\n"
         "                     movies are the files of DIR\n"
         "  --open-url URL     open URL in the running application, starting one when none runs\n"
         "                     (a lone URL argument means the same)\n"
         "  --push JSON        launch as from a tapped push notification with this payload (a "
         "JSON\n"
         "                     object)\n"
         "  --screenshot FILE  write a PNG picture of the page once the first page has loaded\n"
         "  --exit-after-load  end once the first page has loaded\n"
         "  --ui-driver PATH   serve the UI driver on a Unix socket at PATH: one JSON request per\n"
         "                     line ({\"cmd\":\"screens\"}), one JSON answer per line; the "
         "commands\n"
         "                     are screens, window, windows, tap, select, fill (or type), pinch,\n"
         "                     drag, zoom, rotate and sounds (see docs/ui-driver.md)\n"
         "  --version          print the version and end\n"
         "  --help, -h         print this text and end\n"
         "environment:\n"
         "  PORTICO_HOME       the home folder when --home is not given\n"
         "  PORTICO_AUDIO_SINK, PORTICO_AUDIO_SOURCE  the sound output / input as a\n"
         "                     gst-launch-1.0 pipeline description, in place of the desktop's\n"
         "                     devices (e.g. \"wavenc ! filesink location=/tmp/heard.wav\",\n"
         "                     \"audiotestsrc is-live=true\")\n"
         "  PORTICO_GEOCODER_URL  the base URL of the Nominatim service that names the account's\n"
         "                     city (default: the registration's, else geocode-glib's public\n"
         "                     service, nominatim.gnome.org); \"off\": no look-up\n"
         "  PORTICO_SYSTEM_BUS_ADDRESS  the D-Bus address of the system bus the desktop\n"
         "                     services (GeoClue, ModemManager, the compass) are asked on\n"
         "  PORTICO_SHARED     the folder the user's applications share: pasteboards and\n"
         "                     the sockets incoming URLs arrive on (default:\n"
         "                     $XDG_RUNTIME_DIR/portico-<name>, else /tmp/portico-<uid>/<name>;\n"
         "                     one that is not the user's own gives way to the home's own)\n"
         "  PORTICO_REQUIRE_SANDBOX  \"1\": the start fails when the pages cannot run in\n"
         "                     WebKit's sandbox, or in one that holds (not as root; by\n"
         "                     default they then run without it, or in the weak one)\n"
         "  PORTICO_START_FAILURE_DIALOG  \"0\": a start that fails says why on stderr alone,\n"
         "                     not also in a dialog\n";
}

// The first literal is made a std::string so that "+" joins texts; two plain literals cannot be
// added.
std::string versionText() { return std::string("portico ") + PORTICO_VERSION + "\n"; }

}  // namespace portico::app
