/*
 * Reports the network state to the page and lists the devices of the own network, remembering them
 * in a file. A check pings the network in timed passes, then arpStep reads the neighbour table,
 * recordsFor merges it with the remembered devices, and one look-up per record ends in
 * lookupEnded, which replies and saves. check_ owns the timers and look-ups of the running check,
 * so resetting it stops them. rootArray_ holds the remembered devices and is shared by the
 * look-ups and rename.
 */
#include "plugins/utility/WifiManager.h"

#include <cstdio>

#include "base/Log.h"
#include "container/PluginResult.h"
#include "container/Reachability.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "plugins/utility/UtilityValues.h"
#include "plugins/utility/WifiManagerNetTool.h"
#include "plugins/utility/ZarnPing.h"

namespace portico::plugins {

using container::CommandStatus;
using container::PluginResult;
using platform::net::HardwareAddress;
using platform::net::InterfaceKind;
using platform::net::NeighbourEntry;

namespace {

constexpr double kPassInterval = 1.0;  // between the sweep passes
// The third pass starts at 2 s, which leaves about two more seconds for replies to reach the
// neighbour table.
constexpr double kArpStepAfter = 4.0;  // from the first pass
constexpr uint16_t kDefaultMakerLookupPort = 99;

// Empty parts are kept, so the number of parts is the number of separators plus one: "a..b" gives
// three and an empty text gives one. The tests for four address parts rely on this.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Writes *ok on both paths. A failure gives an empty text, so callers must look at ok and not at
// the text.
std::string pretty(const base::Value& value, bool* ok) {
  auto text = platform::JSONSerialization::stringWithJSONObject(value, {.prettyPrinted = true});
  *ok = text.ok();
  return text.ok() ? *text : std::string();
}

}  // namespace

WifiManagerSources WifiManagerSources::system() {
  return {platform::net::Interfaces::addresses, platform::net::Interfaces::neighbours,
          platform::net::Interfaces::hardwareAddress, platform::Clock::system()};
}

// One check: its callback id, its devices and everything still due for it. Dropping it cancels
// the passes, the ARP step and the look-ups.
struct WifiManager::Check {
  std::string callbackId;
  container::DocumentTie tie;  // ends the check with the document that started it
  std::string own;
  // Filled by lookupEnded, one device at a time. The last reply is recognised by its count
  // reaching that of macsT, and both hold references to the same record objects.
  base::DictionaryRef macs = base::Dictionary::make();   // looked up
  base::DictionaryRef macsT = base::Dictionary::make();  // found
  std::vector<std::unique_ptr<platform::Timer>> timers;
  std::vector<std::unique_ptr<WifiManagerNetTool>> lookups;
};

WifiManager::WifiManager(const container::PluginContext& context)
    : PTPlugin(context),
      sources_(WifiManagerSources::system()),
      makerLookupTimeout_(WifiManagerNetTool::kTimeOutSeconds) {
  registerAction("wifi", &WifiManager::wifi);
  registerAction("networkStatus", &WifiManager::networkStatus);
  registerAction("check", &WifiManager::check);
  registerAction("rename", &WifiManager::rename);
}

WifiManager::~WifiManager() = default;

// A missing settings dictionary, a missing key and a value that is not a text all read as empty,
// which callers take as "not set".
std::string WifiManager::settingText(std::string_view key) const {
  const base::DictionaryRef& settings = context().settings;
  if (!settings) return {};
  const base::Value* value = settings->find(key);
  return value && value->isString() ? std::string(*value->asString()) : std::string();
}

// A four-digit year gives 19 characters, well inside the buffer.
std::string WifiManager::nowText() const {
  platform::LocalTime t = sources_.clock->localTime(sources_.clock->unixSeconds());
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Pass keep as true while more replies are to follow on the same callback id, and false for the
// last one.
void WifiManager::callSuccessResult(const std::string& callbackId, const std::string& message,
                                    bool keep) {
  PluginResult result = PluginResult::resultWithStatus(CommandStatus::OK, base::Value(message));
  result.setKeepCallback(keep);
  success(result, callbackId);
}

void WifiManager::callErrorResult(const std::string& callbackId, const std::string& message) {
  error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value(message)), callbackId);
}

