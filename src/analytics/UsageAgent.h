#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/UsageNetwork.h"
#include "analytics/UsageRecords.h"
#include "base/Log.h"
#include "base/Value.h"
#include "platform/device/DeviceProfile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/Clock.h"
#include "sdk/common/SharedUDID.h"

namespace portico::platform {
struct Platform;
class AlertView;
class AppRouter;
class Application;
class Bundle;
class DeviceProfile;
class Keychain;
class OperationQueue;
class PasteboardServer;
class RunLoop;
class Sandbox;
class Telephony;
class UserDefaults;
namespace net {
class URLLoader;
class WiFiNetwork;
}  // namespace net
}  // namespace portico::platform

namespace portico::analytics {

// The platform services the agent uses. All are required.
struct UsageServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;  // alerts and the update's URL are opened there
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::Sandbox> sandbox;  // the crash file lives in Library/Caches
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::UserDefaults> userDefaults;
  std::shared_ptr<platform::Keychain> keychain;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // The modem whose SIM gives the device record's codes; may be null (the profile's carrier only).
  std::shared_ptr<platform::Telephony> telephony;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::net::WiFiNetwork> wifi;  // the phone's "en0"
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::AppRouter> appRouter;      // opens the update's address
  std::shared_ptr<platform::Application> application;  // shows the update alert

  // The services of an installed platform set, with the host's Wi-Fi and the system clock.
  static UsageServices from(const platform::Platform& platform);
};

// The keychain item of the device id.
inline constexpr const char* kUsageAgentKeychainService = "UsageAgent";
inline constexpr const char* kUsageAgentKeychainAccount = "UsageAgentUDID";
// The prefix of the user-defaults keys under which the start dates of open pages are kept.
inline constexpr const char* kUsagePageStartKeyPrefix = "UsageAgentPageStart:";
// The crash file, in Library/Caches.
inline constexpr const char* kUsageCrashFileName = "UsageAgentCrash.log";

// How much each of the five archives keeps while the server is away: at most `records` records
// and about `bytes` bytes (usageRecordSize), well below what the archive reader takes (16 MiB),
// so that writing one stays quick. The oldest records go first.
struct UsageArchiveCap {
  size_t records;
  size_t bytes;
};
// The cap of the archive under `key` ("eventArray", "tagArray", "activityLog", "errorLog",
// "clientDataArray").
UsageArchiveCap usageArchiveCap(std::string_view key);

// The analytics agent's variant of the SharedUDID agreement: the application's GUUID under
// "app_guuid" (a new UUID for the process when absent), a fresh value from the MD5 of a unique
// text and a random number, and the opt-out read from the application's own slot.
class Usage_SharedUDID {
 public:
  static sdk::common::SharedUDIDVariant variant();
  static std::string _getSharedUDID();
};

// The usage-analytics agent: sessions, page timing, events, tags, device data, crash logs, the five
// archives in user defaults and their batch upload, reported to the analytics server given at
// start. The application makes one and starts it at launch; tests make one per fixture.
//
// Threads: start, resign and activation run on the main thread, and so do the event, tag and
// user-id calls (they build the record there). Page tracing runs on the agent's page queue, one
// page at a time in the order the pages were traced. Real-time posts and device-data tasks (each
// followed by the batch upload) run on the agent's work queue. Every upload blocks the thread it
// runs on (at most the request time-out). The agent's fields and the archives are guarded by
// mutexes; uploads run outside them.
//
// Archives: each is read from the user defaults once, at its first use, and kept in memory,
// capped (usageArchiveCap). Adding a record changes only the memory, so it costs the same however
// many records wait; the agent's store queue then writes the archives that changed to the user
// defaults and synchronises them, one write for all the records added meanwhile. An archive that
// cannot be read is set aside beside the defaults file (never written over). Destroying the agent
// stops observing, lets the queued work finish, writes what is still unwritten and removes the
// crash handlers.
class UsageAgent {
 public:
  explicit UsageAgent(UsageServices services);
  ~UsageAgent();
  UsageAgent(const UsageAgent&) = delete;
  UsageAgent& operator=(const UsageAgent&) = delete;

  // ---- Start.

  // Starts the agent: key, policy (1 batch; any other value real time) and base URL; observes the
  // application's resign and return; makes the session id; records the crash a previous run left
  // and installs the crash handlers; starts the device-data task. Main thread, once.
  void startWithAppKey(std::string_view appKey, int32_t reportPolicy, std::string_view serverURL);
  // The same with policy 1.
  void startWithAppKey(std::string_view appKey, std::string_view serverURL) {
    startWithAppKey(appKey, 1, serverURL);
  }
  void setIsLogEnabled(bool enabled);

  // ---- Pages.

