/*
 * Records an application's page visits, events, tags, device data and error logs, and either
 * uploads them at once or keeps them in capped archives in the user defaults, to be sent later as
 * one batch. The report policy picks the way. Page calls run on a serial queue, most uploads on
 * the work queue, archive writes on a serial store queue. mutex_ guards session, page and settings
 * state, archiveMutex_ the archives, and batchMutex_ lets one upload of archived records run at a
 * time; neither of the first two is held during an upload. startWithAppKey() must set key, policy
 * and server address before work is queued.
 */
#include "analytics/UsageAgent.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <unordered_set>

#include "analytics/UsageCrashReporter.h"
#include "analytics/ZarnKeychainUtils.h"
#include "base/Hex.h"
#include "base/Log.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/Platform.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/UUID.h"
#include "platform/device/DeviceProfile.h"
#include "platform/device/Telephony.h"
#include "platform/ipc/AppRouter.h"
#include "platform/net/WiFiNetwork.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"

namespace portico::analytics {
namespace {

// These five names are both the keys of archives_ and the user defaults keys the archives are
// stored under. Changing one leaves the records an earlier run saved under the old name unread.
constexpr const char* kEventArray = "eventArray";
constexpr const char* kTagArray = "tagArray";
constexpr const char* kActivityLog = "activityLog";
constexpr const char* kErrorLog = "errorLog";
constexpr const char* kClientDataArray = "clientDataArray";
constexpr const char* kUserId = "userid";

// The defaults key that holds the start date of `page`. Each page name has a key of its own, so
// several pages can be open at once and a start outlives the process.
std::string pageKey(std::string_view page) { return kUsagePageStartKeyPrefix + std::string(page); }

// Seconds with their fraction, as a double. recordStartTime() puts one such double both in the
// defaults and in pageStarts_, and takePageTime() tests the two for equality, so the value must
// not be rounded on either way.
double secondsOf(platform::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// printf("%f")'s text in the C locale: the usage server reads durations in this form.
std::string formatF(double value) { return base::formatFixed(value, 6); }

// The app key is passed in when the dictionary is built, so an event archived by an earlier run
// goes out under the key in force now.
base::DictionaryRef eventDictionary(const Event& e, const std::string& appKey) {
  auto d = base::Dictionary::make();
  d->set("event_identifier", textValue(e.event_id));
  d->set("time", textValue(e.time));
  d->set("activity", textValue(e.activity));
  d->set("label", textValue(e.label));
  // The server gets a signed 32-bit number: the low 32 bits are kept and read as signed. 5 stays
  // 5, while 4294967295 becomes -1.
  d->set("acc", base::Value(static_cast<int32_t>(static_cast<uint32_t>(e.acc))));
  d->set("appkey", base::Value(appKey));
  d->set("version", textValue(e.version));
  return d;
}

base::DictionaryRef tagDictionary(const Tag& t) {
  auto d = base::Dictionary::make();
  d->set("deviceid", textValue(t.deviceid));
  d->set("tags", textValue(t.tags));
  d->set("productkey", textValue(t.productkey));
  return d;
}

base::DictionaryRef activityDictionary(const ActivityLog& a, const std::string& appKey) {
  auto d = base::Dictionary::make();
  d->set("session_id", textValue(a.sessionMils));
  d->set("start_millis", textValue(a.startMils));
  d->set("end_millis", textValue(a.endMils));
  d->set("duration", textValue(a.duration));
  d->set("activities", textValue(a.activity));
  d->set("appkey", base::Value(appKey));
  d->set("version", textValue(a.version));
  return d;
}

// The app key comes from the record, where makeErrorLog() put it, and not from the caller as for
// events, visits and device records. An archived error therefore keeps the key it was made with; a
// tag does the same with its productkey.
base::DictionaryRef errorDictionary(const ErrorLog& e) {
  auto d = base::Dictionary::make();
  d->set("time", textValue(e.time));
  d->set("stacktrace", textValue(e.stackTrace));
  d->set("version", textValue(e.version));
  d->set("os_version", textValue(e.osVersion));
  d->set("deviceid", textValue(e.deviceID));
  d->set("appkey", textValue(e.appkey));
  d->set("activity", textValue(e.activity));
  return d;
}

base::DictionaryRef clientDictionary(const ClientData& c, const std::string& appKey) {
  auto d = base::Dictionary::make();
  d->set("platform", textValue(c.platform));
  d->set("os_version", textValue(c.os_version));
  d->set("language", textValue(c.language));
  d->set("resolution", textValue(c.resolution));
  d->set("deviceid", textValue(c.deviceid));
  // An absent user id or carrier code becomes an empty text, so both keys are there in any case.
  // getDeviceInfo() leaves mccmnc unset when either of its two halves is unknown.
  d->set("userid", base::Value(c.userid.value_or("")));
  d->set("mccmnc", base::Value(c.mccmnc.value_or("")));
  d->set("version", textValue(c.version));
  d->set("network", textValue(c.network));
  d->set("devicename", textValue(c.devicename));
  d->set("modulename", textValue(c.modulename));
  d->set("time", textValue(c.time));
  d->set("appkey", base::Value(appKey));
  d->set("isjailbroken", textValue(c.isjailbroken));
  return d;
}

// Turns the records that are of type T into dictionaries, in their order, and passes over the
// others, so the result may be shorter than `records`. Code that counts archive positions, as
// processArchivedLogs() does, must use the size of the record list instead.
template <typename T, typename Fn>
std::vector<base::DictionaryRef> dictionaries(const std::vector<platform::CodableRef>& records,
                                              Fn&& fn) {
  std::vector<base::DictionaryRef> out;
  for (const auto& record : records) {
    if (auto typed = std::dynamic_pointer_cast<T>(record)) out.push_back(fn(*typed));
  }
  return out;
}

base::ArrayRef arrayOf(const std::vector<base::DictionaryRef>& dicts) {
  auto array = base::Array::make();
  for (const auto& d : dicts) array->append(base::Value(d));
  return array;
}

}  // namespace

// ---- SharedUDID variant.

sdk::common::SharedUDIDVariant Usage_SharedUDID::variant() {
  sdk::common::SharedUDIDVariant v;
  v.appIdDefaultsKey = "app_guuid";
  v.appIdRecordKey = "SharedUDID_guuid";
  v.optedOutDescription = "Application with GUUID %1 is opted-out from SharedUDID as of %2";
  v.optOutFromOwnSlotAlways = true;
  v.newRecordCarriesOptOut = true;
  v.generate = &Usage_SharedUDID::_getSharedUDID;
  return v;
}

// Made from random input alone, the MD5 of a fresh random UUID and a random number, so a second
// call gives another id. A lasting id depends on the stored copies, see getUsageUDID().
std::string Usage_SharedUDID::_getSharedUDID() {
  // The random number is taken modulo 4294967295, so 4294967295 itself becomes 0.
  uint32_t number = platform::crypto::randomUInt32() % 4294967295u;
  return sdk::common::SharedUDID::format(
      platform::crypto::md5(platform::crypto::randomUUIDString()), number);
}

// ---- Creation.

UsageServices UsageServices::from(const platform::Platform& platform) {
  UsageServices services;
  services.mainRunLoop = platform.mainRunLoop;
  services.notificationCenter = platform.notificationCenter;
  services.sandbox = platform.sandbox;
  services.bundle = platform.bundle;
  services.userDefaults = platform.userDefaults;
  services.keychain = platform.keychain;
  services.telephony = platform.telephony;
  services.pasteboards = platform.pasteboards;
  services.deviceProfile = platform.deviceProfile;
  services.urlLoader = platform.urlLoader;
  // The WiFi network is created here and the clock is the system's, where the other services are
  // taken over from `platform`. A caller that needs another clock has to replace the field before
  // it makes the agent.
  services.wifi = platform::net::WiFiNetwork::create();
  services.clock = platform::Clock::system();
  services.appRouter = platform.appRouter;
  services.application = platform.application;
  return services;
}

// The initialisers after services_ read the member, since the parameter of nearly the same name
// has been moved from. services_ must therefore stay declared before global_ and sharedUDID_ in
// the class.
UsageAgent::UsageAgent(UsageServices services)
    : services_(std::move(services)),
      global_(services_.urlLoader),
      sharedUDID_(Usage_SharedUDID::variant(),
                  sdk::common::SharedUDIDServices{
                      services_.userDefaults, services_.pasteboards,
                      [clock = services_.clock] { return base::Date{secondsOf(clock->now())}; }}),
      workQueue_(std::make_unique<platform::OperationQueue>("UsageAgent")),
      pageQueue_(std::make_unique<platform::OperationQueue>("UsageAgent.pages")),
      storeQueue_(std::make_unique<platform::OperationQueue>("UsageAgent.store")) {
  // Page calls must run in the order they were made: processPage() ends the current page before it
  // starts the next, and two running at once could both end the same page.
  pageQueue_->setMaxConcurrentOperationCount(1);
  // One write at a time keeps an older copy of an archive from landing in the defaults after a
  // newer one.
  storeQueue_->setMaxConcurrentOperationCount(1);
  // Both callbacks hold a bare `this`, so global_ must not call them once the agent is gone. They
  // look the id up when called, so a user id bound later is seen without setting them again.
  global_.usageUDID = [this] { return getUsageUDID(); };
  global_.userId = [this] { return getUserId(); };
}

UsageAgent::~UsageAgent() {
  // The observers go first: their callbacks hold `this` and queue more work, which must not arrive
  // while the queues are being drained below.
  observers_.clear();
  // The queued work still runs, but its uploads fail at once: the records stay in their archives
  // for the next run, and the end never waits on a server.
  global_.cancelUploads();
  waitUntilIdle();  // the last write of the archives included
  bool started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  // install() is called from startWithAppKey(), which also sets started_; an agent that was never
  // started has no crash reporter of its own to take down.
  if (started) UsageCrashReporter::uninstall();
}

// Returns once a check finds the three queues empty. The check is repeated because work on one
// queue adds work to another: a page that ends, or an upload that fails, appends to an archive and
// so queues a write. Called from an operation of one of these queues, it would wait for itself.
void UsageAgent::waitUntilIdle() {
  while (pageQueue_->operationCount() > 0 || workQueue_->operationCount() > 0 ||
         storeQueue_->operationCount() > 0) {
    pageQueue_->waitUntilAllOperationsAreFinished();
    workQueue_->waitUntilAllOperationsAreFinished();
    storeQueue_->waitUntilAllOperationsAreFinished();
  }
}

void UsageAgent::submitWork(std::function<void()> work) {
  workQueue_->addOperationWithBlock(std::move(work));
}

bool UsageAgent::isLogEnabled() const {
  std::lock_guard lock(mutex_);
  return isLogEnabled_;
}

platform::WallTime UsageAgent::now() const { return services_.clock->now(); }

// ---- Helpers.

std::string UsageAgent::getDateStr(platform::WallTime date) const {
  // floor() rounds towards the past on both sides of the epoch: 1.9 s after it gives 1, and 0.5 s
  // before it gives -1, where a plain cast would give 0.
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  platform::LocalTime t = services_.clock->localTime(seconds);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

std::string UsageAgent::getCurrentTime() const { return getDateStr(now()); }

std::string UsageAgent::getVersion() const {
  base::Value version = services_.bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  // A version that is missing or is not a text gives an empty string, so the records made with it
  // carry an empty version.
  return version.isString() ? std::string(*version.asString()) : std::string();
}

std::string UsageAgent::machineName() const { return services_.deviceProfile->machine(); }

// Gives 32 upper-case hexadecimal digits, two for each of the 16 bytes of the digest. Session ids
// are made with it.
std::string UsageAgent::md5(std::string_view text) {
  return base::toHex(platform::crypto::md5(text), base::HexCase::Upper);
}

bool UsageAgent::isWiFiAvailable() const { return services_.wifi->hasIPv4Address(); }

bool UsageAgent::isJailbroken() const { return services_.deviceProfile->jailbroken(); }

void UsageAgent::setIsLogEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  isLogEnabled_ = enabled;
}

// The getters from here to updateRet() return copies made under mutex_, because other threads
// change these fields. Two calls in a row may see different states; code that needs several fields
// to agree takes the lock once and reads them directly, as becomeActive() does.
std::string UsageAgent::appKey() const {
  std::lock_guard lock(mutex_);
  return appKey_;
}
int32_t UsageAgent::policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}
std::optional<std::string> UsageAgent::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}
std::optional<std::string> UsageAgent::pageName() const {
  std::lock_guard lock(mutex_);
  return pageName_;
}
std::string UsageAgent::updateOnlyWifi() const {
  std::lock_guard lock(mutex_);
  return updateOnlyWifi_;
}
std::string UsageAgent::sessionmillis() const {
  std::lock_guard lock(mutex_);
  return sessionmillis_;
}
std::optional<CheckUpdateReturn> UsageAgent::updateRet() const {
  std::lock_guard lock(mutex_);
  return updateRet_;
}