std::string WifiManager::currentNetworkStatus() {
  const platform::Platform& platform = context().platform;
  std::string host = settingText("ReachabilityHost");
  std::unique_ptr<container::Reachability> reachability =
      host.empty() ? container::Reachability::reachabilityForInternetConnection(platform)
                   : container::Reachability::reachabilityWithHostName(platform, host);
  // No reachability object gives the empty text, which networkStatus answers as an error, while
  // "NONE" is a known state and a success. For wifi and check both simply mean "not on Wi-Fi".
  if (!reachability) return "";
  switch (reachability->currentReachabilityStatus()) {
    case container::NetworkStatus::ReachableViaWiFi:
      return "WIFI";
    case container::NetworkStatus::ReachableViaWWAN:
      return "2G/3G/4G";
    case container::NetworkStatus::NotReachable:
      return "NONE";
  }
  return "";
}

// Has three outcomes that check answers differently: an error when the list cannot be read ("2"),
// an empty optional when no interface fits ("1"), and an address.
base::Result<std::optional<std::string>> WifiManager::ownAddress() const {
  auto addresses = sources_.addresses();
  if (!addresses.ok()) return addresses.error();
  std::string named = settingText("Interface");
  for (const platform::net::InterfaceAddress& a : *addresses) {
    if (!a.address.isIPv4() || a.loopback) continue;
    // A named interface is matched by name alone and need be neither running nor wireless; those
    // two conditions apply only when the setting is empty.
    if (named.empty() ? (a.running && a.kind == InterfaceKind::kWireless) : a.name == named) {
      return std::optional<std::string>(a.address.addressText());
    }
  }
  return std::optional<std::string>();
}

void WifiManager::wifi(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  if (currentNetworkStatus() == "WIFI") {
    callSuccessResult(callbackId, "success", false);
  } else {
    callErrorResult(callbackId, "2");
  }
}

void WifiManager::networkStatus(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  std::string status = currentNetworkStatus();
  if (status.empty()) {
    callErrorResult(callbackId, "");
  } else {
    callSuccessResult(callbackId, status, false);
  }
}

void WifiManager::check(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = callbackIdOf(arguments);
  // Done before the network tests, so even a call that then fails has ended the earlier check.
  check_.reset();  // a running check ends here
  if (currentNetworkStatus() != "WIFI") {
    callErrorResult(callbackId, "2");
    return;
  }
  auto own = ownAddress();
  if (!own.ok()) {
    callErrorResult(callbackId, "2");
    return;
  }
  if (!*own) {
    callErrorResult(callbackId, "1");
    return;
  }
  // sweep indexes the first three parts without testing them, so anything but four parts has to
  // stop here.
  if (split(**own, '.').size() != 4) {
    callErrorResult(callbackId, "2");
    return;
  }
  auto check = std::make_shared<Check>();
  check->callbackId = callbackId;
  check->own = **own;
  check_ = check;
  platform::RunLoop& loop = context().mainRunLoop();
  // The timers belong to the check, so their callbacks hold it weakly: a strong pointer would form
  // a cycle and keep a dropped check alive.
  std::weak_ptr<Check> weak = check;
  sweep(check, 1);
  // The first pass has just run directly; pass 2 is due after 1 * (2 - 1) = 1 s and pass 3 after 2
  // s.
  for (int pass = 2; pass <= 3; ++pass) {
    check->timers.push_back(
        loop.postDelayed(platform::seconds(kPassInterval * (pass - 1)), [this, weak, pass] {
          if (auto c = weak.lock()) sweep(c, pass);
        }));
  }
  check->timers.push_back(loop.postDelayed(platform::seconds(kArpStepAfter), [this, weak] {
    // The locked pointer keeps the check alive for the whole step, even if check_ is reset
    // meanwhile.
    if (auto c = weak.lock()) arpStep(c);
  }));
  // Nobody hears a check whose document has ended: it stops, unless a newer check has replaced
  // it already (and is another document's).
  check->tie = tieToCaller([this, weak] {
    // For a check already destroyed lock() gives null, so a newer check never compares equal;
    // testing check_ first keeps null from matching null.
    if (check_ && check_ == weak.lock()) check_.reset();
  });
}