  // Times `page` from now on, ending the page timed so far (same page: nothing changes).
  void tracePage(std::string_view page);
  // Starts timing `page` without ending the open one.
  void startTracPage(std::string_view page);
  // Ends `page`: posted (policy 0) or archived.
  void endTracPage(std::string_view page);

  // ---- Lifecycle (the application's notifications).

  void resignActive();
  void becomeActive();

  // ---- Events, tags, users.

  void postEvent(std::string_view eventId);
  void postEvent(std::string_view eventId, int64_t acc);
  // `json` has its percent escapes replaced (kept as given when they do not decode).
  void postEventJSON(std::string_view eventId, std::string_view json);
  void postEvent(std::string_view eventId, std::string_view label);
  void postEvent(std::string_view eventId, std::string_view label, int64_t acc);
  void postTag(std::string_view tag);
  // True once the identifier is stored in the user defaults (no identifier removes the stored
  // one); false when they could not be written (logged by them).
  bool bindUserIdentifier(std::optional<std::string_view> userId);
  // The bound user id, "" when none.
  std::string getUserId() const;
  void postCID(std::string_view cid);
  void postUserIdentifier(std::string_view userId);

  // ---- Offered operations.

  // Asks the server for an update; a positive reply is kept and offered in an alert ("Cancel",
  // "Confirm"); Confirm opens its http(s) address. Blocks for the request.
  void checkUpdate();
  // Posts the update check on the work queue and hands the reply's flag to the main loop.
  void postDataInBackGround();
  ConfigPreference updateOnlineConfig();
  void setOnLineConfig(bool onLineConfig);
  // Posts a crash report at once; archived when no response arrives.
  void postErrorLog(std::string_view text);
  // Archives a crash report.
  void saveErrorLog(std::string_view text);
  // There is no system log to query here: always empty.
  std::vector<base::DictionaryRef> getSystemLog();
  // Posts the events one by one, removing from `events` each one the server took. The events
  // are kept in the "eventArray" archive until the server takes them: those not archived yet are
  // added first, and each one sent leaves it, nothing else (events archived meanwhile stay).
  // Runs under the batch upload's lock, one upload of archived records at a time. Blocks for the
  // posts.
  void postOldEventDataInBackGround(std::vector<std::shared_ptr<Event>>& events);

  // ---- Device identity.

  // The device id: the keychain item, else the SharedUDID value (then stored in the keychain).
  std::string getUsageUDID();
  // The SharedUDID value (the tags' device id).
  std::string sharedUDIDValue(base::Error* error = nullptr);
  sdk::common::SharedUDID& sharedUDID() { return sharedUDID_; }

  // ---- Helpers and state.

  std::string getCurrentTime() const;
  std::string getDateStr(platform::WallTime date) const;
  std::string getVersion() const;
  std::string machineName() const;
  static std::string md5(std::string_view text);
  bool isWiFiAvailable() const;
  bool isJailbroken() const;
  std::shared_ptr<ClientData> getDeviceInfo();

  std::string appKey() const;
  int32_t policy() const;
  std::optional<std::string> sessionId() const;
  std::optional<std::string> pageName() const;
  std::string updateOnlyWifi() const;
  std::string sessionmillis() const;
  std::optional<CheckUpdateReturn> updateRet() const;
  const Global& global() const { return global_; }

  // The archived records of each kind, as their upload dictionaries (keys of the batch body).
  std::vector<base::DictionaryRef> getArchiveEvent();
  std::vector<base::DictionaryRef> getArchiveTag();
  std::vector<base::DictionaryRef> getArchiveActivityLog();
  std::vector<base::DictionaryRef> getArchiveErrorLog();
  std::vector<base::DictionaryRef> getArchiveClientData();

  // Waits until the page, work and store queues have run everything, including what that work
  // queued: the archives are then in the user defaults and synchronised (unless the file could
  // not be written). For tests and orderly shut-down; not from the agent's own work.
  void waitUntilIdle();

 private:
  void processPage(const std::string& page);
  void recordStartTime(const std::string& page);
  void endPage(const std::string& page);
  // The start date, the end date and the duration (milliseconds) of a page that began at
  // `start`, and forgets the page's start. Measured on the monotonic and boot clocks when this
  // process began the page, so that setting the wall clock meanwhile changes nothing: the
  // duration is the time shown, the machine awake; the end date the start date and the time that
  // passed, asleep or not.
  struct PageTime {
    platform::WallTime start;
    platform::WallTime end;
    double milliseconds = 0;
  };
  PageTime takePageTime(const std::string& page, const base::Date& start);
  void commitUsingTime(const std::string& page);
  void saveActivityUsingTime(const std::string& page);
  void archiveEvent(std::shared_ptr<Event> event);
  void archiveTag(std::shared_ptr<Tag> tag);
  void archiveClientData();
  void processArchivedLogs();
  void recordPreviousCrash();
  // Notes the SIM's carrier for the next device record. Main thread.
  void noteCarrier();
  std::shared_ptr<ErrorLog> makeErrorLog(std::string_view text, std::string time);
  std::shared_ptr<Event> makeEvent(std::string_view eventId, std::string label, int64_t acc,
                                   std::string json);
  void showUpdateAlert(const CheckUpdateReturn& reply);