// ---- Device identity.

std::string UsageAgent::sharedUDIDValue(base::Error* error) {
  return sharedUDID_.valueWithError(error);
}

// The keychain copy wins over the SharedUDID value, so the id stays the same even if SharedUDID
// later gives another. An empty stored text counts as no id. In both cases the SharedUDID value is
// used and stored for the next call.
std::string UsageAgent::getUsageUDID() {
  platform::Keychain& keychain = *services_.keychain;
  std::optional<std::string> stored = ZarnKeychainUtils::getPasswordForUsername(
      keychain, kUsageAgentKeychainAccount, kUsageAgentKeychainService, nullptr);
  if (stored && !stored->empty()) return *stored;
  std::string value = sharedUDID_.value();
  // A failed store leaves the keychain empty; the SharedUDID value is the id all the same.
  (void)ZarnKeychainUtils::storeUsername(keychain, kUsageAgentKeychainAccount, value,
                                         kUsageAgentKeychainService, false, nullptr);
  return value;
}

// ---- Start and lifecycle.

void UsageAgent::startWithAppKey(std::string_view appKey, int32_t reportPolicy,
                                 std::string_view serverURL) {
  {
    // Set before anything is queued below: the queued work reads the key and the policy through
    // appKey() and policy(), and the base address that follows must be there for its first upload.
    std::lock_guard lock(mutex_);
    appKey_ = std::string(appKey);
    policy_ = reportPolicy;
    startDate_ = now();
    started_ = true;
  }
  global_.setBaseURL(serverURL);
  platform::NotificationCenter& center = *services_.notificationCenter;
  observers_.push_back(
      center.addObserver(platform::kApplicationWillResignActiveNotification, nullptr,
                         [this](const platform::Notification&) { resignActive(); }));
  observers_.push_back(
      center.addObserver(platform::kApplicationWillEnterForegroundNotification, nullptr,
                         [this](const platform::Notification&) { becomeActive(); }));
  // The first session id is the MD5 of the start time's text followed by the device id;
  // becomeActive() later makes new ones from the time alone. The text is built outside mutex_, as
  // getUsageUDID() may have to go to the keychain.
  std::string sessionText = formatF(secondsOf(now())) + getUsageUDID();
  {
    std::lock_guard lock(mutex_);
    sessionId_ = md5(sessionText);
  }
  // Must come before install(), which is given the same file: the text the last run left there has
  // to be taken out before this run's reporter gets hold of the file.
  recordPreviousCrash();
  UsageCrashReporter::install(services_.sandbox->cachesDirectory() / kUsageCrashFileName);
  // Comes before archiveClientData() is queued, since the device record reads the carrier_ noted
  // here.
  noteCarrier();
  // The archives are read off the main thread, before the first event needs one.
  submitWork([this] {
    std::lock_guard lock(archiveMutex_);
    // Called for its side effect: archiveLocked() loads an archive on first use. If other work
    // needs an archive earlier, it loads it itself, so nothing depends on this operation running
    // first.
    for (const char* key : {kEventArray, kTagArray, kActivityLog, kErrorLog, kClientDataArray}) {
      (void)archiveLocked(key);
    }
  });
  // Also sends what earlier runs left in the archives, the crash recorded above included, because
  // archiveClientData() ends with processArchivedLogs().
  submitWork([this] { archiveClientData(); });
}

