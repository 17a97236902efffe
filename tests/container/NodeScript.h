#pragma once

// Runs page-side scripts in Node for the container's tests: the bridge script with a minimal
// page, and callback scripts the native side wrote. Tests using it skip where Node is missing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/TempDir.h"

extern char** environ;

namespace portico::container::testing {

inline std::filesystem::path sourceDir() {
  const char* dir = std::getenv("PORTICO_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

// The page-side bridge script of the bundle.
inline std::string bridgeScript() {
  std::ifstream in(sourceDir() / "bundle/www/portico.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<std::filesystem::path> findNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"node", "nodejs"}) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Runs `script` with Node; returns its standard output, or nullopt when it failed.
inline std::optional<std::string> runNode(const std::filesystem::path& node,
                                          const std::string& script) {
  portico::testing::TempDir dir;
  std::filesystem::path scriptPath = dir / "test.js";
  std::filesystem::path outPath = dir / "out.txt";
  std::ofstream(scriptPath) << script;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string nodeText = node.string(), scriptText = scriptPath.string();
  char* argv[] = {nodeText.data(), scriptText.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::ifstream in(outPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page for the bridge script: navigations are recorded in `out`, document events listed in
// `events`; done() prints `out`.
inline constexpr const char* kNodePage = R"JS(
const out = [];
const events = [];
global.window = { location: {} };
global.document = {
  createEvent: () => ({ initEvent(type) { this.type = type; } }),
  dispatchEvent: (e) => events.push(e.type + (e.url ? ' ' + e.url : '')),
};
global.navigator = {};
window.document = document;
let hrefs = 0;
Object.defineProperty(window.location, 'href', { set(v) { hrefs++; out.push('navigate ' + v); } });
// The page's post function over `handlers` (name -> {postMessage}), as the web view offers it to
// the page's document (porticoPostMessage): a post to a name it does not have throws.
function offer(handlers) { return (name, text) => handlers[name].postMessage(text); }
// Prints what the test saw.
function done() {
  out.push('hrefs ' + hrefs);
  console.log(out.join('\n'));
}
)JS";

}  // namespace portico::container::testing