// The pings serve to make the system resolve each neighbour's hardware address; their replies are
// only logged. pass must be 1 to 3, as it indexes the names.
void WifiManager::sweep(const std::shared_ptr<Check>& check, int pass) {
  static const char* const kPassNames[] = {"第一次ping", "第二次ping", "第三次ping"};
  base::log(kPassNames[pass - 1]);
  std::vector<std::string> parts = split(check->own, '.');
  std::string prefix = parts[0] + "." + parts[1] + "." + parts[2] + ".";
  // 0 and 255 are left out as the network and broadcast addresses of a /24. The own address is
  // pinged like the others.
  for (int n = 1; n <= 254; ++n) {
    std::string address = prefix + std::to_string(n);
    ZarnPingHelper::ping(context().mainRunLoop(), address, [address](bool replied) {
      if (replied) base::log("success:" + address);
    });
  }
}

// Six pairs of digits and five colons make 17 characters, plus the terminator.
std::string WifiManager::macText(const HardwareAddress& m) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return text;
}

// Keeps the first three bytes, the part of a hardware address that is assigned to its maker.
std::string WifiManager::macKey(const HardwareAddress& m) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X", m[0], m[1], m[2]);
  return text;
}

base::DictionaryRef WifiManager::recordsFor(const std::vector<NeighbourEntry>& table,
                                            const std::string& own,
                                            std::optional<HardwareAddress> ownMac,
                                            const base::DictionaryRef& known,
                                            const std::string& now, const std::string& deviceName) {
  // A copy, so that the own entry can be appended without changing the caller's table.
  std::vector<NeighbourEntry> entries = table;
  // The handset's own entry, which the system's table leaves out.
  if (auto ownAddress = platform::net::SocketAddress::parse(own); ownAddress && ownMac) {
    NeighbourEntry self;
    self.address = *ownAddress;
    self.hardwareAddress = *ownMac;
    self.complete = true;
    entries.push_back(self);
  }
  std::vector<std::string> ownParts = split(own, '.');
  base::DictionaryRef macsT = base::Dictionary::make();
  for (const NeighbourEntry& entry : entries) {
    const HardwareAddress& m = entry.hardwareAddress;
    // Drops all-zero and broadcast entries. The sixth byte is not compared, so 00:00:00:00:00:05
    // is dropped too.
    if (m[0] == m[1] && m[1] == m[2] && m[2] == m[3] && m[3] == m[4]) continue;
    if (!entry.address.isIPv4()) continue;
    std::string ip = entry.address.addressText();
    std::vector<std::string> parts = split(ip, '.');
    // The sizes are tested first because the comparison reads three parts from each side.
    if (parts.size() != 4 || ownParts.size() != 4 ||
        !std::equal(parts.begin(), parts.begin() + 3, ownParts.begin())) {
      continue;
    }
    std::string mac = macText(m);
    base::DictionaryRef record = base::Dictionary::make({{"ip", base::Value(ip)},
                                                         {"mac", base::Value(mac)},
                                                         {"macAddr", base::Value("")},
                                                         {"macKey", base::Value(macKey(m))},
                                                         {"findTime", base::Value(now)},
                                                         {"firstFind", base::Value("1")}});
    const base::Value* stored = known ? known->find(mac) : nullptr;
    if (stored && stored->isDictionary()) {
      base::DictionaryRef previous = stored->asDictionary();
      if (const base::Value* name = previous->find("reName"); name && name->isString()) {
        record->set("reName", *name);
      }
      // The last sighting of the stored record becomes this record's findTime, so for a known
      // device findTime tells when it was seen before, and lastFindTime is now.
      if (const base::Value* last = previous->find("lastFindTime"); last && last->isString()) {
        record->set("findTime", *last);
      }
      record->set("firstFind", base::Value("2"));
    } else if (ip == own) {
      record->set("reName", base::Value(deviceName + "(本机)"));
    }
    record->set("lastFindTime", base::Value(now));
    // Keyed by MAC, so two addresses of one device leave a single record, the later entry's. The
    // own entry was appended last and therefore wins over a duplicate.
    macsT->set(mac, base::Value(record));
  }
  return macsT;
}