void UsageAgent::recordPreviousCrash() {
  std::filesystem::path file = services_.sandbox->cachesDirectory() / kUsageCrashFileName;
  std::optional<UsageCrashReporter::Crash> crash = UsageCrashReporter::takeCrash(file);
  if (!crash) return;
  if (crash->leftOut > 0) {
    base::log("The crash log of the last run held " + std::to_string(crash->leftOut) +
              " bytes more than are kept; its last " +
              std::to_string(UsageCrashReporter::kMaxTextBytes) + " bytes go in the error log.");
  }
  // The record bears the time the crash was noted, in whole seconds, and not the time of this
  // start. It is only archived here; the next batch uploads it.
  auto seconds = std::chrono::seconds(crash->unixSeconds);
  std::shared_ptr<ErrorLog> record =
      makeErrorLog(crash->text, getDateStr(platform::WallTime(seconds)));
  log("save error log");
  appendToArchive(kErrorLog, record, "Error Log array size = %d");
}

void UsageAgent::resignActive() {
  std::optional<std::string> page = pageName();
  // Ends the page on the calling thread, not through the page queue, so this is done before the
  // stop time is set. pageName_ keeps its value: becomeActive() needs it to start the page again
  // after a long absence.
  if (page) endPage(*page);
  {
    std::lock_guard lock(mutex_);
    sessionStopTime_ = services_.clock->bootNow();
  }
  log("Resign Active: click home button or lose focus. End Trace Page and save session stop date.");
}

// Decides whether the return to the foreground goes on with the old session or begins a new one,
// then queues a device record and, with it, a batch upload.
void UsageAgent::becomeActive() {
  platform::WallTime current = now();
  std::string timeText = formatF(secondsOf(current));
  // These two carry the decision out of the locked block. What follows from it, logging and
  // tracePage(), waits until mutex_ is free, as sessionId() takes the same mutex.
  std::optional<std::string> retrace;
  bool sameSession = false;
  {
    std::lock_guard lock(mutex_);
    // With no stop time noted there is no absence to measure, so a new session id is made at once.
    if (!sessionStopTime_) {
      sessionId_ = md5(timeText);
    } else {
      double away =
          std::chrono::duration<double>(services_.clock->elapsedSince(*sessionStopTime_)).count();
      // The small addition puts an absence of exactly 30 s on the side of a new session: 30
      // becomes 30.0000001, which is over the limit, while 29.9 s still keeps the old session id.
      double elapsed = 0.0000001 + away;
      if (elapsed > 30.0) {
        sessionId_ = md5(timeText);
        if (pageName_) {
          retrace = pageName_;
          // Cleared so that processPage() does not take the page for one already running and
          // return at once. With no current page it goes straight to recordStartTime(), and the
          // visit starts afresh in the new session.
          pageName_.reset();
        }
      } else {
        sameSession = true;
      }
    }
  }
  if (sameSession) log("Stop session less than 30 seconds, so consider as old session.");
  if (retrace) tracePage(*retrace);
  log("Current session ID = %s", sessionId().value_or("(null)").c_str());
  noteCarrier();
  submitWork([this] { archiveClientData(); });
}

// ---- Pages.

void UsageAgent::tracePage(std::string_view page) {
  // The name is copied into the block, since the text behind the string_view may be gone by the
  // time the queue runs it.
  pageQueue_->addOperationWithBlock([this, name = std::string(page)] { processPage(name); });
}

// Unlike tracePage(), starts `page` without ending the one before it. The earlier page keeps its
// stored start until endTracPage() is called with its name.
void UsageAgent::startTracPage(std::string_view page) {
  pageQueue_->addOperationWithBlock([this, name = std::string(page)] { recordStartTime(name); });
}

void UsageAgent::endTracPage(std::string_view page) {
  pageQueue_->addOperationWithBlock([this, name = std::string(page)] { endPage(name); });
}

void UsageAgent::recordStartTime(const std::string& page) {
  // Read once and used twice: the same double goes into pageStarts_ and into the defaults. Two
  // readings would differ, and takePageTime() would then take the start for one of an earlier run.
  const double date = secondsOf(now());
  {
    std::lock_guard lock(mutex_);
    pageName_ = page;
    pageStarts_[page] =
        PageStart{date, services_.clock->monotonicNow(), services_.clock->bootNow()};
  }
  // The defaults are where the end of a page looks for its start. This copy outlives the process;
  // the monotonic and boot times in pageStarts_ have a meaning in this process only.
  services_.userDefaults->setObject(pageKey(page), base::Value(base::Date{date}));
  // A failed write stays pending for the next synchronisation.
  (void)services_.userDefaults->synchronize();
}

void UsageAgent::processPage(const std::string& page) {
  std::optional<std::string> current = pageName();
  if (current && !current->empty()) {
    // Tracing the page that is already current changes nothing, so its time runs on from the first
    // call.
    if (*current == page) return;
    endPage(*current);
  }
  recordStartTime(page);
}

