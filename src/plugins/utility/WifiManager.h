#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/net/Interfaces.h"

namespace portico::platform {
class Clock;
class Timer;
}  // namespace portico::platform

namespace portico::plugins {

class WifiManagerNetTool;

// Where the checker reads the network from: the system by default, tables of a test otherwise.
struct WifiManagerSources {
  std::function<base::Result<std::vector<platform::net::InterfaceAddress>>()> addresses;
  std::function<base::Result<std::vector<platform::net::NeighbourEntry>>()> neighbours;
  std::function<std::optional<platform::net::HardwareAddress>(std::string_view name)>
      hardwareAddress;
  std::shared_ptr<platform::Clock> clock;
  // The system's interfaces, neighbour table and clock.
  static WifiManagerSources system();
};

// Lists the devices of the local Wi-Fi network (service class "WifiManager"):
// - wifi: success "success" on Wi-Fi, else error "2";
// - networkStatus: success "WIFI" / "2G/3G/4G" / "NONE", error "" when unknown;
// - check: sweeps the own /24 network with ICMP probes at 0, 1 and 2 s so that the neighbour
//   table fills, reads it at 4 s, answers {totalSize, backStatus: 0} (kept), then one reply per
//   device as its maker look-up ends ({items, size, backStatus: 1}, kept until the last); errors
//   "2" (not on Wi-Fi, no interface list, an own address that is not IPv4) and "1" (no own
//   address). A check answers its own callback id; a new check cancels a running one, and so
//   does the end of the document that started it (a frame's check ends with the frame; the end
//   of a document whose check was replaced leaves the newer one alone);
// - rename {mac, name}: names a known device ({backStatus: 0}), -1 for an unknown MAC or options
//   that are not texts.
// Devices seen are remembered in Library/Caches/lumoIOSCheckWifi.plist. Settings (its
// Portico.plist entry): "ReachabilityHost" (the host whose reachability tells the network state;
// the internet connection when absent), "Interface" (the Wi-Fi interface; the first running
// wireless one with an IPv4 address when absent), "MakerLookupHost" and "MakerLookupPort" (the
// device-maker look-up server; without a host every look-up answers "未知设备" at once). Main
// thread only.
class WifiManager : public container::PTPlugin {
 public:
  // A device record: ip, mac, macAddr, macKey, findTime, firstFind, reName, lastFindTime, company.
  using Record = base::DictionaryRef;

  static constexpr const char* kKnownDevicesFile = "lumoIOSCheckWifi.plist";
  static constexpr const char* kUnknownCompany = "未知设备";

  explicit WifiManager(const container::PluginContext& context);
  ~WifiManager() override;

  void wifi(base::Array& arguments, base::Dictionary& options);
  void networkStatus(base::Array& arguments, base::Dictionary& options);
  void check(base::Array& arguments, base::Dictionary& options);
  void rename(base::Array& arguments, base::Dictionary& options);

  void setSources(WifiManagerSources sources) { sources_ = std::move(sources); }
  // How long a maker look-up may take from now on (2 s by default). For test programs, whose
  // loopback look-up server shares the machine with many others and may answer late.
  void setMakerLookupTimeout(double seconds) { makerLookupTimeout_ = seconds; }

  // The state text of the network: "WIFI", "2G/3G/4G", "NONE" or "".
  std::string currentNetworkStatus();
  // The own IPv4 address in dotted form: on the interface of the "Interface" setting, else on the
  // first running, non-loopback wireless interface; empty when there is none. Fails when the
  // interface list cannot be read.
  base::Result<std::optional<std::string>> ownAddress() const;

  // The ARP step's records, keyed by MAC: the neighbours (and the handset itself, at `own` with
  // `ownMac`) of the own /24 network whose first five MAC bytes are not all equal, merged with
  // `known` (the known-device file), at time text `now`.
  static base::DictionaryRef recordsFor(const std::vector<platform::net::NeighbourEntry>& table,
                                        const std::string& own,
                                        std::optional<platform::net::HardwareAddress> ownMac,
                                        const base::DictionaryRef& known, const std::string& now,
                                        const std::string& deviceName);
  // "3C:15:C2:0A:0B:0C" and "3C-15-C2".
  static std::string macText(const platform::net::HardwareAddress& mac);
  static std::string macKey(const platform::net::HardwareAddress& mac);

  // The known-device file's dictionary, or nothing when it is missing or damaged.
  base::DictionaryRef getLocalMacs() const;
  // Writes `rootArray` to the known-device file (atomically).
  void saveLocalMacs(const base::DictionaryRef& rootArray) const;

 private:
  struct Check;
  friend class WifiManagerNetTool;

  void callSuccessResult(const std::string& callbackId, const std::string& message, bool keep);
  void callErrorResult(const std::string& callbackId, const std::string& message);
  void sweep(const std::shared_ptr<Check>& check, int pass);
  void arpStep(const std::shared_ptr<Check>& check);
  // A look-up ended for `record` of `check` with `company`.
  void lookupEnded(const std::shared_ptr<Check>& check, const Record& record,
                   const std::string& company);
  std::string settingText(std::string_view key) const;
  std::string nowText() const;

  WifiManagerSources sources_;
  std::shared_ptr<Check> check_;  // the running check, if any
  // The known-device file's content, shared by the running check's look-ups and rename, so that
  // whichever writes the file last writes what the other changed too.
  base::DictionaryRef rootArray_;
  double makerLookupTimeout_;
};

}  // namespace portico::plugins
