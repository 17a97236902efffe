// WebKit's processes and the application's descriptors: a web or network process WebKit starts
// while the application's connections are open holds none of them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/push/RPTcpSocket.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackPushServer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::testing {
namespace {

// The WebKit processes whose parent is this process: pid and name.
std::vector<std::pair<int, std::string>> webKitChildren() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold anything; the fields follow the last ')'.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const int parent = std::atoi(line.c_str() + close + 4);
    if (parent == ::getpid() && name.rfind("WebKit", 0) == 0) found.emplace_back(pid, name);
  }
  return found;
}

using WebKitChildProcessTest = E2EFixture;

// With an SDK's connection through the URL loader (its socket and curl's wake-up pair) and the
// push session's TCP connection open, a web view with data of its own starts a network process
// and a web process; neither holds any socket the application opened.
TEST_F(WebKitChildProcessTest, WebKitsProcessesHoldNoneOfTheApplicationsSockets) {
  LoopbackHttpServer http;
  http.route("/held", ScriptedResponse::stall());
  LoopbackPushServer push(&loop());
  const std::set<uint64_t> before = socketInodes(::getpid());

  auto loader = platform::net::CurlURLLoader::create();
  auto held =
      loader->start(platform::net::URLRequest(*platform::net::URL::parse(http.url("/held"))),
                    platform::net::URLConnectionDelegate{});
  bool connected = false;
  sdk::push::RPTcpSocket::Delegate delegate;
  delegate.connectionDidSetup = [&](sdk::push::RPTcpSocket&) { connected = true; };
  sdk::push::RPTcpSocket session(loop(), "127.0.0.1", push.tcpPort(), delegate,
                                 std::chrono::seconds(30));
  ASSERT_TRUE(session.setup());
  // The held request is seen by the server's thread, which does not wake this loop.
  ASSERT_TRUE(pollUntil(
      loop(), [&] { return connected && http.requestCount() == 1; }, kLimit));
  std::set<uint64_t> ours;
  for (uint64_t inode : socketInodes(::getpid())) {
    if (!before.contains(inode)) ours.insert(inode);
  }
  ASSERT_GE(ours.size(), 2u);

  std::set<int> earlier;
  for (const auto& [pid, name] : webKitChildren()) earlier.insert(pid);
  TempDir data;
  platform::WebKitGtkWebView::StorageFolders folders;
  folders.data = data.path() / "data";
  folders.cache = data.path() / "cache";
  auto view = platform::WebKitGtkWebView::create(folders);
  bool finished = false;
  platform::WebViewDelegate events;
  events.webViewDidFinishLoad = [&] { finished = true; };
  view->setDelegate(std::move(events));
  writeFile(data.path() / "page.html", "<html><body>page</body></html>");
  view->loadRequest(platform::net::URLRequest(
      platform::net::URL::fileURLWithPath((data.path() / "page.html").string())));
  ASSERT_TRUE(spinUntil([&] { return finished; }, "the page"));

  std::vector<std::string> started;
  for (const auto& [pid, name] : webKitChildren()) {
    if (earlier.contains(pid)) continue;
    started.push_back(name);
    for (uint64_t inode : socketInodes(pid)) {
      EXPECT_FALSE(ours.contains(inode))
          << name << " (" << pid << ") holds socket:[" << inode << "] of the application";
    }
  }
  EXPECT_FALSE(started.empty()) << "WebKit started no process for the new web view";
}

}  // namespace
}  // namespace portico::testing