// With policy 0 the visit is uploaded at once, with any other it is archived. Events and tags draw
// the line elsewhere, archiving under policy 1: with a policy of 2, visits are archived while
// events are sent at once.
void UsageAgent::endPage(const std::string& page) {
  if (policy() != 0) {
    saveActivityUsingTime(page);
  } else {
    commitUsingTime(page);
  }
}

// Works out when a page ended and how long it was shown, and forgets its in-memory start, so it
// can be called once for each start. The caller removes the copy in the defaults.
UsageAgent::PageTime UsageAgent::takePageTime(const std::string& page, const base::Date& start) {
  std::optional<PageStart> began;
  {
    std::lock_guard lock(mutex_);
    auto found = pageStarts_.find(page);
    // The stored date is this process's own start of the page only when it is the date noted
    // beside the monotonic time; another is a start an earlier run left behind.
    if (found != pageStarts_.end() && found->second.date == start.secondsSince1970) {
      began = found->second;
    }
    // Erased even when its date did not match, so that a stale note cannot be paired with a later
    // start.
    if (found != pageStarts_.end()) pageStarts_.erase(found);
  }
  PageTime time;
  time.start = platform::WallTime{std::chrono::duration_cast<platform::WallTime::duration>(
      std::chrono::duration<double>(start.secondsSince1970))};
  // The duration is the time the page was shown, which a machine asleep does not add to; its end is
  // the time that passed since its start, asleep or not, so that the end is when the page was
  // left. Neither follows the wall clock being set. A start from an earlier run has no monotonic
  // or boot time in this process: both are the difference of the wall times, never negative.
  std::chrono::nanoseconds shown;
  std::chrono::nanoseconds passed;
  if (began) {
    // For example, a page shown for 10 s, then 60 s of the machine asleep, then 5 s more: `shown`
    // is 15 s, giving 15000 milliseconds, and `passed` is 75 s, so the end lies 75 s after the
    // start.
    shown = services_.clock->elapsedSince(began->time);
    passed = services_.clock->elapsedSince(began->boot);
  } else {
    // If the wall clock was set back, say a start at 100 s and a present time of 40 s, the
    // difference of -60 s becomes 0 and the page ends at the moment it started.
    shown = std::max(std::chrono::nanoseconds(0),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now() - time.start));
    passed = shown;
  }
  time.end = time.start + std::chrono::duration_cast<platform::WallTime::duration>(passed);
  time.milliseconds = std::chrono::duration<double, std::milli>(shown).count();
  return time;
}

void UsageAgent::commitUsingTime(const std::string& page) {
  std::string session = sessionId().value_or("");
  std::optional<base::Date> start = services_.userDefaults->objectForKey(pageKey(page)).asDate();
  // Without a stored start there is nothing to measure. This happens when a page is ended twice,
  // as the first end removes the start.
  if (!start) {
    log("Page Start time not found. in commitUsingTime pagename = %s", page.c_str());
    return;
  }
  PageTime time = takePageTime(page, *start);
  std::string end = getDateStr(time.end);
  double duration = time.milliseconds;
  (void)PostClientDataDao::postUsingTime(global_, appKey(), session, getDateStr(time.start), end,
                                         formatF(duration), page, getVersion());
  // The start goes whatever the server answered: under this policy a visit is tried once and is
  // not put into the archive.
  services_.userDefaults->removeObject(pageKey(page));
  (void)services_.userDefaults->synchronize();
}

void UsageAgent::saveActivityUsingTime(const std::string& page) {
  auto record = std::make_shared<ActivityLog>();
  // Read when the page ends, so the visit belongs to the session in force then. resignActive()
  // ends the page before becomeActive() can change the id.
  record->sessionMils = sessionId();
  std::optional<base::Date> start = services_.userDefaults->objectForKey(pageKey(page)).asDate();
  if (!start) {
    log("Page Start time not found. in saveActivityUsingTime pagename = %s", page.c_str());
    base::log("acLog sessionMils = " + record->sessionMils.value_or("(null)"));
    return;
  }
  PageTime time = takePageTime(page, *start);
  record->startMils = getDateStr(time.start);
  // Removed once the times are taken, so a second end of the same page finds no start and adds no
  // second record.
  services_.userDefaults->removeObject(pageKey(page));
  (void)services_.userDefaults->synchronize();
  record->endMils = getDateStr(time.end);
  double duration = time.milliseconds;
  record->duration = formatF(duration);
  record->activity = page;
  record->version = getVersion();
  base::log("acLog sessionMils = " + record->sessionMils.value_or("(null)"));
  appendToArchive(kActivityLog, record, "Activity Log array size = %d");
}

// ---- Events and tags.

std::shared_ptr<Event> UsageAgent::makeEvent(std::string_view eventId, std::string label,
                                             int64_t acc, std::string json) {
  auto event = std::make_shared<Event>();
  event->event_id = std::string(eventId);
  event->label = std::move(label);
  event->acc = acc;
  event->json = std::move(json);
  // A default: archiveEvent() puts the current page's name in its place when there is one. The
  // time below is that of the call, so an event uploaded much later still tells when it happened.
  event->activity = services_.bundle->bundleIdentifier();
  event->time = getCurrentTime();
  event->version = getVersion();
  return event;
}

void UsageAgent::postEvent(std::string_view eventId) {
  archiveEvent(makeEvent(eventId, "", 1, ""));
}

void UsageAgent::postEvent(std::string_view eventId, int64_t acc) {
  archiveEvent(makeEvent(eventId, "", acc, ""));
}

void UsageAgent::postEventJSON(std::string_view eventId, std::string_view json) {
  // A text that cannot be unescaped is kept as it came. "%7B%7D", for example, becomes "{}".
  std::optional<std::string> unescaped = base::text::percentUnescape(json);
  archiveEvent(makeEvent(eventId, "", 1, unescaped ? *unescaped : std::string(json)));
}

void UsageAgent::postEvent(std::string_view eventId, std::string_view label) {
  archiveEvent(makeEvent(eventId, std::string(label), 1, ""));
}

void UsageAgent::postEvent(std::string_view eventId, std::string_view label, int64_t acc) {
  archiveEvent(makeEvent(eventId, std::string(label), acc, ""));
}

void UsageAgent::archiveEvent(std::shared_ptr<Event> event) {
  // Read here, on the caller's thread, and not in the queued upload: the user may have moved to
  // another page by the time that runs.
  std::optional<std::string> page = pageName();
  if (page && !page->empty()) event->activity = *page;
  if (policy() == 1) {
    log("archive event because of BATCH mode");
    appendToArchive(kEventArray, event, "Archived event count = %d");
    return;
  }
  submitWork([this, event] {
    CommonReturn reply = postEventDao::postEvent(global_, appKey(), *event);
    // A negative flag puts the event into the archive, from which a later batch sends it. The
    // block shares ownership of the event, so it is still there after the caller has returned.
    if (reply.flag < 0) appendToArchive(kEventArray, event, "Archived event count = %d");
  });
}

void UsageAgent::postTag(std::string_view text) {
  auto tag = std::make_shared<Tag>();
  tag->tags = std::string(text);
  tag->productkey = appKey();
  tag->deviceid = sharedUDID_.value();
  archiveTag(tag);
}

