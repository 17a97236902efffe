#include "tests/e2e/PrivateWayland.h"

#include <signal.h>

#include <chrono>

#include "tests/e2e/E2EFixture.h"
#include "tests/support/ScopedEnv.h"

namespace portico::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PrivateWaylandCompositor::PrivateWaylandCompositor(const fs::path& dir, platform::RunLoop& loop,
                                                   std::optional<std::string> xDisplay)
    : runtime_(dir / "run") {
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  std::vector<std::string> argv = {"weston", "--socket=" + kSocket, "--idle-time=0"};
  if (xDisplay) {
    argv.insert(argv.end(), {"--backend=x11-backend.so", "--shell=kiosk-shell.so", "--use-pixman",
                             "--width=" + std::to_string(kXWindowWidth),
                             "--height=" + std::to_string(kXWindowHeight)});
  } else {
    argv.emplace_back("--backend=headless-backend.so");
  }
  {
    ScopedChildEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
    ScopedChildEnv display("DISPLAY", xDisplay);
    ScopedChildEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    pid_ = startProgram(argv, dir / "weston.txt");
  }
  if (pid_ > 0) {
    ok_ = pollUntil(
        loop, [&] { return fs::exists(runtime_ / kSocket); }, 60s);
  }
}

PrivateWaylandCompositor::Environment PrivateWaylandCompositor::environment() const {
  return {{"WAYLAND_DISPLAY", kSocket},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"GDK_BACKEND", "wayland"},
          {"DISPLAY", std::nullopt}};
}

void PrivateWaylandCompositor::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitFor(pid_);
  pid_ = -1;
}

}  // namespace portico::testing