void WifiManager::arpStep(const std::shared_ptr<Check>& check) {
  std::vector<NeighbourEntry> table;
  // A failed read leaves the table empty and the check goes on, possibly with the handset alone.
  if (auto read = sources_.neighbours(); read.ok()) table = std::move(*read);
  rootArray_ = getLocalMacs();
  // A missing or damaged file starts an empty dictionary, so that the look-ups have something to
  // add to and save.
  if (!rootArray_) rootArray_ = base::Dictionary::make();
  std::string now = nowText();
  std::optional<HardwareAddress> ownMac;
  std::string interfaceName;
  if (auto addresses = sources_.addresses(); addresses.ok()) {
    for (const auto& a : *addresses) {
      if (a.address.isIPv4() && a.address.addressText() == check->own) interfaceName = a.name;
    }
  }
  // Without a matching interface ownMac stays unset, and recordsFor then adds no entry for the
  // handset.
  if (!interfaceName.empty()) ownMac = sources_.hardwareAddress(interfaceName);
  const auto& profile = context().platform.deviceProfile;
  check->macsT = recordsFor(table, check->own, ownMac, rootArray_, now,
                            profile ? profile->name() : std::string());
  bool ok = false;
  std::string reply = pretty(
      base::makeDictionary({{"totalSize", base::Value(static_cast<int64_t>(check->macsT->count()))},
                            {"backStatus", base::Value(int64_t{0})}}),
      &ok);
  if (!ok) {
    callErrorResult(check->callbackId, "1");
    return;
  }
  callSuccessResult(check->callbackId, reply, true);
  std::string host = settingText("MakerLookupHost");
  uint16_t port = kDefaultMakerLookupPort;
  if (const base::Value* p =
          context().settings ? context().settings->find("MakerLookupPort") : nullptr) {
    // Accepts 1 to 65535; a value outside, such as 70000, leaves the default in place instead of
    // being cut to 16 bits.
    if (auto n = p->asInt64(); n && *n > 0 && *n < 65536) port = static_cast<uint16_t>(*n);
  }
  std::weak_ptr<Check> weak = check;
  std::vector<Record> records;
  // Collects references, not copies: a look-up's changes to its record show in macsT, and a rename
  // made there reaches the look-up.
  check->macsT->forEach([&](const std::string&, const base::Value& v) {
    records.push_back(v.asDictionary());
    return true;
  });
  int64_t seconds = sources_.clock->unixSeconds();
  for (const Record& record : records) {
    // Stored in the check before it is started, so the check already owns a look-up that ends at
    // once.
    check->lookups.push_back(std::make_unique<WifiManagerNetTool>(
        record,
        [this, weak, record](const std::string& company) {
          if (auto c = weak.lock()) lookupEnded(c, record, company);
        },
        makerLookupTimeout_));
    check->lookups.back()->postMacInfo(*context().platform.urlLoader, host, port, seconds);
  }
}

