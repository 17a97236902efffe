/*
 * Builds the list of installed applications that can be handed URLs, from the desktop entries GIO
 * reports. A first pass gathers the claimed schemes, a second asks GIO for the default handler of
 * each scheme not ignored, and a third turns the entries that handle a scheme or carry a bundle
 * identifier key into InstalledApp records. Each record keeps its split Exec line, and its open
 * callback expands that line with the URL only when called, then starts the process.
 */
#include "platform/ipc/gio/GioApplications.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/ipc/ExternalURLOpener.h"

namespace portico::platform {
namespace {

constexpr std::string_view kSchemeHandlerPrefix = "x-scheme-handler/";

// Drops one reference, so it fits only GIO results the caller owns.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, ObjectUnref>;

struct AppListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// The URL schemes an application's MimeType key claims, lower-cased, each once.
std::vector<std::string> claimedSchemes(GAppInfo* info) {
  std::vector<std::string> schemes;
  // The array belongs to `info` and is not freed here; it is null when the entry lists no types.
  const char** types = g_app_info_get_supported_types(info);
  for (; types != nullptr && *types != nullptr; ++types) {
    std::string_view type = *types;
    if (type.size() <= kSchemeHandlerPrefix.size() || !type.starts_with(kSchemeHandlerPrefix)) {
      continue;
    }
    std::string_view name = type.substr(kSchemeHandlerPrefix.size());
    std::string scheme = urlScheme(std::string(name) + ":");
    // A scheme shorter than the name means only part of the name was read as one, so the claim is
    // dropped.
    if (scheme.size() == name.size() &&
        std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
      schemes.push_back(std::move(scheme));
    }
  }
  return schemes;
}

// The Exec line split into arguments as GIO splits it (shell quoting rules, without a shell);
// empty when the line is missing or malformed.
std::vector<std::string> execArguments(GAppInfo* info) {
  const char* commandLine = g_app_info_get_commandline(info);
  if (commandLine == nullptr) return {};
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(commandLine, &argc, &argv, &error)) {
    base::log(std::string("Skipping the desktop entry ") + g_app_info_get_id(info) + ": " +
              error->message);
    g_error_free(error);
    return {};
  }
  // The arguments are copied before g_strfreev() releases GLib's array.
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);
  return arguments;
}

// The entry's own key wins when not empty; otherwise the id loses its suffix, so "editor.desktop"
// gives "editor".
std::string bundleIdentifierOf(GDesktopAppInfo* info, std::string_view id) {
  char* key = g_desktop_app_info_get_string(info, "X-Portico-BundleIdentifier");
  std::string identifier = key != nullptr ? key : "";
  g_free(key);
  if (!identifier.empty()) return identifier;
  constexpr std::string_view kSuffix = ".desktop";
  if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
  return std::string(id);
}

}  // namespace

// The URL goes in after the line was split and is not scanned again, so spaces or "%20" in it stay
// within one argument. For example, {"app", "--url=%u", "%i"} with "foo:1" gives {"app",
// "--url=foo:1"}.
std::vector<std::string> commandForURL(const std::vector<std::string>& exec, std::string_view url) {
  std::vector<std::string> command;
  bool tookURL = false;
  for (const std::string& argument : exec) {
    std::string expanded;
    // Stays true only for an argument made of dropped codes, which then vanishes; an argument that
    // was empty from the start is kept.
    bool onlyCodes = !argument.empty();
    for (size_t i = 0; i < argument.size(); ++i) {
      // A '%' that ends the argument has no code after it and is kept as it is.
      if (argument[i] != '%' || i + 1 == argument.size()) {
        expanded += argument[i];
        onlyCodes = false;
        continue;
      }
      char code = argument[++i];
      if (code == 'u' || code == 'U') {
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
  // Without a URL code the URL becomes the last argument; an empty command stays empty, as it has
  // no program to start.
  if (!tookURL && !command.empty()) command.emplace_back(url);
  return command;
}

std::vector<InstalledApp> gioApplications(const std::vector<std::string>& ignoredSchemes,
                                          std::function<void(int)> exitObserver) {
  // Holds the references behind the bare pointers in `ordered`, so it must outlive the last loop.
  std::unique_ptr<GList, AppListFree> all(g_app_info_get_all());

  // Every scheme some application claims, and the applications by desktop-entry id in GIO's
  // order.
  std::set<std::string> schemes;
  std::vector<GDesktopAppInfo*> ordered;
  for (GList* item = all.get(); item != nullptr; item = item->next) {
    if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
    GAppInfo* info = G_APP_INFO(item->data);
    // Ids are the keys that join the passes, so an entry without one cannot take part.
    if (g_app_info_get_id(info) == nullptr) continue;
    ordered.push_back(G_DESKTOP_APP_INFO(info));
    for (std::string& scheme : claimedSchemes(info)) schemes.insert(std::move(scheme));
  }

  // Each scheme goes to the desktop's handler for it, which is where mimeapps.list decides.
  std::map<std::string, std::vector<std::string>> schemesById;
  for (const std::string& scheme : schemes) {
    bool ignored =
        isWebScheme(scheme) ||
        std::any_of(ignoredSchemes.begin(), ignoredSchemes.end(), [&](const std::string& own) {
          return base::text::equalsIgnoringCase(own, scheme);
        });
    if (ignored) continue;
    AppInfoPtr handler(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    if (handler == nullptr || g_app_info_get_id(handler.get()) == nullptr) continue;
    // Filed under the handler's id, not the claimants': an application that claims a scheme but is
    // not its default does not get it.
    schemesById[g_app_info_get_id(handler.get())].push_back(scheme);
  }

  std::vector<InstalledApp> apps;
  std::set<std::string, std::less<>> bundleIdentifiers;
  for (GDesktopAppInfo* desktopInfo : ordered) {
    GAppInfo* info = G_APP_INFO(desktopInfo);
    const std::string id = g_app_info_get_id(info);
    auto handled = schemesById.find(id);
    char* key = g_desktop_app_info_get_string(desktopInfo, "X-Portico-BundleIdentifier");
    const bool named = key != nullptr && *key != '\0';
    g_free(key);
    if (handled == schemesById.end() && !named) continue;
    std::vector<std::string> exec = execArguments(info);
    if (exec.empty()) continue;
    std::string bundleIdentifier = bundleIdentifierOf(desktopInfo, id);
    // Comes after the Exec check so that an unusable entry does not take the identifier; among
    // usable entries the first in GIO's order keeps it.
    if (!bundleIdentifiers.insert(bundleIdentifier).second) continue;
    std::vector<std::string> appSchemes =
        handled == schemesById.end() ? std::vector<std::string>{} : std::move(handled->second);
    // The callback owns its copies of the arguments and the observer, so it works after the GIO
    // objects are released.
    apps.push_back(InstalledApp{
        std::move(bundleIdentifier), std::move(appSchemes),
        [exec = std::move(exec), exitObserver](const std::string& url, const std::string&) {
          // A failure to start is logged by spawnDetached(); the opener
          // was already told yes, as with any application that ignores
          // what it is sent.
          (void)spawnDetached(commandForURL(exec, url), exitObserver);
        }});
  }
  return apps;
}

}  // namespace portico::platform