void UsageAgent::archiveTag(std::shared_ptr<Tag> tag) {
  if (policy() == 1) {
    log("archive tag because of BATCH mode");
    appendToArchive(kTagArray, tag, "Archived tag count = %d");
    return;
  }
  submitWork([this, tag] {
    CommonReturn reply = PostTagDao::postTag(global_, appKey(), *tag);
    if (reply.flag < 0) appendToArchive(kTagArray, tag, "Archived tag count = %d");
  });
}

// Without a value the stored id is removed, and getUserId() then gives an empty text. The change
// is seen by getUserId() whatever the result; the result tells whether the defaults could be
// synchronised.
bool UsageAgent::bindUserIdentifier(std::optional<std::string_view> userId) {
  if (userId) {
    services_.userDefaults->setObject(kUserId, base::Value(*userId));
  } else {
    services_.userDefaults->removeObject(kUserId);
  }
  return services_.userDefaults->synchronize().ok();
}

std::string UsageAgent::getUserId() const {
  return services_.userDefaults->stringForKey(kUserId).value_or("");
}

void UsageAgent::postCID(std::string_view cid) {
  // Sent from the calling thread, with no queue and no archive behind it: a failure is logged and
  // the id is not sent again. postUserIdentifier() uploads in the same way.
  CommonReturn reply = PostClientDataDao::postCID(global_, appKey(), cid);
  std::string msg = reply.msg.isString() ? std::string(*reply.msg.asString()) : "(null)";
  if (reply.flag >= 1) {
    log("Post CID Data OK: Flag = %d, Msg = %s", reply.flag, msg.c_str());
  } else {
    log("Post CID Error: Flag = %d, Msg = %s", reply.flag, msg.c_str());
  }
}

void UsageAgent::postUserIdentifier(std::string_view userId) {
  base::log("userIdentifier:" + std::string(userId));
  (void)bindUserIdentifier(userId);  // a failed write is logged; the upload goes on
  CommonReturn reply = PostClientDataDao::postUserIdentifier(global_, appKey(), userId);
  std::string msg = reply.msg.isString() ? std::string(*reply.msg.asString()) : "(null)";
  if (reply.flag >= 1) {
    log("Post User Identifier Data OK: Flag = %d, Msg = %s", reply.flag, msg.c_str());
  } else {
    log("Post User Identifier ERROR: Flag = %d, Msg = %s", reply.flag, msg.c_str());
  }
}

// ---- Device data and the batch upload.

void UsageAgent::noteCarrier() {
  // The modem's SIM as last known (the profile's carrier overrides it): a record made before the
  // modem was looked up goes without the codes rather than waiting for the bus.
  std::optional<platform::CarrierInfo> carrier =
      platform::carrierFor(services_.deviceProfile.get(), services_.telephony.get());
  // Taken after the carrier has been looked up, so that users of mutex_ do not wait for the
  // look-up.
  std::lock_guard lock(mutex_);
  carrier_ = std::move(carrier);
}

std::shared_ptr<ClientData> UsageAgent::getDeviceInfo() {
  const platform::DeviceProfile& device = *services_.deviceProfile;
  auto data = std::make_shared<ClientData>();
  data->platform = device.systemName();
  data->devicename = machineName();
  data->modulename = device.model();
  data->os_version = device.systemVersion();
  data->time = getCurrentTime();
  data->isjailbroken = isJailbroken() ? "1" : "0";
  char resolution[64];
  // "%.f" prints no decimals. Size times scale gives pixels: a screen of 375 by 667 with scale 2
  // is sent as "750x1334".
  std::snprintf(resolution, sizeof resolution, "%.fx%.f",
                device.screenWidth() * device.screenScale(),
                device.screenHeight() * device.screenScale());
  data->resolution = resolution;
  data->deviceid = getUsageUDID();
  // The first entry of the list is taken as the language in use. A missing or empty list, or a
  // first entry that is no text, gives "en".
  if (base::ArrayRef languages = services_.userDefaults->arrayForKey("AppleLanguages");
      languages && !languages->empty() && languages->at(0).isString()) {
    data->language = *languages->at(0).asString();
  } else {
    data->language = "en";
  }
  data->userid = getUserId();
  // The carrier noted on the main thread when the record was asked for (see noteCarrier()).
  std::optional<platform::CarrierInfo> carrier;
  {
    std::lock_guard lock(mutex_);
    carrier = carrier_;
  }
  // Without a telephony service the profile is asked directly, and whatever was noted in carrier_
  // is put aside.
  if (!services_.telephony) carrier = device.carrier();
  // The two codes are joined as texts, so leading zeros stay: "001" and "01" give "00101". One
  // code alone would be misread, hence both must be known.
  if (carrier && carrier->mobileCountryCode && carrier->mobileNetworkCode) {
    data->mccmnc = *carrier->mobileCountryCode + *carrier->mobileNetworkCode;
  }
  data->version = getVersion();
  data->network = isWiFiAvailable() ? "WIFI" : "2G/3G";
  return data;
}

// Makes a device record, sends or archives it, then sends the batch. startWithAppKey() and
// becomeActive() queue it, which is how records archived under policy 1 come to leave the device.
void UsageAgent::archiveClientData() {
  std::shared_ptr<ClientData> data = getDeviceInfo();
  if (policy() == 1) {
    log("archive client data because of BATCH mode");
    appendToArchive(kClientDataArray, data, "Archived client data = %d");
  } else {
    CommonReturn reply = PostClientDataDao::postClient(global_, appKey(), *data);
    std::string msg = reply.msg.isString() ? std::string(*reply.msg.asString()) : "(null)";
    if (reply.flag >= 1) {
      log("Post Client Data OK: Flag = %d, Msg = %s", reply.flag, msg.c_str());
    } else {
      log("Post Client Data Error: So save to archive. Flag = %d, Msg = %s", reply.flag,
          msg.c_str());
      appendToArchive(kClientDataArray, data, "Archived client data = %d");
    }
  }
  // Comes last so that a device record archived just above goes with this same batch.
  processArchivedLogs();
}