void WifiManager::lookupEnded(const std::shared_ptr<Check>& check, const Record& record,
                              const std::string& company) {
  record->set("company", base::Value(company));
  // A name from the known devices, a rename or the handset itself is kept; otherwise the company
  // serves as the name.
  if (!record->contains("reName")) record->set("reName", base::Value(company));
  const base::Value mac = record->get("mac");
  // recordsFor puts a "mac" text in every record, which is why it is read here without a test.
  check->macs->set(*mac.asString(), base::Value(record));
  if (!rootArray_) rootArray_ = base::Dictionary::make();  // a rename found no file
  rootArray_->set(*mac.asString(), base::Value(record));
  base::ArrayRef items = base::Array::make();
  // Each reply repeats the devices finished so far: three devices give replies of size 1, 2 and 3,
  // and the third releases the callback because 3 equals the count of macsT.
  check->macs->forEach([&](const std::string&, const base::Value& v) {
    items->append(v);
    return true;
  });
  bool ok = false;
  std::string reply = pretty(
      base::makeDictionary({{"items", base::Value(items)},
                            {"size", base::Value(static_cast<int64_t>(check->macs->count()))},
                            {"backStatus", base::Value(int64_t{1})}}),
      &ok);
  if (!ok) {
    base::log("Got an error: the reply cannot be written as JSON");
    callErrorResult(check->callbackId, "error");
    return;
  }
  callSuccessResult(check->callbackId, reply, check->macs->count() != check->macsT->count());
  // Saved after each look-up, so a check cancelled halfway still leaves its finished devices in
  // the file.
  saveLocalMacs(rootArray_);
}

void WifiManager::rename(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  std::optional<std::string_view> mac = stringOption(options, "mac");
  std::optional<std::string_view> name = stringOption(options, "name");
  // The file is read again and replaces the running check's copy: a look-up that ends later
  // writes this dictionary, with the new name, back.
  rootArray_ = getLocalMacs();
  int64_t status = -1;
  // Stays null when an option is missing, the file cannot be read or the MAC is unknown; the
  // status is then still -1, which goes out as a success reply all the same.
  const base::Value* stored = mac && name && rootArray_ ? rootArray_->find(*mac) : nullptr;
  if (stored && stored->isDictionary()) {
    base::DictionaryRef record = stored->asDictionary()->copy(base::Mutability::Mutable);
    record->set("reName", base::Value(*name));
    rootArray_->set(*mac, base::Value(record));
    // The running check's own record of the device is named too, or its look-up would store
    // the old name again.
    if (check_) {
      // This is the very record the pending look-up holds, so lookupEnded finds reName set and
      // does not put the company over it.
      if (const base::Value* found = check_->macsT->find(*mac); found && found->isDictionary()) {
        found->asDictionary()->set("reName", base::Value(*name));
      }
    }
    saveLocalMacs(rootArray_);
    status = 0;
  }
  bool ok = false;
  std::string reply = pretty(base::makeDictionary({{"backStatus", base::Value(status)}}), &ok);
  callSuccessResult(callbackId, reply, false);
}

// Read as mutable because arpStep and rename keep the result as rootArray_ and write into it.
base::DictionaryRef WifiManager::getLocalMacs() const {
  auto path = context().sandbox().cachesDirectory() / kKnownDevicesFile;
  auto read = platform::PropertyList::readFile(path, base::Mutability::Mutable);
  if (!read.ok() || !read->isDictionary()) return nullptr;
  return read->asDictionary();
}

void WifiManager::saveLocalMacs(const base::DictionaryRef& rootArray) const {
  auto path = context().sandbox().cachesDirectory() / kKnownDevicesFile;
  auto written = platform::PropertyList::writeFile(path, base::Value(rootArray),
                                                   platform::PropertyListFormat::XML);
  // A failure is only logged; rootArray_ still holds the changes, and the next save writes the
  // whole dictionary again.
  if (!written.ok())
    base::log("known devices not written: " + written.error().localizedDescription());
}

}  // namespace portico::plugins
