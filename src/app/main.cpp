// portico: the application. See usageText() for the command line.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "app/Launcher.h"
#include "platform/webview/webkitgtk/WebKitSandbox.h"

namespace {

// The bundle installed beside the program (`cmake --install` puts the program in bin/ and the
// bundle in share/portico/bundle), or none when the program runs from its build folder.
std::optional<std::filesystem::path> installedBundle() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::filesystem::path bundle = program.parent_path().parent_path() / "share/portico/bundle";
  if (!std::filesystem::is_directory(bundle, ec)) return std::nullopt;
  return bundle;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  portico::base::Result<portico::app::CommandLineOptions> options =
      portico::app::parseCommandLine(arguments);
  if (!options.ok()) {
    std::fprintf(stderr, "portico: %s\n%s", options.error().localizedDescription().c_str(),
                 portico::app::usageText().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(portico::app::usageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::fputs(portico::app::versionText().c_str(), stdout);
    // Where the pages would run, found as a start finds it.
    const portico::platform::WebKitSandbox::State& sandbox =
        portico::platform::WebKitSandbox::state();
    const std::string said = !sandbox.confined ? "off (" + sandbox.reason + ")"
                             : !sandbox.holds  ? "weak (" + sandbox.reason + ")"
                                               : "on";
    std::fputs(("page sandbox: " + said + "\n").c_str(), stdout);
    return 0;
  }
  if (!options->bundle) options->bundle = installedBundle();
  return portico::app::runPortico(*options);
}