void UsageAgent::processArchivedLogs() {
  // Held over the whole run, the upload included, so that two batches cannot read and send the
  // same records. It is taken before archiveMutex_ here and in postOldEventDataInBackGround(); the
  // opposite order in one place could deadlock.
  std::lock_guard batch(batchMutex_);
  const std::string key = appKey();
  std::vector<platform::CodableRef> events, activities, errors, clients, tags;
  // Where each list begins in its archive, counted from the archive's first record ever.
  std::map<std::string, uint64_t> firsts;
  {
    std::lock_guard lock(archiveMutex_);
    // Copies the references to the records under the lock and notes how many records had already
    // left the front of the archive. The upload then works on the copies, and new records can be
    // added without waiting for the server.
    auto take = [&](const char* name, std::vector<platform::CodableRef>& into) {
      const Archive& archive = archiveLocked(name);
      into.assign(archive.records.begin(), archive.records.end());
      firsts[name] = archive.removed;
    };
    take(kEventArray, events);
    take(kActivityLog, activities);
    take(kErrorLog, errors);
    take(kClientDataArray, clients);
    take(kTagArray, tags);
  }
  // With nothing archived no request is made. Further down, a kind that has no records gets no key
  // in the upload.
  if (events.empty() && activities.empty() && errors.empty() && clients.empty() && tags.empty()) {
    return;
  }
  auto logs = base::Dictionary::make({{"appkey", base::Value(key)}});
  if (!events.empty()) {
    logs->set("eventInfo", base::Value(arrayOf(dictionaries<Event>(
                               events, [&](const Event& e) { return eventDictionary(e, key); }))));
  }
  if (!tags.empty()) {
    logs->set("tagInfo", base::Value(arrayOf(dictionaries<Tag>(tags, tagDictionary))));
  }
  if (!activities.empty()) {
    logs->set("activityInfo",
              base::Value(arrayOf(dictionaries<ActivityLog>(
                  activities, [&](const ActivityLog& a) { return activityDictionary(a, key); }))));
  }
  if (!errors.empty()) {
    logs->set("errorInfo", base::Value(arrayOf(dictionaries<ErrorLog>(errors, errorDictionary))));
  }
  if (!clients.empty()) {
    logs->set("clientData",
              base::Value(arrayOf(dictionaries<ClientData>(
                  clients, [&](const ClientData& c) { return clientDictionary(c, key); }))));
  }
  log("Post Archive Logs");
  CommonReturn reply = PostClientDataDao::postArchiveLogs(global_, *logs);
  // Without a flag of at least 1 the archives stay untouched, and the next batch sends the same
  // records again.
  if (reply.flag < 1) return;
  log("Arcived log upload success, so remove archived logs in cache");
  // Only the records uploaded go: anything appended meanwhile stands after them and stays, and
  // those the cap dropped meanwhile are gone already.
  std::lock_guard lock(archiveMutex_);
  const std::pair<const char*, size_t> uploaded[] = {{kEventArray, events.size()},
                                                     {kTagArray, tags.size()},
                                                     {kActivityLog, activities.size()},
                                                     {kErrorLog, errors.size()},
                                                     {kClientDataArray, clients.size()}};
  for (const auto& [name, count] : uploaded) {
    Archive& archive = archiveLocked(name);
    // Positions count from the first record the archive held in this run. Suppose 10 had been
    // removed when 5 were copied: `end` is 15. If the cap dropped 3 during the upload, `removed`
    // is 13 and 2 are still to go. If it dropped 5 or more, `end` is not past `removed` and the
    // next line skips the archive, which also keeps the unsigned subtraction from wrapping.
    uint64_t end = firsts[name] + count;
    if (count == 0 || end <= archive.removed) continue;
    removeOldestLocked(archive, static_cast<size_t>(end - archive.removed));
    scheduleStoreLocked(archive);
  }
}

// ---- Archives.

UsageArchiveCap usageArchiveCap(std::string_view key) {
  // A queued event is about 200 bytes, a device record 400, a page visit 250: 5,000 records of a
  // kind are months of ordinary use, and their archive is written (encoded, then the defaults
  // rewritten and flushed) in well under 50 ms. Error logs carry a crash's text
  // (UsageCrashReporter::kMaxTextBytes at most), so fewer are kept.
  if (key == kErrorLog) return {32, size_t{4} << 20};
  // 512 KiB over 1,000 records is about 524 bytes each, and 2 MiB over 5,000 below is about 419.
  // Records of the usual size therefore meet the count first, and unusually large ones the byte
  // limit.
  if (key == kClientDataArray) return {1000, size_t{512} << 10};
  return {5000, size_t{2} << 20};
}

// The caller holds archiveMutex_ and uses the returned reference only while it does. The first use
// of a key creates its archive, sets its cap and loads what the defaults hold; later calls just
// find it.
UsageAgent::Archive& UsageAgent::archiveLocked(const std::string& key) {
  auto found = archives_.find(key);
  if (found == archives_.end()) {
    found = archives_.emplace(key, Archive{}).first;
    found->second.key = key;
    found->second.cap = usageArchiveCap(key);
  }
  if (!found->second.loaded) loadArchiveLocked(found->second);
  return found->second;
}

void UsageAgent::loadArchiveLocked(Archive& archive) {
  // Set before the reading, so a value that cannot be read is dealt with once and not again at
  // each access. The archive then starts out empty.
  archive.loaded = true;
  base::Value stored = services_.userDefaults->objectForKey(archive.key);
  if (stored.isNull()) return;
  std::optional<base::Bytes> data = services_.userDefaults->dataForKey(archive.key);
  std::string problem = "it holds no archive data";
  if (data) {
    platform::UnarchiveOptions options;
    // Decoding is limited to the record classes of the agent; the two limits below bound the size
    // of the input and the number of objects, here 8,388,608.
    options.allowedClasses = usageCodingClassNames();
    // The archive is the agent's own, in the application's private defaults. Versions without
    // the caps let it grow up to what the defaults file holds: it is read whole once, and capped.
    options.maxInputSize = platform::PropertyList::kMaxFileSize;
    options.maxObjects = size_t{1} << 23;
    base::Result<platform::ArchiveObject> root =
        platform::KeyedUnarchiver::unarchiveObjectWithData(*data, usageCodingRegistry(), options);
    if (root.ok() && root->kind() == platform::ArchiveObject::Kind::Array) {
      for (size_t i = 0; i < root->count(); ++i) {
        if (platform::CodableRef record = root->at(i).object()) {
          // `sizes` runs parallel to `records`, and `bytes` is the sum of `sizes`. Each place that
          // adds or removes a record must change the three together, or the byte cap is measured
          // wrongly.
          archive.sizes.push_back(usageRecordSize(*record));
          archive.bytes += archive.sizes.back();
          archive.records.push_back(std::move(record));
        }
      }
      // An archive kept before the caps (or with larger ones) keeps its newest records.
      if (archive.records.size() > archive.cap.records || archive.bytes > archive.cap.bytes) {
        capArchiveLocked(archive);
        scheduleStoreLocked(archive);
      }
      return;
    }
    problem = root.ok() ? "its root is no list" : root.error().localizedDescription();
  }
  // Never written over: the value goes to a file of its own beside the defaults, or stays.
  base::Bytes aside = data ? std::move(*data) : base::Bytes();
  // A value that is not archive data has no bytes to set aside, so it is written out as an XML
  // property list instead.
  if (!data) {
    base::Result<base::Bytes> plist =
        platform::PropertyList::write(stored, platform::PropertyListFormat::XML);
    if (plist.ok()) aside = std::move(*plist);
  }
  if (!platform::setDamagedValueAside(services_.userDefaults->path(), archive.key, aside, problem)
           .ok()) {
    // The value could not be set aside, so it must stay where it is: storeArchives() passes over
    // this archive from now on. Records are still collected and uploaded in this run, but are not
    // kept for the next.
    archive.unwritable = true;
    return;
  }
  scheduleStoreLocked(archive);  // removes the key
}

void UsageAgent::removeOldestLocked(Archive& archive, size_t count) {
  // Asking for more than the archive holds empties it. The bounded number is also what `removed`
  // grows by, so the count stays true.
  count = std::min(count, archive.records.size());
  for (size_t i = 0; i < count; ++i) {
    archive.bytes -= archive.sizes.front();
    archive.sizes.pop_front();
    archive.records.pop_front();
  }
  // Grows with each record that leaves at the front and is never set back; processArchivedLogs()
  // finds its records again by it.
  archive.removed += count;
}

