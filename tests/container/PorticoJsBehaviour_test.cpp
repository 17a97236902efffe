// Runs the page-side bridge script in Node with a minimal page (window, document, navigator) and
// checks what it does: the queue and its drain, the navigation signal, callbacks, casts and
// document events. Skipped where Node is not installed.

#include <fcntl.h>
#include <gtest/gtest.h>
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

namespace portico::container {
namespace {

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("PORTICO_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::optional<std::filesystem::path> findNode() {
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
std::optional<std::string> runNode(const std::filesystem::path& node, const std::string& script) {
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

// A page for the script: navigations are recorded, document events are listed.
constexpr const char* kPage = R"JS(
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
// Prints what the test saw.
function done() {
  out.push('hrefs ' + hrefs);
  console.log(out.join('\n'));
}
)JS";

TEST(PorticoJsBehaviourTest, QueueCallbacksCastsAndEvents) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";

  std::ifstream in(sourceDir() / "bundle/www/portico.js");
  std::stringstream bridge;
  bridge << in.rdbuf();
  ASSERT_FALSE(bridge.str().empty());

  std::string script = std::string(kPage) + bridge.str() + R"JS(
const P = window.Portico;
const seen = [];
// Two calls before the container drains: one signal.
const id1 = P.exec('com.portico.echo', 'echo', ['a'], { k: 1 }, (m) => seen.push('ok1 ' + JSON.stringify(m)),
                   (m) => seen.push('fail1 ' + m));
const id2 = P.exec('com.portico.echo', 'echo', [], null, (m) => seen.push('ok2 ' + JSON.stringify(m)));
out.push('ids ' + id1 + ' ' + id2);
const queue = JSON.parse(P.getAndClearQueuedCommands());
out.push('queued ' + queue.length + ' ' + queue[0]);
out.push('empty ' + P.getAndClearQueuedCommands());
// While the container drains, a new call is queued without a signal; if the drain ends before
// reading it, clearing the flag signals again so the call is not stranded.
P.commandQueueFlushing = true;
P.exec('com.portico.echo', 'echo', [], {});
out.push('flushing ' + P.commandQueueFlushing);
P.commandQueueFlushing = false;
out.push('during drain ' + JSON.parse(P.getAndClearQueuedCommands()).length);
// Answers: kept callback, then a final error; later answers find nothing.
P.callbackSuccess(id1, { status: 1, message: { v: 3 }, keepCallback: true });
P.callbackSuccess(id1, { status: 0, message: null, keepCallback: true });
P.callbackError(id1, { status: 9, message: 'bad', keepCallback: false });
P.callbackSuccess(id1, { status: 1, message: 'late', keepCallback: false });
// A cast result as the native side writes it.
var temp = window.localFileSystem._castError({ status: 1, message: 5, keepCallback: false });
P.callbackSuccess(id2, temp);
out.push('seen ' + seen.join(' | '));
out.push('pending ' + Object.keys(P.callbacks).length);
P.fireDocumentEvent('resume');
window.handleOpenURL('peer://x');
out.push('events ' + events.join(','));
done();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  EXPECT_EQ(*output,
            "navigate portico://ready\n"
            "ids com.portico.echo1 com.portico.echo2\n"
            "queued 2 {\"className\":\"com.portico.echo\",\"methodName\":\"echo\","
            "\"arguments\":[\"com.portico.echo1\",\"a\"],\"options\":{\"k\":1}}\n"
            "empty []\n"
            "flushing true\n"
            "navigate portico://ready\n"
            "during drain 1\n"
            "seen ok1 {\"v\":3} | fail1 bad | ok2 {\"code\":5}\n"
            "pending 0\n"
            "events resume,openurl peer://x\n"
            "hrefs 2\n");
}

TEST(PorticoJsBehaviourTest, PostsTheQueueWhereTheMessageHandlerExists) {
  std::optional<std::filesystem::path> node = findNode();
  if (!node) GTEST_SKIP() << "Node is not installed";
  std::ifstream in(sourceDir() / "bundle/www/portico.js");
  std::stringstream bridge;
  bridge << in.rdbuf();

  std::string script = std::string(kPage) + R"JS(
window.webkit = { messageHandlers: { portico: { postMessage: (text) => {
  const calls = JSON.parse(text).map((c) => JSON.parse(c).arguments[1]);
  out.push('posted ' + calls.join(','));
} } } };
)JS" + bridge.str() + R"JS(
const P = window.Portico;
(async () => {
  // The calls of one turn travel in one message, after the turn.
  P.exec('s', 'a', [1], {});
  P.exec('s', 'a', [2], {});
  out.push('queued');
  await null;
  // While the container runs them, new calls wait; clearing the flag posts them.
  P.commandQueueFlushing = true;
  P.exec('s', 'a', [3], {});
  await null;
  out.push('flushing');
  P.commandQueueFlushing = false;
  await null;
  // A drain that reads the queue first leaves nothing to post.
  P.exec('s', 'a', [4], {});
  out.push('read ' + JSON.parse(P.getAndClearQueuedCommands()).length);
  await null;
  done();
})();
)JS";
  std::optional<std::string> output = runNode(*node, script);
  ASSERT_TRUE(output.has_value()) << "node failed";
  EXPECT_EQ(*output,
            "queued\n"
            "posted 1,2\n"
            "flushing\n"
            "posted 3\n"
            "read 1\n"
            "hrefs 0\n");
}

}  // namespace
}  // namespace portico::container
