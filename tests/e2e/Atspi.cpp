#include "tests/e2e/Atspi.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/e2e/E2EFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

namespace fs = std::filesystem;

// The reader, built beside the tests.
fs::path readerProgram() {
  const char* build = std::getenv("PORTICO_BUILD_DIR");
  return fs::path(build != nullptr ? build : ".") / "tests" / "e2e" / "portico_accessible_tree";
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::optional<AccessibleObject> parseLine(const std::string& line) {
  std::vector<std::string> fields = split(line, '\t');
  if (fields.size() != 5) return std::nullopt;
  AccessibleObject node;
  node.depth = std::atoi(fields[0].c_str());
  node.role = fields[1];
  node.name = fields[2];
  if (!fields[3].empty()) node.states = split(fields[3], ',');
  std::vector<std::string> box = split(fields[4], ',');
  if (box.size() == 4) {
    node.extents = AccessibleObject::Extents{std::atoi(box[0].c_str()), std::atoi(box[1].c_str()),
                                             std::atoi(box[2].c_str()), std::atoi(box[3].c_str())};
  }
  return node;
}

}  // namespace

AccessibilityBus::AccessibilityBus() {
  if (!bus_.running()) return;
  // Without a display the launcher leaves every X server alone: the tests' programs find the
  // bus through the session bus.
  ScopedEnv noDisplay("DISPLAY", std::nullopt);
  ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  if (bus_.start({"/usr/libexec/at-spi-bus-launcher"}) <= 0) return;
  ok_ = bus_.waitForName("org.a11y.Bus");
}

bool AccessibleObject::has(std::string_view state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

std::vector<AccessibleObject> accessibleTree(pid_t pid, std::chrono::milliseconds limit) {
  TempDir dir;
  const fs::path out = dir.path() / "tree.txt";
  pid_t reader = -1;
  {
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    reader = startProgram({readerProgram().string(), std::to_string(pid)}, out);
  }
  if (reader <= 0) return {};
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  while (!(ended = ::waitpid(reader, &status, WNOHANG) == reader) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(reader, SIGKILL);
    ::waitpid(reader, &status, 0);
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<AccessibleObject> tree;
  for (const std::string& line : split(readFile(out), '\n')) {
    if (std::optional<AccessibleObject> node = parseLine(line)) tree.push_back(std::move(*node));
  }
  return tree;
}

const AccessibleObject* findWithState(const std::vector<AccessibleObject>& tree,
                                      std::string_view state) {
  for (const AccessibleObject& node : tree) {
    if (node.has(state)) return &node;
  }
  return nullptr;
}

const AccessibleObject* findNamed(const std::vector<AccessibleObject>& tree, std::string_view name,
                                  std::string_view role) {
  for (const AccessibleObject& node : tree) {
    if (node.name == name && (role.empty() || node.role == role)) return &node;
  }
  return nullptr;
}

std::string describe(const std::vector<AccessibleObject>& tree) {
  std::string text;
  for (const AccessibleObject& node : tree) {
    text += std::string(size_t(node.depth) * 2, ' ') + "[" + node.role + "] \"" + node.name + "\"";
    for (const std::string& state : node.states) text += " " + state;
    if (node.extents) {
      text += " @" + std::to_string(node.extents->x) + "," + std::to_string(node.extents->y) + " " +
              std::to_string(node.extents->width) + "x" + std::to_string(node.extents->height);
    }
    text += "\n";
  }
  return text;
}

}  // namespace portico::testing