  // One archive as held in memory.
  struct Archive {
    std::string key;
    UsageArchiveCap cap{};
    bool loaded = false;
    // Its stored value cannot be read and could not be set aside: it is never written over, and
    // this run's records for it stay in memory.
    bool unwritable = false;
    bool dirty = false;  // changed since it was last handed to the user defaults
    bool dropLogged = false;
    std::deque<platform::CodableRef> records;
    std::deque<size_t> sizes;  // usageRecordSize of each record
    size_t bytes = 0;
    // How many records have left the front (uploaded or dropped) since it was loaded: a batch
    // taken from it knows which of its records are still there.
    uint64_t removed = 0;
  };

  // Archive access; each takes archiveMutex_.
  void appendToArchive(const std::string& key, platform::CodableRef record, const char* countLog);
  std::vector<platform::CodableRef> readArchive(const std::string& key);
  // The archive under `key`, read from the user defaults at its first use. Requires the lock.
  Archive& archiveLocked(const std::string& key);
  void loadArchiveLocked(Archive& archive);
  // Removes the `count` oldest records of `archive` (all when it holds fewer). Requires the lock.
  void removeOldestLocked(Archive& archive, size_t count);
  // Drops the oldest records until `archive` is within its cap (logged once). Requires the lock.
  void capArchiveLocked(Archive& archive);
  // Appends `record` to `archive` (within its cap) and has it written; false (logged) when the
  // record alone is larger than the archive keeps. Requires the lock.
  bool appendLocked(Archive& archive, platform::CodableRef record);
  // Removes `record` from `archive`, when it is there, and has that written. Requires the lock.
  void removeRecordLocked(Archive& archive, const platform::Codable* record);
  // Marks `archive` changed and queues a write unless one is queued. Requires the lock.
  void scheduleStoreLocked(Archive& archive);
  // Writes the archives changed since the last write to the user defaults and synchronises them.
  void storeArchives();

  // Writes a line only while the log switch is on.
  template <typename... Args>
  void log(const char* format, Args... args) const {
    if (isLogEnabled()) base::logf(format, args...);
  }
  bool isLogEnabled() const;
  platform::WallTime now() const;
  void submitWork(std::function<void()> work);

  UsageServices services_;
  Global global_;
  sdk::common::SharedUDID sharedUDID_;

  mutable std::mutex mutex_;  // guards the fields below
  std::string appKey_;
  int32_t policy_ = 1;
  bool isLogEnabled_ = false;
  bool isCrashReportEnabled_ = true;
  std::string updateOnlyWifi_ = "1";
  std::string sessionmillis_ = "30";
  bool isOnLineConfig_ = false;
  std::optional<CheckUpdateReturn> updateRet_;
  std::optional<platform::WallTime> startDate_;
  std::optional<std::string> sessionId_;
  std::optional<std::string> pageName_;
  // When the session was last left, on the boot clock: the time away, suspend included, decides
  // whether the return opens a new session.
  std::optional<platform::BootTime> sessionStopTime_;
  // The start of each page this process began timing: its date (as kept in the user defaults),
  // the monotonic time, from which the page's duration is measured (the time it was shown, the
  // machine awake), and the boot time, from which its end date is (the time that passed, asleep
  // or not).
  struct PageStart {
    double date = 0;  // seconds since 1970
    platform::MonotonicTime time;
    platform::BootTime boot;
  };
  std::map<std::string, PageStart> pageStarts_;
  bool started_ = false;
  // The SIM's carrier for the device record, read on the main thread by noteCarrier() (the modem
  // is main-thread only) and used by the work queue.
  std::optional<platform::CarrierInfo> carrier_;

  std::mutex archiveMutex_;  // guards the archives and storeQueued_
  std::map<std::string, Archive, std::less<>> archives_;
  bool storeQueued_ = false;  // a write of the archives is queued and has not begun
  std::mutex batchMutex_;     // one batch upload at a time, so no record is uploaded twice

  std::vector<platform::ObserverToken> observers_;
  // Declared last: destroyed first, finishing the work they hold while everything above exists.
  std::unique_ptr<platform::OperationQueue> workQueue_;
  std::unique_ptr<platform::OperationQueue> pageQueue_;
  std::unique_ptr<platform::OperationQueue> storeQueue_;  // the archives' writes, one at a time
};

}  // namespace portico::analytics
