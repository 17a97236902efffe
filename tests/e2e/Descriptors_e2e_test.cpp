// WebKit's processes and the application's descriptors: a web or network process WebKit starts
// while the application's connections are open holds none of them.

#include <gtest/gtest.h>

#include <filesystem>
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

// The WebKit processes below this process (their sandboxes' too): pid and name.
std::vector<std::pair<int, std::string>> webKitChildren() {
  std::vector<std::pair<int, std::string>> found = descendantProcesses(::getpid());
  std::erase_if(found, [](const auto& child) { return !child.second.starts_with("WebKit"); });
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
  auto view = showPageInNewWebView(data.path());
  ASSERT_TRUE(view);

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
