// portico: the application. See usageText() for the command line.

#include <cstdio>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "app/Launcher.h"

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
  return portico::app::runPortico(*options);
}
