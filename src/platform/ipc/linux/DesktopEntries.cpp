/*
 * Turns the desktop entry files below a list of folders into InstalledApp values, each with a
 * callback that starts a program for a URL. desktopApplications() drives the work: it takes the
 * folders in the order given, reads and parses one file at a time, filters the result and keeps
 * what can open at least one scheme. The Exec line is split once, while parsing, and its field
 * codes are expanded later, each time a URL is opened. Precedence rests on order alone, because
 * the first entry to claim an id or a bundle identifier holds it. A file that fails to read or
 * parse costs only its own entry.
 */
#include "platform/ipc/linux/DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/ipc/ExternalURLOpener.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries are small; a larger file is not one.
constexpr std::uintmax_t kMaxEntrySize = 1024 * 1024;

base::Error entryError(std::string message) {
  return base::Error::withDescription(kDesktopEntryErrorDomain, 1, std::move(message));
}

// Blanks around keys, values and list items, and a carriage return left at a line's end.
std::string_view stripBlanks(std::string_view text) { return base::text::trim(text, " \t\r"); }

// The escapes of string values (\s \n \t \r \\); an unknown escape keeps its backslash.
std::string unescapeValue(std::string_view value) {
  // Each escape is consumed as a pair, so a backslash that was itself escaped cannot start another
  // one: the three characters \\n give a backslash and the letter n, not a line break. A lone
  // backslash at the very end is copied as it is.
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Collects the schemes of a semicolon-separated MimeType value in their order there, without
// duplicates. For "text/html;x-scheme-handler/foo;" the result is just "foo".
std::vector<std::string> schemesOf(std::string_view mimeTypes) {
  constexpr std::string_view kPrefix = "x-scheme-handler/";
  std::vector<std::string> schemes;
  while (!mimeTypes.empty()) {
    size_t semicolon = mimeTypes.find(';');
    std::string_view type = stripBlanks(mimeTypes.substr(0, semicolon));
    mimeTypes =
        semicolon == std::string_view::npos ? std::string_view{} : mimeTypes.substr(semicolon + 1);
    if (type.size() <= kPrefix.size() || !type.starts_with(kPrefix)) continue;
    std::string_view name = type.substr(kPrefix.size());
    // urlScheme() gets the name with a colon added, as it would stand in a URL. A result of
    // another length means the name as a whole was not accepted as a scheme, and it is left out.
    std::string scheme = urlScheme(std::string(name) + ":");
    if (scheme.size() == name.size() &&
        std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
      schemes.push_back(std::move(scheme));
    }
  }
  return schemes;
}

base::Result<std::string> readEntryFile(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return entryError("Cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxEntrySize) return entryError(path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  // Reading fewer bytes than the size found above is a failure, so a file that shrinks in between
  // is not parsed with NUL padding at its end.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return entryError("Cannot read " + path.string());
  }
  return text;
}

struct FoundEntry {
  std::string id;
  fs::path path;
};

// The desktop entries below `directory`, ordered by id.
std::vector<FoundEntry> entriesIn(const fs::path& directory) {
  std::vector<FoundEntry> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  // An error, such as a folder that does not exist, ends the walk without a report; the entries
  // found up to then are still returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code typeError;
    if (path.extension() != ".desktop" || !it->is_regular_file(typeError)) continue;
    // Below /usr/share/applications, the file kde/viewer.desktop gets the id "kde-viewer.desktop".
    std::string id = path.lexically_relative(directory).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    found.push_back({std::move(id), path});
  }
  // Directory iteration has no specified order. Sorting keeps the choice between two ids that name
  // one bundle identifier the same from run to run.
  std::sort(found.begin(), found.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.id < b.id; });
  return found;
}

}  // namespace

base::Result<std::vector<std::string>> splitExecLine(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from `current` so that a quoted empty string still counts as an argument: app "" "a
  // b"c splits into app, an empty argument and "a bc".
  bool inArgument = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c != '"') {
      current += c;
      continue;
    }
    bool closed = false;
    for (++i; i < exec.size(); ++i) {
      if (exec[i] == '"') {
        closed = true;
        break;
      }
      // Steps over the backslash so that an escaped quote is added as text instead of closing the
      // argument. Outside quotes a backslash has no special meaning and is kept.
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      current += exec[i];
    }
    if (!closed) return entryError("The Exec line has an unterminated quote");
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

base::Result<DesktopEntry> parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool inGroup = false;
  bool sawGroup = false;
  std::set<std::string, std::less<>> seen;
  std::string exec;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = stripBlanks(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return entryError("Malformed group header");
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    size_t equals = line.find('=');
    // This check comes before the group test, so a malformed line in any group rejects the whole
    // file.
    if (equals == std::string_view::npos) return entryError("A line is not Key=Value");
    if (!inGroup) continue;
    std::string_view key = stripBlanks(line.substr(0, equals));
    if (key.find('[') != std::string_view::npos) continue;  // a localized value
    if (!seen.emplace(key).second) continue;
    // Blanks are stripped before unescaping, so one written as \s at either end of the value
    // survives.
    std::string value = unescapeValue(stripBlanks(line.substr(equals + 1)));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Exec") {
      exec = value;
    } else if (key == "MimeType") {
      entry.urlSchemes = schemesOf(value);
    } else if (key == "X-Portico-BundleIdentifier") {
      entry.bundleIdentifier = value;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    }
  }
  if (!sawGroup) return entryError("No [Desktop Entry] group");
  // Exec goes through two rounds of unescaping, one as a string value and one inside quotes. Four
  // backslashes within quotes in the file become two in `exec` and one in the argument. Without an
  // Exec key the list is empty, which is no error here.
  base::Result<std::vector<std::string>> arguments = splitExecLine(exec);
  if (!arguments.ok()) return arguments.error();
  entry.exec = std::move(*arguments);
  return entry;
}

