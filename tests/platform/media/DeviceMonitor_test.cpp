#include "platform/media/gstreamer/DeviceMonitor.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/gstreamer/GstRuntime.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform::gst {
namespace {

// A daemon's socket that accepts nobody, named through $PIPEWIRE_REMOTE while it lives.
class SilentDaemon {
 public:
  explicit SilentDaemon(const std::string& path) : remote_("PIPEWIRE_REMOTE", path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    address_ = address;
  }
  ~SilentDaemon() {
    close();
    for (int fd : waiting_) ::close(fd);
  }
  // Connects without waiting until the daemon's queue of connections is full.
  void fillQueue() {
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
        ::close(fd);
        return;
      }
      waiting_.push_back(fd);
    }
    ADD_FAILURE() << "the queue never filled";
  }
  // Closing the socket fails every connect still waiting on it.
  void close() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  sockaddr_un address_{};
  std::vector<int> waiting_;
  testing::ScopedEnv remote_;
};

// The connection given to `element`, or -1.
int connectionOf(GstElement* element) {
  int fd = -1;
  g_object_get(element, "fd", &fd, nullptr);
  return fd;
}

// A PipeWire element is given a connection of its own when the daemon takes one, and is left as
// it is, at once, when the daemon takes no more (its queue full: it is stopped or hung): the
// caller, often the main thread, never waits on the daemon.
TEST(DeviceMonitorTest, AnElementsOwnConnectionNeverWaitsForTheDaemon) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  if (!ensureGStreamer()) GTEST_SKIP() << gstreamerFailure();
  GstElementFactory* factory = gst_element_factory_find("pipewiresink");
  if (factory == nullptr) GTEST_SKIP() << "no PipeWire element (gstreamer1.0-pipewire)";
  gst_object_unref(factory);
  testing::TempDir dir;
  SilentDaemon daemon((dir.path() / "pipewire-0").string());

  auto* first = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("pipewiresink", nullptr)));
  giveOwnPipeWireConnections(first);
  const int given = connectionOf(first);
  EXPECT_GE(given, 0);
  if (given >= 0) {
    EXPECT_EQ(::fcntl(given, F_GETFL) & O_NONBLOCK, 0);
  }

  daemon.fillQueue();
  auto* second =
      GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("pipewiresink", nullptr)));
  std::future<void> call =
      std::async(std::launch::async, [second] { giveOwnPipeWireConnections(second); });
  const bool answered = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the connect waited for the daemon";
  if (!answered) daemon.close();  // lets the waiting connect fail, so the call ends
  call.get();
  EXPECT_EQ(connectionOf(second), -1);
  gst_object_unref(second);
  gst_object_unref(first);
}

}  // namespace
}  // namespace portico::platform::gst