void UsageAgent::capArchiveLocked(Archive& archive) {
  size_t dropped = 0;
  // Both limits have to hold, and the oldest records go first. A record just appended is not
  // dropped here, as appendLocked() has refused any that alone exceeds the byte limit.
  while (!archive.records.empty() &&
         (archive.records.size() > archive.cap.records || archive.bytes > archive.cap.bytes)) {
    removeOldestLocked(archive, 1);
    ++dropped;
  }
  // One message for each archive in a run; once it is full, nearly every append would drop a
  // record and log it. The shift turns bytes into KiB: 4194304 is shown as 4096.
  if (dropped == 0 || archive.dropLogged) return;
  archive.dropLogged = true;
  base::log("The archive \"" + archive.key + "\" is full (" + std::to_string(archive.cap.records) +
            " records or " + std::to_string(archive.cap.bytes >> 10) +
            " KiB): its oldest records are dropped, " + std::to_string(dropped) +
            " so far; later drops in this run are not logged.");
}

// The caller holds archiveMutex_, which guards both flags. `dirty` marks the archive, storeQueued_
// the one write waiting for them all, so a burst of appends costs a single write.
void UsageAgent::scheduleStoreLocked(Archive& archive) {
  archive.dirty = true;
  if (storeQueued_) return;  // the write queued takes this change too
  storeQueued_ = true;
  storeQueue_->addOperationWithBlock([this] { storeArchives(); });
}

void UsageAgent::storeArchives() {
  std::vector<std::pair<std::string, std::vector<platform::CodableRef>>> changed;
  {
    std::lock_guard lock(archiveMutex_);
    // Cleared under the same lock that copies the records. A change made after the copy then
    // queues a write of its own; cleared only after the writing, it would leave that change marked
    // dirty with no write on its way.
    storeQueued_ = false;
    for (auto& [key, archive] : archives_) {
      if (!archive.dirty || archive.unwritable) continue;
      archive.dirty = false;
      changed.emplace_back(
          key, std::vector<platform::CodableRef>(archive.records.begin(), archive.records.end()));
    }
  }
  // Encoding and writing run outside the lock: a record added meanwhile costs no more for it,
  // and comes with the next write.
  for (const auto& [key, records] : changed) {
    // An empty archive is stored as no key at all, which loadArchiveLocked() reads back as an
    // empty one.
    if (records.empty()) {
      services_.userDefaults->removeObject(key);
      continue;
    }
    std::vector<platform::ArchiveObject> elements(records.begin(), records.end());
    base::Result<base::Bytes> data = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject::array(std::move(elements), base::Mutability::Mutable),
        usageCodingRegistry());
    // The defaults keep the value they had before. The records are still in memory and are tried
    // again when the archive next changes.
    if (!data.ok()) {
      base::log("The archive \"" + key +
                "\" cannot be written: " + data.error().localizedDescription());
      continue;
    }
    services_.userDefaults->setObject(key, base::Value(std::move(*data)));
  }
  // A failed write is logged by the defaults and stays pending there for their next write.
  if (!changed.empty()) (void)services_.userDefaults->synchronize();
}

// Copies the references and not the records, so the caller can go through them without the lock
// while the archive changes.
std::vector<platform::CodableRef> UsageAgent::readArchive(const std::string& key) {
  std::lock_guard lock(archiveMutex_);
  const Archive& archive = archiveLocked(key);
  return {archive.records.begin(), archive.records.end()};
}

// The caller holds archiveMutex_, and `record` must not be null, as its size is read first. False
// means the record was dropped because it alone is larger than the archive's byte limit.
bool UsageAgent::appendLocked(Archive& archive, platform::CodableRef record) {
  size_t size = usageRecordSize(*record);
  if (size > archive.cap.bytes) {
    // Kept, it would push every other record out and then itself.
    base::log("A record of " + std::to_string(size) + " bytes is larger than the archive \"" +
              archive.key + "\" keeps; it is dropped.");
    return false;
  }
  archive.sizes.push_back(size);
  archive.bytes += archive.sizes.back();
  archive.records.push_back(std::move(record));
  capArchiveLocked(archive);
  scheduleStoreLocked(archive);
  return true;
}

// Finds the record by address, not by content, so of two equal events just the one meant goes. An
// absent record, perhaps dropped by the cap, changes nothing. `removed` is left alone because the
// record need not be at the front; the caller holds batchMutex_, so no batch is relying on
// positions at that time.
void UsageAgent::removeRecordLocked(Archive& archive, const platform::Codable* record) {
  for (size_t i = 0; i < archive.records.size(); ++i) {
    if (archive.records[i].get() != record) continue;
    archive.bytes -= archive.sizes[i];
    archive.sizes.erase(archive.sizes.begin() + static_cast<std::ptrdiff_t>(i));
    archive.records.erase(archive.records.begin() + static_cast<std::ptrdiff_t>(i));
    scheduleStoreLocked(archive);
    return;
  }
}

// `countLog` is handed to log() as the format and must take exactly one int, the number of records
// after the append. The count is taken under the lock and logged after it; a refused record logs
// no count.
void UsageAgent::appendToArchive(const std::string& key, platform::CodableRef record,
                                 const char* countLog) {
  size_t count;
  {
    std::lock_guard lock(archiveMutex_);
    Archive& archive = archiveLocked(key);
    if (!appendLocked(archive, std::move(record))) return;
    count = archive.records.size();
  }
  log(countLog, static_cast<int>(count));
}

// Reading leaves the archive as it is, here and in the four getters that follow. The number logged
// is that of the dictionaries made.
std::vector<base::DictionaryRef> UsageAgent::getArchiveEvent() {
  std::string key = appKey();
  auto out = dictionaries<Event>(readArchive(kEventArray),
                                 [&](const Event& e) { return eventDictionary(e, key); });
  log("old  data num = %d", static_cast<int>(out.size()));
  return out;
}

std::vector<base::DictionaryRef> UsageAgent::getArchiveTag() {
  auto out = dictionaries<Tag>(readArchive(kTagArray), tagDictionary);
  log("old  data num = %d", static_cast<int>(out.size()));
  return out;
}

std::vector<base::DictionaryRef> UsageAgent::getArchiveActivityLog() {
  std::string key = appKey();
  auto out = dictionaries<ActivityLog>(
      readArchive(kActivityLog), [&](const ActivityLog& a) { return activityDictionary(a, key); });
  log("Have activity data num = %d", static_cast<int>(out.size()));
  return out;
}

std::vector<base::DictionaryRef> UsageAgent::getArchiveErrorLog() {
  auto out = dictionaries<ErrorLog>(readArchive(kErrorLog), errorDictionary);
  log("Have error data num = %d", static_cast<int>(out.size()));
  return out;
}

std::vector<base::DictionaryRef> UsageAgent::getArchiveClientData() {
  std::string key = appKey();
  return dictionaries<ClientData>(readArchive(kClientDataArray),
                                  [&](const ClientData& c) { return clientDictionary(c, key); });
}

