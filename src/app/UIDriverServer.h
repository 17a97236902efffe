#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::platform {
class Application;
class DeviceProfile;
class NotificationCenter;
class FdWatch;
class RunLoop;
class SystemSound;
}  // namespace portico::platform

namespace portico::app {

// The UI driver for black-box runs (`portico --ui-driver PATH`): a Unix stream socket at PATH
// (mode 0600) through which another process of the same user reads the screens and presses
// buttons, as a user would. Peers running as another user are refused (their connection is
// closed unanswered). Each request is one JSON object on one line; each answer is one JSON object
// on one line, in order:
//   {"cmd":"screens"}  -> {"screens":[...]}, bottom first, top last. A controller is
//       {"kind":"controller","class":...,"title":...,"buttons":[...]} plus "url" when it shows a
//       page; an alert is {"kind":"alert","title":...,"message":...,"buttons":[...]}.
//   {"cmd":"tap","button":"No"} or {"cmd":"tap","index":1} presses a button of the top screen
//       -> {"ok":true} or {"ok":false,"error":"..."}.
//   {"cmd":"sounds"}   -> {"sounds":[4095]}, the system sounds played since start.
//   {"cmd":"rotate","orientation":3} turns the device (see setDevice) -> {"ok":true}.
// docs/ui-driver.md lists every request.
// Anything else answers {"ok":false,"error":"..."}. Requests are handled on the main loop.
// Main thread only.
class UIDriverServer {
 public:
  // Longest request line taken; a client sending a longer one is disconnected.
  static constexpr size_t kMaxRequest = 64 * 1024;

  // Listens at `path` (a stale socket there is replaced). `application` and `sounds` are what the
  // requests read and drive. The loop must outlive the server. Fails when the socket cannot be
  // made.
  static base::Result<std::unique_ptr<UIDriverServer>> create(
      platform::RunLoop& loop, const std::filesystem::path& path,
      std::shared_ptr<platform::Application> application,
      std::shared_ptr<platform::SystemSound> sounds);
  // Stops listening, closes the connections and removes the socket file.
  ~UIDriverServer();
  UIDriverServer(const UIDriverServer&) = delete;
  UIDriverServer& operator=(const UIDriverServer&) = delete;

  // The device the "rotate" request turns and the center it tells
  // (kDeviceOrientationDidChangeNotification); without them the request fails.
  void setDevice(std::shared_ptr<platform::DeviceProfile> device,
                 std::shared_ptr<platform::NotificationCenter> notifications) {
    device_ = std::move(device);
    notifications_ = std::move(notifications);
  }

  // The answer line (without its line break) to one request line.
  std::string answer(std::string_view request);

 private:
  struct Client;
  UIDriverServer(platform::RunLoop& loop, int fd, std::filesystem::path path,
                 std::shared_ptr<platform::Application> application,
                 std::shared_ptr<platform::SystemSound> sounds);
  void acceptAll();
  void onClientEvent(int fd, unsigned events);
  void flush(Client& client);
  void closeClient(int fd);

  platform::RunLoop& loop_;
  int fd_;
  std::filesystem::path path_;
  std::shared_ptr<platform::Application> application_;
  std::shared_ptr<platform::SystemSound> sounds_;
  std::shared_ptr<platform::DeviceProfile> device_;
  std::shared_ptr<platform::NotificationCenter> notifications_;
  std::unique_ptr<platform::FdWatch> watch_;
  std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace portico::app