std::vector<std::string> commandForURL(const std::vector<std::string>& exec, std::string_view url) {
  std::vector<std::string> command;
  bool tookURL = false;
  for (const std::string& argument : exec) {
    std::string expanded;
    // False from the start for an empty argument, which is therefore passed on; only an argument
    // made up entirely of dropped codes disappears.
    bool onlyCodes = !argument.empty();
    for (size_t i = 0; i < argument.size(); ++i) {
      if (argument[i] != '%' || i + 1 == argument.size()) {
        expanded += argument[i];
        onlyCodes = false;
        continue;
      }
      char code = argument[++i];
      if (code == 'u' || code == 'U') {
        // The URL is appended whole and never scanned again, so percent signs in it are not taken
        // for field codes. With "--open=%u" it joins the text before it in a single argument.
        expanded += url;
        tookURL = true;
        onlyCodes = false;
      } else if (code == '%') {
        expanded += '%';
        onlyCodes = false;
      }
      // Every other field code (files, icon, name, location, deprecated ones) is dropped.
    }
    if (!onlyCodes) command.push_back(std::move(expanded));
  }
  // An empty command stays empty; otherwise the URL would become its only element and so stand in
  // the program's place.
  if (!tookURL && !command.empty()) command.emplace_back(url);
  return command;
}

std::vector<fs::path> applicationDirectories(std::string_view dataHome, std::string_view dataDirs,
                                             std::string_view home) {
  std::vector<fs::path> directories;
  // A relative `dataHome` is treated like an empty one and falls back to the folder below `home`.
  // When `home` is empty too, no per-user folder is searched.
  fs::path homeData = dataHome.empty() || dataHome.front() != '/'
                          ? (home.empty() ? fs::path() : fs::path(home) / ".local/share")
                          : fs::path(dataHome);
  if (!homeData.empty()) directories.push_back(homeData / "applications");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  while (!dataDirs.empty()) {
    size_t colon = dataDirs.find(':');
    std::string_view dir = dataDirs.substr(0, colon);
    dataDirs = colon == std::string_view::npos ? std::string_view{} : dataDirs.substr(colon + 1);
    if (!dir.empty() && dir.front() == '/') directories.push_back(fs::path(dir) / "applications");
  }
  return directories;
}

std::vector<fs::path> applicationDirectories() {
  // The views point into the environment's own storage, so they must be used before anything
  // changes it. An unset variable reads as an empty one.
  auto env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  return applicationDirectories(env("XDG_DATA_HOME"), env("XDG_DATA_DIRS"), env("HOME"));
}

std::vector<InstalledApp> desktopApplications(const std::vector<fs::path>& directories,
                                              const std::vector<std::string>& ignoredSchemes,
                                              std::function<void(int)> exitObserver) {
  std::vector<InstalledApp> apps;
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> bundleIdentifiers;
  for (const fs::path& directory : directories) {
    for (const FoundEntry& found : entriesIn(directory)) {
      // The id is claimed before the file is read, so an entry that turns out to be hidden,
      // malformed or without usable schemes still hides its namesakes in later folders.
      if (!ids.insert(found.id).second) continue;  // hidden by an earlier folder
      base::Result<std::string> text = readEntryFile(found.path);
      base::Result<DesktopEntry> entry =
          text.ok() ? parseDesktopEntry(*text) : base::Result<DesktopEntry>(text.error());
      if (!entry.ok()) {
        base::log("Skipping the desktop entry " + found.path.string() + ": " +
                  entry.error().localizedDescription());
        continue;
      }
      if (entry->hidden || entry->type != "Application" || entry->exec.empty()) continue;
      std::vector<std::string> schemes;
      for (std::string& scheme : entry->urlSchemes) {
        bool ignored =
            isWebScheme(scheme) ||
            std::any_of(ignoredSchemes.begin(), ignoredSchemes.end(), [&](const std::string& own) {
              return base::text::equalsIgnoringCase(own, scheme);
            });
        if (!ignored) schemes.push_back(std::move(scheme));
      }
      // Tested before the bundle identifier is claimed, so an entry left without schemes does not
      // block a later one that names the same identifier.
      if (schemes.empty()) continue;
      std::string bundleIdentifier = entry->bundleIdentifier;
      if (bundleIdentifier.empty()) {
        // entriesIn() only returns files with the extension ".desktop", so the id is always long
        // enough for this subtraction.
        bundleIdentifier =
            found.id.substr(0, found.id.size() - std::string_view(".desktop").size());
      }
      if (!bundleIdentifiers.insert(bundleIdentifier).second) continue;
      // The callback owns its copy of the arguments and of the observer, since `entry` is gone
      // after this round of the loop while the callback lives on in the returned list.
      apps.push_back(InstalledApp{std::move(bundleIdentifier), std::move(schemes),
                                  [exec = std::move(entry->exec), exitObserver](
                                      const std::string& url, const std::string&) {
                                    // A failure to start is logged by spawnDetached(); the opener
                                    // was already told yes, as with any application that ignores
                                    // what it is sent.
                                    (void)spawnDetached(commandForURL(exec, url), exitObserver);
                                  }});
    }
  }
  return apps;
}

}  // namespace portico::platform