// ---- Error logs.

std::shared_ptr<ErrorLog> UsageAgent::makeErrorLog(std::string_view text, std::string time) {
  auto record = std::make_shared<ErrorLog>();
  record->stackTrace = std::string(text);
  record->appkey = appKey();
  record->version = getVersion();
  // Handed in by the caller, so that the record of a crash can carry the time of the crash and not
  // that of the run which found it.
  record->time = std::move(time);
  record->activity = services_.bundle->bundleIdentifier();
  record->osVersion = services_.deviceProfile->systemVersion();
  record->deviceID = machineName();
  return record;
}

void UsageAgent::saveErrorLog(std::string_view text) {
  log("save error log");
  appendToArchive(kErrorLog, makeErrorLog(text, getCurrentTime()), "Error Log array size = %d");
}

// Uploads from the calling thread. On a negative flag the text goes to saveErrorLog(), which makes
// a record of its own and archives it for a later batch.
void UsageAgent::postErrorLog(std::string_view text) {
  log("Post error log realtime");
  std::shared_ptr<ErrorLog> record = makeErrorLog(text, getCurrentTime());
  if (std::optional<std::string> page = pageName(); page && !page->empty())
    record->activity = *page;
  CommonReturn reply = PostClientDataDao::postErrorLog(global_, appKey(), *record);
  if (reply.flag < 0) saveErrorLog(text);
}

std::vector<base::DictionaryRef> UsageAgent::getSystemLog() { return {}; }

// Uploads `events` one after another on the calling thread, holding batchMutex_ throughout. Those
// the server takes are erased from the caller's list as well as from the archive; what is left in
// the list on return was not taken. The list must hold no null pointers.
void UsageAgent::postOldEventDataInBackGround(std::vector<std::shared_ptr<Event>>& events) {
  // An upload of archived records like the batch's, and one at a time with it: a batch in flight
  // would otherwise find the archive changed under it, keep what it sent and send it again.
  std::lock_guard batch(batchMutex_);
  if (events.empty()) return;
  {
    // The events are archived until the server takes them; those archived already stay as they
    // are, with whatever else the archive holds.
    std::lock_guard lock(archiveMutex_);
    Archive& archive = archiveLocked(kEventArray);
    // Compared by address: insert() reports false for an event the archive already holds and for
    // one that occurs twice in the list, so neither is archived a second time.
    std::unordered_set<const platform::Codable*> archived;
    for (const platform::CodableRef& record : archive.records) archived.insert(record.get());
    for (const std::shared_ptr<Event>& event : events) {
      if (archived.insert(event.get()).second) (void)appendLocked(archive, event);  // logs a drop
    }
  }
  for (auto it = events.begin(); it != events.end();) {
    CommonReturn reply = postEventDao::postEvent(global_, appKey(), **it);
    // An event not taken stays in the list and in the archive, and the loop goes on with the next,
    // so one refusal does not hold back the rest.
    if (reply.flag < 1) {
      ++it;
      continue;
    }
    // Exactly the event sent leaves the archive: what was appended meanwhile stays.
    {
      std::lock_guard lock(archiveMutex_);
      removeRecordLocked(archiveLocked(kEventArray), it->get());
    }
    it = events.erase(it);
  }
}

// ---- Online configuration and updates.

ConfigPreference UsageAgent::updateOnlineConfig() {
  return GetOnlineConfigDao::getOnlineConfig(global_, appKey());
}

// Switching the option off just notes it. Switching it on asks the server from the calling thread
// and overwrites the policy, so from then on records may be archived where they were uploaded
// before, or the other way round.
void UsageAgent::setOnLineConfig(bool onLineConfig) {
  {
    std::lock_guard lock(mutex_);
    isOnLineConfig_ = onLineConfig;
  }
  if (!onLineConfig) return;
  ConfigPreference config = updateOnlineConfig();
  // A text is taken as it is and a number as its decimal text, so 30000 and "30000" give the same;
  // anything else gives an empty text.
  auto textOf = [](const base::Value& v) {
    return v.isString() ? std::string(*v.asString())
                        : (v.isNumber() ? std::to_string(v.intValue()) : "");
  };
  // Taken after the server has answered: held during the request, it would stop every getter until
  // the reply came.
  std::lock_guard lock(mutex_);
  sessionmillis_ = textOf(config.sessionmillis);
  updateOnlyWifi_ = textOf(config.Updateonlywifi);
  policy_ = static_cast<int32_t>(config.reportpolicy.intValue());
}

void UsageAgent::checkUpdate() {
  log("Begin get application update");
  CheckUpdateReturn reply = CheckUpdateDao::checkUpdate(global_, appKey(), "1.0");
  if (reply.flag >= 1) {
    {
      std::lock_guard lock(mutex_);
      // Kept for updateRet(), which therefore gives the last reply with a flag of at least 1; a
      // failed check leaves it unchanged.
      updateRet_ = reply;
    }
    showUpdateAlert(reply);
    return;
  }
  std::string msg = reply.msg.isString() ? std::string(*reply.msg.asString()) : "(null)";
  log("Update Return: Flag = %d, Msg = %s", reply.flag, msg.c_str());
}

void UsageAgent::showUpdateAlert(const CheckUpdateReturn& reply) {
  auto textOf = [](const base::Value& v) {
    return v.isString() ? std::string(*v.asString()) : std::string();
  };
  std::string title = "New Update " + textOf(reply.version);
  std::string message = textOf(reply.description);
  std::string address = textOf(reply.fileurl);
  // The alert may outlive the agent: it holds only the application and the router.
  std::weak_ptr<platform::Application> application = services_.application;
  std::weak_ptr<platform::AppRouter> router = services_.appRouter;
  // The alert is shown from the main run loop, whichever thread checked for the update. The block
  // carries copies of the texts, as `reply` may be gone when it runs.
  services_.mainRunLoop->post([application, router, title, message, address] {
    platform::AlertViewDelegate delegate;
    delegate.clickedButtonAtIndex = [router, address](platform::AlertView&, int buttonIndex) {
      if (buttonIndex != 1) return;
      // Only a web address is opened: the reply is the server's word, not a command to run.
      std::string scheme = platform::urlScheme(address);
      if (scheme != "http" && scheme != "https") {
        base::log("The update address is not a web address; it is not opened.");
        return;
      }
      // If the router no longer exists when the button is pressed, nothing is opened.
      if (auto opener = router.lock()) (void)opener->openURL(address);
    };
    (void)Global::ShowAlertView(application, title, message, std::move(delegate), "Confirm",
                                "Cancel");
  });
}

// Asks on the work queue, and unlike checkUpdate() neither keeps the reply nor shows an alert. The
// block posted to the main run loop holds the flag by value and not `this`, so it may run after
// the agent is gone.
void UsageAgent::postDataInBackGround() {
  submitWork([this] {
    CheckUpdateReturn reply = CheckUpdateDao::checkUpdate(global_, appKey(), "1.0");
    int32_t flag = reply.flag;
    // The main thread only reads the flag (end_postdataThread).
    services_.mainRunLoop->post([flag] { (void)flag; });
  });
}

}  // namespace portico::analytics
