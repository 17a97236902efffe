/*
 * Turns tracking calls and application lifecycle notifications into events tied to a session, and
 * decides whether an event is sent, stored or dropped. A tracking call checks its switches and
 * arguments, settles the session through touchSession(), stamps the event and hands it to
 * commitEvent(). From there reportEvent() applies the per-session limit and queues the event for
 * applyReportStrategy(), which picks between the dispatcher and the store. Events committed before
 * initInstance() has set started_ wait in pending_ and are drained later. sessionMutex_ guards the
 * session id, day bounds, last active time and page names, and is released before calls that take
 * it again.
 */
#include "sdk/stats/Tally.h"

#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "base/Number.h"
#include "base/Text.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/Application.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyDispatcher.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyHelper.h"
#include "sdk/stats/TallyQueues.h"
#include "sdk/stats/TallyReachability.h"
#include "sdk/stats/TallyStore.h"

namespace portico::sdk::stats {
namespace {

// How many events pending_ is created to hold while the instance is not started; commitEvent()
// logs an error when it refuses one.
constexpr size_t kMaxPendingEvents = 128;
constexpr const char* kSdkVersion = "1.4.1";

bool emptyText(const std::optional<std::string>& text) { return !text || text->empty(); }

// The text of one argument or property value inside a timing key. It has to come out the same in
// the begin and the end call, or the end call finds no start.
std::string describe(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isBool()) return value.boolValue() ? "1" : "0";
  if (value.isInteger()) {
    const base::Integer* i = value.asInteger();
    // Unsigned integers are written from their raw bits, so a value above the signed 64-bit
    // maximum does not turn negative in the key.
    return i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
  }
  if (value.isReal()) {
    // 17 significant digits tell any two different doubles apart, so reals that are nearly equal
    // still give different keys.
    return base::formatGeneral(value.doubleValue(), 17);
  }
  return value.debugDescription();
}

// The whole seconds passed since `start` on the clock's monotonic time (never negative).
int64_t elapsedSeconds(const platform::Clock& clock, platform::MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.elapsedSince(start)).count();
}

// Lays the symbols out one to a line, indented by four spaces, with a comma after each but the
// last, between "(" and ")". An empty stack gives just the two parentheses on separate lines.
std::string describeStack(const std::vector<std::string>& symbols) {
  std::string out = "(\n";
  for (size_t i = 0; i < symbols.size(); ++i) {
    out += "    " + symbols[i];
    out += i + 1 < symbols.size() ? ",\n" : "\n";
  }
  return out + ")";
}

}  // namespace

Tally::Tally(Parts parts) : parts_(parts), pending_(kMaxPendingEvents) {}

Tally::~Tally() {
  // The lock initInstance() holds while it fills observers_. The handlers registered there capture
  // a bare this, so they must not be called once the object is gone.
  std::lock_guard lock(instanceMutex_);
  observers_.clear();
}

// ---- start -------------------------------------------------------------------------------------

void Tally::startWithAppkey(std::string_view appkey) {
  TallyConfig& config = parts_.config;
  if (!config.statEnable()) return;
  if (appkey.empty()) {
    tallyDebug(config, "[ERROR]Failed to start Tally sdk with nil/empty appkey.");
    return;
  }
  auto held = config.appkey();
  // A further start adds its key instead of replacing the held one: "A" and then "B" leaves "A|B".
  // initInstance() does its work only once, but each accepted start touches the session as an
  // activation.
  config.setAppkey(held ? *held + "|" + std::string(appkey) : std::string(appkey));
  tallyDebug(config, "Tally instance started");
  initInstance();
  touchSession(true);
}

bool Tally::startWithAppkey(std::string_view appkey, std::string_view checkedSdkVersion) {
  TallyConfig& config = parts_.config;
  // Only a caller that expects a newer SDK is refused: "1.5.0" against "1.4.1" turns statistics
  // off and gives false, while an equal or older version goes on to the plain start. True means
  // that the version was accepted, not that the start succeeded; an empty appkey still gives true.
  if (base::text::compareNumeric(checkedSdkVersion, kSdkVersion) > 0) {
    tallyDebug(config,
               "[ERROR]Current SDK's version %s is lower than expected %.*s, use latest Tally SDK "
               "instead.",
               kSdkVersion, static_cast<int>(checkedSdkVersion.size()), checkedSdkVersion.data());
    config.setStatEnable(false);
    return false;
  }
  startWithAppkey(appkey);
  return true;
}

// Holds instanceMutex_ for the whole set-up, so of two threads starting at once the second waits
// and then finds started_ true. commitEvent() does not take this lock, which lets the steps below
// commit events while it is held; those go to pending_.
void Tally::initInstance() {
  std::lock_guard lock(instanceMutex_);
  if (started_) return;
  TallyConfig& config = parts_.config;
  TallyHelper& helper = parts_.helper;
  // The environment is collected first (fixing the device identifier), before the store opens.
  (void)helper.getEnv();
  helper.setTallyEnableFlag(true);
  TallyStore& store = parts_.store;
  parts_.holder.loadStored([] {});
  // Loads (and on a first launch creates) the user row.
  (void)helper.getUser();
  store.launch();
  // Under strategy 3 events are only stored as they arrive, so what earlier runs left is sent
  // here, once the store is launched. openSession() does the same for each new session.
  if (config.reportStrategy() == 3) store.sendCachedEvents(-1);
  (void)config.autoExceptionCaught();  // read as the SDK does; no handler is installed

  platform::NotificationCenter& center = parts_.notificationCenter;
  auto observe = [&](const char* name, void (Tally::*handler)()) {
    observers_.push_back(center.addObserver(
        name, nullptr, [this, handler](const platform::Notification&) { (this->*handler)(); }));
  };
  observe(platform::kApplicationWillResignActiveNotification,
          &Tally::onWillApplicationResignActive);
  observe(platform::kApplicationDidEnterBackgroundNotification,
          &Tally::onWillApplicationEnterBackground);
  observe(platform::kApplicationDidBecomeActiveNotification, &Tally::onDidApplicationBecomeActive);
  observe(platform::kApplicationWillEnterForegroundNotification,
          &Tally::onWillApplicationEnterForeground);
  observe(platform::kApplicationWillTerminateNotification, &Tally::onWillApplicationWillTerminate);
  // Set before the drain, so that an event committed from now on takes the direct path in
  // commitEvent() instead of joining a queue that has just been emptied.
  started_ = true;
  // Events committed while the instance was being made (an error of a stored configuration)
  // leave now rather than with the next event.
  pending_.drain([this](std::shared_ptr<TallyEvent> event) { reportEvent(std::move(event)); });
}

void Tally::commitCachedStats(int32_t count) {
  if (parts_.config.statEnable() && started_) parts_.store.sendCachedEvents(count);
}

// Opens a session only by the rules of touchSession(): within the time-out and on the same day the
// running session goes on. Calling stopSession() just before makes the next activation open a new
// one.
void Tally::startNewSession(bool isRealTime) {
  if (parts_.config.statEnable()) touchSession(true, std::nullopt, isRealTime);
}

void Tally::stopSession() {
  if (!started_) return;
  std::lock_guard lock(sessionMutex_);
  // Without a last active time the next touch counts as timed out if it is an activation. The
  // session id stays, so an ordinary event that comes first keeps the old session and sets the
  // time again.
  lastActiveTime_.reset();
}

std::string Tally::getTallyUDID() { return parts_.store.getTallySharedUDID(); }

uint32_t Tally::currentSessionId() const {
  std::lock_guard lock(sessionMutex_);
  return currentSessionId_;
}

std::optional<std::string> Tally::currentPage() const {
  std::lock_guard lock(sessionMutex_);
  return currentPage_;
}

// ---- sessions ----------------------------------------------------------------------------------

uint32_t Tally::newSessionId() {
  sessionReportCount_ = 0;
  int64_t t = parts_.clock.unixSeconds();
  // The C generator is process-wide and reseeded with the second, so two sessions opened in
  // the same second get the same id.
  srandom(static_cast<unsigned>(t));
  platform::LocalTime local = parts_.clock.localTime(t);
  {
    std::lock_guard lock(sessionMutex_);
    // Local midnight, found by taking the time of day off: at 10:30:15 that is 37815 seconds.
    // touchSession() opens a new session once the time is outside the 86400 seconds that start
    // here.
    dayStartTime_ = t - (local.hour * 3600 + local.minute * 60 + local.second);
    dayEndTime_ = dayStartTime_ + 86400;
  }
  return static_cast<uint32_t>(random());
}

// Marks activity and gives the id of the session to use, opening a new one when needed. An
// activation opens one after the time-out or when there is no last active time; other touches do
// so only when the day changed or no id exists yet. With a time-out of 30 seconds, an activation
// 29 seconds after the last touch keeps the session and one after 30 seconds starts another.
uint32_t Tally::touchSession(bool activation, const Key& appkey, bool isRealTime) {
  const int64_t today = parts_.clock.unixSeconds();
  const platform::BootTime now = parts_.clock.bootNow();
  const auto timeout = std::chrono::seconds(parts_.config.sessionTimeoutSecs());
  bool open = false;
  {
    std::lock_guard lock(sessionMutex_);
    // The time-out is time that passed, the machine asleep or not; the day is a date.
    if (activation &&
        (!lastActiveTime_ || parts_.clock.elapsedSince(*lastActiveTime_) >= timeout)) {
      open = true;
    }
    if (today >= dayEndTime_ || today < dayStartTime_) open = true;
    // Written on every touch and only after the time-out test above, which needs the previous
    // value. The time-out therefore runs from the last activity, not from the opening of the
    // session.
    lastActiveTime_ = now;
    if (currentSessionId_ == 0 && !open) {
      base::log("session == 0");
      open = true;
    }
  }
  if (!open) return currentSessionId();
  uint32_t id = newSessionId();
  {
    std::lock_guard lock(sessionMutex_);
    // The id has to be stored before openSession(), because the addition event sent from there
    // reads it back through currentSessionId().
    currentSessionId_ = id;
  }
  openSession(id, appkey, isRealTime);
  return id;
}

// Announces a session: first the stored events under strategy 3, then the session event, then a
// forced addition event. Forcing it repeats the addition for each session even though
// additionReported_ is already set.
void Tally::openSession(uint32_t id, const Key& appkey, bool isRealTime) {
  if (parts_.config.reportStrategy() == 3) parts_.store.sendCachedEvents(-1);
  auto event = std::make_shared<TallySessionEnv>(parts_.clock);
  event->sid = id;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(event);
  reportAdditionEvent(true, appkey, false);
}

// ---- tracking ----------------------------------------------------------------------------------

bool Tally::trackingAllowed() {
  return parts_.helper.checkTallyEnable() && parts_.config.statEnable();
}

void Tally::trackPageViewBegin(const std::optional<std::string>& page, const Key& appkey) {
  if (!trackingAllowed()) return;
  if (emptyText(page)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty page.");
    return;
  }
  {
    std::lock_guard lock(sessionMutex_);
    // Remembered so that the lifecycle handlers can end this page's timing when the application
    // resigns active and begin it again when it returns. Pages begun through
    // trackDirectPageViewBegin() are not remembered and get no such treatment.
    currentPage_ = page;
  }
  trackDirectPageViewBegin(page, appkey);
}

void Tally::trackPageViewEnd(const std::optional<std::string>& page, const Key& appkey,
                             bool isRealTime) {
  if (!trackingAllowed()) return;
  if (emptyText(page)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty page.");
    return;
  }
  trackDirectPageViewEnd(page, appkey, isRealTime);
  std::lock_guard lock(sessionMutex_);
  currentPage_.reset();
}

void Tally::trackDirectPageViewBegin(const std::optional<std::string>& page, const Key& appkey) {
  TallyConfig& config = parts_.config;
  if (!config.statEnable()) return;
  if (emptyText(page)) {
    tallyDebug(config, "[ERROR]Failed to trace nil/empty page.");
    return;
  }
  tallyDebug(config, "Trace begin page:%s", page->c_str());
  reportAdditionEvent(false, appkey, false);
  // Only a page whose timing really starts touches the session. It does so as an activation, so
  // beginning a page after the time-out opens a new session; a duplicate or refused page leaves
  // the session as it is.
  switch (
      pageTimings_.begin(*page, parts_.clock.monotonicNow(), config.maxParallelTimingEvents())) {
    case TallyTimings::Begin::kStarted:
      tallyDebug(config, "set timedPageDis success,%s", page->c_str());
      touchSession(true, appkey);
      break;
    case TallyTimings::Begin::kDuplicate:
      tallyDebug(config, "[ERROR]Duplicate entry page %s", page->c_str());
      break;
    case TallyTimings::Begin::kFull:
      tallyDebug(config, "[ERROR]Too many parallel page events in memory.");
      break;
  }
}

void Tally::trackDirectPageViewEnd(const std::optional<std::string>& page, const Key& appkey,
                                   bool isRealTime) {
  TallyConfig& config = parts_.config;
  if (!config.statEnable()) return;
  if (emptyText(page)) {
    tallyDebug(config, "[ERROR]Failed to trace nil/empty page.");
    return;
  }
  // A page that never began reports nothing: the session is looked at only for a page whose
  // start is known.
  std::optional<platform::MonotonicTime> start = pageTimings_.end(*page);
  if (!start) {
    tallyDebug(config, "[ERROR]NULL entry for page:%s", page->c_str());
    return;
  }
  uint32_t sid = touchSession(false, appkey);
  int64_t duration = elapsedSeconds(parts_.clock, *start);
  auto event = std::make_shared<TallyPageView>(parts_.clock);
  event->page = page;
  {
    std::lock_guard sessionLock(sessionMutex_);
    // The referrer is the page whose view ended last: after A and then B have ended, B's event
    // names A. Reading and replacing lastPage_ under one lock keeps that chain whole when two
    // pages end at once.
    event->refer = lastPage_;
    lastPage_ = page;
  }
  event->sid = sid;
  // Whole seconds are cut, not rounded, and the least reported is 1: 2.9 seconds gives 2 and 0.4
  // seconds gives 1.
  event->duration = duration <= 0 ? 1 : static_cast<uint32_t>(duration);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(event);
}

void Tally::trackException(const std::optional<TallyException>& exception, const Key& appkey,
                           bool isRealTime) {
  if (!trackingAllowed()) return;
  if (!exception) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil exception.");
    return;
  }
  auto event = std::make_shared<TallyErrorEvent>(parts_.clock);
  // The event carries a new id that does not become the current session, so later events keep the
  // earlier one. Drawing it also restarts the report count, so the limit in reportEvent() does not
  // hold this event back because of those before it.
  event->sid = newSessionId();
  event->error = exception->reason + "\n" + describeStack(exception->callStackSymbols);
  // Tells an exception with its stack from the plain error text of trackError(), which writes 0.
  event->attr = 1;
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(event);
}

void Tally::trackError(const std::optional<std::string>& error, const Key& appkey,
                       bool isRealTime) {
  if (!trackingAllowed()) return;
  if (emptyText(error)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty error.");
    return;
  }
  auto event = std::make_shared<TallyErrorEvent>(parts_.clock);
  event->error = error;
  event->attr = 0;
  commitStamped(event, appkey, isRealTime);
}

void Tally::trackCustomEvent(const std::optional<std::string>& eventId, base::ArrayRef args,
                             const Key& appkey, bool isRealTime) {
  if (!trackingAllowed()) return;
  // Only a missing id is refused here; an empty one is tracked, unlike in the key-value and timed
  // forms.
  if (!eventId) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil event_id.");
    return;
  }
  reportAdditionEvent(false, std::nullopt, false);
  auto event = std::make_shared<TallyCustomEvent>(parts_.clock);
  event->eventID = eventId;
  event->args = std::move(args);
  commitStamped(event, appkey, isRealTime);
}

void Tally::trackCustomKeyValueEvent(const std::optional<std::string>& eventId,
                                     base::DictionaryRef props, const Key& appkey,
                                     bool isRealTime) {
  if (!trackingAllowed()) return;
  if (emptyText(eventId)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  reportAdditionEvent(false, std::nullopt, false);
  auto event = std::make_shared<TallyCustomEvent>(parts_.clock);
  event->eventID = eventId;
  event->kvs = std::move(props);
  commitStamped(event, appkey, isRealTime);
}

// Names a timed event by its id and argument values, so the same event can be timed in parallel
// with different arguments. Id "buy" with "a" and 2 gives "buy[a2"; no array and an empty one both
// give "buy[". The end call must pass equal arguments in the same order. The property form opens
// with "{" instead, which keeps the two kinds apart in eventTimings_.
std::string Tally::timingKey(const std::string& eventId, const base::ArrayRef& args) {
  std::string key = eventId + "[";
  if (args) {
    for (const base::Value& v : *args) key += describe(v);
  }
  return key;
}

std::string Tally::timingKey(const std::string& eventId, const base::DictionaryRef& props) {
  std::string key = eventId + "{";
  if (props) {
    props->forEach([&](const std::string& k, const base::Value& v) {
      key += k + describe(v);
      return true;
    });
  }
  return key;
}

void Tally::beginTiming(const std::string& key, const std::string& eventId) {
  TallyConfig& config = parts_.config;
  switch (eventTimings_.begin(key, parts_.clock.monotonicNow(), config.maxParallelTimingEvents())) {
    case TallyTimings::Begin::kStarted:
      break;
    case TallyTimings::Begin::kDuplicate:
      tallyDebug(config, "[ERROR]Duplicate key %s for event_id:%s", key.c_str(), eventId.c_str());
      break;
    case TallyTimings::Begin::kFull:
      tallyDebug(config, "[ERROR]Too many parallel events in memory.");
      break;
  }
}

void Tally::trackCustomEventBegin(const std::optional<std::string>& eventId, base::ArrayRef args,
                                  const Key& appkey) {
  if (!trackingAllowed()) return;
  if (emptyText(eventId)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  reportAdditionEvent(false, appkey, false);
  beginTiming(timingKey(*eventId, args), *eventId);
}

void Tally::trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId,
                                          base::DictionaryRef props, const Key& appkey) {
  if (!trackingAllowed()) return;
  if (emptyText(eventId)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  reportAdditionEvent(false, appkey, false);
  beginTiming(timingKey(*eventId, props), *eventId);
}

void Tally::trackCustomEventEnd(const std::optional<std::string>& eventId, base::ArrayRef args,
                                const Key& appkey, bool isRealTime) {
  if (!trackingAllowed()) return;
  if (emptyText(eventId)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  // The key is built before endTiming() runs, because the fill function moves args into the event
  // and leaves nothing to build it from.
  std::string key = timingKey(*eventId, args);
  endTiming(
      key, *eventId, [&](TallyCustomEvent& event) { event.args = std::move(args); }, appkey,
      isRealTime);
}

void Tally::trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId,
                                        base::DictionaryRef props, const Key& appkey,
                                        bool isRealTime) {
  if (!trackingAllowed()) return;
  if (emptyText(eventId)) {
    tallyDebug(parts_.config, "[ERROR]Failed to trace nil/empty event_id.");
    return;
  }
  std::string key = timingKey(*eventId, props);
  endTiming(
      key, *eventId, [&](TallyCustomEvent& event) { event.kvs = std::move(props); }, appkey,
      isRealTime);
}

// Finishes a timing for both event forms: takes the start out by its key, lets fill put the
// arguments or properties into the event, and commits it with its duration in whole seconds, at
// least 1. fill runs before this returns and only when a start was found.
void Tally::endTiming(const std::string& key, const std::string& eventId,
                      const std::function<void(TallyCustomEvent&)>& fill, const Key& appkey,
                      bool isRealTime) {
  // Nothing is said before the first timed event began.
  if (!eventTimings_.everBegun()) return;
  std::optional<platform::MonotonicTime> start = eventTimings_.end(key);
  if (!start) {
    tallyDebug(parts_.config, "[ERROR]NULL key %s for event_id:%s", key.c_str(), eventId.c_str());
    return;
  }
  int64_t duration = elapsedSeconds(parts_.clock, *start);
  auto event = std::make_shared<TallyCustomEvent>(parts_.clock);
  event->eventID = eventId;
  fill(*event);
  event->duration = duration <= 0 ? 1 : static_cast<uint32_t>(duration);
  commitStamped(event, appkey, isRealTime);
}

void Tally::reportKoko(const std::optional<std::string>& koko, const Key& appkey, bool isRealTime) {
  if (!trackingAllowed()) return;
  // Set before the calls below, since reportAdditionEvent() sends nothing while the configuration
  // has no koko. If the touch opens a session, that session's own addition event already goes out
  // under the new value.
  parts_.config.setKoko(koko);
  touchSession(false, appkey);
  reportAdditionEvent(true, appkey, isRealTime);
}

void Tally::reportAccount(const std::optional<std::string>& account, uint32_t type,
                          const std::optional<std::string>& ext, const Key& appkey,
                          bool isRealTime) {
  if (!trackingAllowed()) return;
  TallyConfig& config = parts_.config;
  config.setAccount(account);
  // Only the low byte is passed on, as a signed value: types 0 to 127 are unchanged and 300
  // becomes 44.
  config.setAccountType(static_cast<int8_t>(type & 0xff));
  config.setAccountExt(ext);
  touchSession(false, appkey);
  reportAccountEvent(appkey, isRealTime);
}

void Tally::reportAppMonitorStat(std::shared_ptr<TallyAppMonitorStat> stat, const Key& appkey,
                                 bool isRealTime) {
  if (!trackingAllowed()) return;
  if (!stat || !stat->interface) {
    tallyDebug(parts_.config,
               "[ERROR]Invalid arguments for reportAppMonitorStat:NULL stat object or null "
               "interface name in stat object.");
    return;
  }
  auto event = std::make_shared<TallyMonitorStatEvent>(parts_.clock);
  event->stat = std::move(stat);
  commitStamped(event, appkey, isRealTime);
}

void Tally::trackGameUser(const std::optional<std::string>& uid,
                          const std::optional<std::string>& world,
                          const std::optional<std::string>& level, const Key& appkey,
                          bool isRealTime) {
  if (!trackingAllowed()) return;
  if (!uid) {
    tallyDebug(parts_.config, "[ERROR]Invalid arguments for trackGameUser: null uid.");
    return;
  }
  auto event = std::make_shared<TallyGameUserEvent>(parts_.clock);
  event->uid = uid;
  event->world = world;
  event->level = level;
  commitStamped(event, appkey, isRealTime);
}

void Tally::commitStamped(std::shared_ptr<TallyEvent> event, const Key& appkey, bool isRealTime) {
  // The touch comes before the commit, so when it opens a session, as on the first event after
  // midnight, the session event is committed ahead of this one and both carry the new id.
  event->sid = touchSession(false, appkey);
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(std::move(event));
}

void Tally::reportAdditionEvent(bool forced, const Key& appkey, bool isRealTime) {
  TallyConfig& config = parts_.config;
  if (!config.statEnable()) return;
  if (!forced && additionReported_.load()) return;
  // Marked even when no koko is set, so the unforced calls made by page and custom events get past
  // this point just once. A koko set later is reported through the forced calls of reportKoko()
  // and openSession().
  additionReported_ = true;
  if (!config.koko()) return;
  auto event = std::make_shared<TallyAdditionEvent>(parts_.clock);
  event->sid = currentSessionId();
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(event);
}

void Tally::reportAccountEvent(const Key& appkey, bool isRealTime) {
  TallyConfig& config = parts_.config;
  if (!config.statEnable() || !config.account()) return;
  auto event = std::make_shared<TallyAccountEvent>(parts_.clock);
  event->sid = currentSessionId();
  event->appkey = appkey;
  event->isRealTime = isRealTime;
  commitEvent(event);
}

// ---- lifecycle ---------------------------------------------------------------------------------

void Tally::onWillApplicationResignActive() {
  if (parts_.config.statEnable()) touchSession(false);
  if (auto page = currentPage()) {
    tallyDebug(parts_.config, "nil != [[Tally getInstance] currentPage] ,currentPage is %s",
               page->c_str());
    // The direct form leaves currentPage_ set, which is how onDidApplicationBecomeActive() knows
    // the page to begin again. Time spent inactive is thus left out of the page's duration.
    trackDirectPageViewEnd(page, std::nullopt, false);
  }
}

void Tally::onWillApplicationEnterBackground() {
  if (parts_.config.statEnable()) touchSession(false);
}

void Tally::onDidApplicationBecomeActive() {
  if (parts_.config.statEnable()) touchSession(true);
  if (auto page = currentPage()) trackDirectPageViewBegin(page, std::nullopt);
}

void Tally::onWillApplicationEnterForeground() {
  if (parts_.config.statEnable()) touchSession(true);
}

void Tally::onWillApplicationWillTerminate() {
  tallyDebug(parts_.config, "Tally shutdown.");
  parts_.store.close();
}

// ---- pipeline ----------------------------------------------------------------------------------

void Tally::commitEvent(std::shared_ptr<TallyEvent> event) {
  if (!started_) {
    base::log("[WARN]Tally's init method is NOT invoked.");
    if (!pending_.add(std::move(event))) {
      base::log("[ERROR]Too many cached sending events befor Tally started.");
    }
    return;
  }
  pending_.drain([this](std::shared_ptr<TallyEvent> pending) { reportEvent(std::move(pending)); });
  reportEvent(std::move(event));
}

void Tally::reportEvent(std::shared_ptr<TallyEvent> event) {
  TallyConfig& config = parts_.config;
  if (!event) {
    tallyDebug(config, "[WARN]NULL event to report.");
    return;
  }
  int32_t limit = config.maxSessionStatReportCount();
  // A limit of 100 lets the 100th event of a session through and drops the 101st; zero or less
  // means no limit. The count covers every event queued here, including those the strategy later
  // discards, and newSessionId() sets it back to 0.
  if (limit > 0 && sessionReportCount_.load() >= static_cast<uint32_t>(limit)) return;
  sessionReportCount_ += 1;
  // The task shares ownership of the event but holds a bare this, so the Tally must outlive the
  // tasks still queued.
  parts_.queues.submit(TallyQueue::kAnalysis,
                       [this, event = std::move(event)] { applyReportStrategy(event); });
}

// Runs on the analysis queue and decides what becomes of one event. A real-time event counts as
// strategy 1 whatever is configured. Without a network the event is stored, except under strategy
// 7, which needs Wi-Fi and discards the event without it.
void Tally::applyReportStrategy(const std::shared_ptr<TallyEvent>& event) {
  TallyConfig& config = parts_.config;
  // Asked again because statistics may have been turned off between the commit and this task.
  if (!config.statEnable()) return;
  if (config.debugEnable()) {
    tallyDebug(config, "Report event :%s", event->toJsonString(parts_.events).c_str());
  }
  int32_t strategy = event->isRealTime ? 1 : config.reportStrategy();
  auto reachability = TallyReachability::reachabilityForInternetConnection(parts_.reachability);
  bool reachable = reachability && reachability->isReachable();
  bool wifi = reachability && reachability->isReachableViaWiFi();
  TallyStore& store = parts_.store;
  if (strategy == 7 && !wifi) {
    tallyDebug(config, "Disard event since no active wifi network.");
    return;
  }
  if (strategy != 7 && !reachable) {
    tallyDebug(config, "Store event since no active network.");
    store.storeEvent(event, {});
    return;
  }
  // Smart reporting sends at once on Wi-Fi in place of the configured strategy. Strategy 7 is left
  // out, so its events never reach the store.
  if (strategy != 7 && config.smartReporting() && wifi) strategy = 1;

  switch (strategy) {
    case 1:
      sendNow(event);
      break;
    case 2:
      store.storeEvent(event, [this, &store] {
        TallyConfig& c = parts_.config;
        // Counted in the callback, after the store has dealt with this event. With a minimum of
        // 30, the 29th stored event is only logged and the 30th sends a batch of 30.
        if (store.storedEventCount() >= c.minBatchReportCount()) {
          store.sendCachedEvents(static_cast<int32_t>(c.minBatchReportCount()));
        } else {
          tallyDebug(c, "Stored event count:%u", store.storedEventCount());
        }
      });
      break;
    case 3:
    case 6:
      // Stored only. Strategy 3 is sent at the start and at each new session; under 6 the events
      // wait for commitCachedStats() or for a real-time or smart send that takes the store along.
      store.storeEvent(event, {});
      break;
    case 4:
      if (wifi) {
        sendNow(event);
      } else {
        store.storeEvent(event, {});
      }
      break;
    case 5: {
      store.storeEvent(event, {});
      platform::UserDefaults& defaults = parts_.defaults;
      const int64_t now = static_cast<uint32_t>(parts_.clock.unixSeconds());
      const int64_t sent = defaults.integerForKey("TALLY_SDK_DATA_SENT_TS");
      const auto period = std::chrono::minutes(config.sendPeriodMinutes());
      bool due = false;
      // Zero means that no date was ever saved. The first event then only starts the period and
      // nothing is sent yet.
      bool stamp = sent == 0;
      // The dates must match for the kept time to belong to the saved stamp. The period is looked
      // at only when an event arrives: with 60 minutes, an event after 59 minutes is just stored,
      // and the next one from 60 minutes on sends the stored events.
      if (sent != 0 && sendStamp_ && sendStamp_->date == sent) {
        // Stamped by this run: the period is time that passed, asleep or not, whatever the wall
        // clock says.
        due = parts_.clock.elapsedSince(sendStamp_->time) >= period;
      } else if (sent != 0) {
        // A stamp an earlier run left has only its date. One after now (the clock was set back)
        // starts the period again rather than holding the events until the clock reaches it.
        due = now >= sent && now - sent >= std::chrono::seconds(period).count();
        stamp = now < sent;
      }
      if (due) store.sendCachedEvents(-1);
      if (due || stamp) {
        // Date and elapsed-time stamp are renewed together from the same moment, so the next event
        // finds them equal and measures by time that passed.
        defaults.setInteger("TALLY_SDK_DATA_SENT_TS", now);
        sendStamp_ = SendStamp{now, parts_.clock.bootNow()};
        (void)defaults.synchronize();  // a failed write stays pending; the time is kept in memory
      }
      break;
    }
    case 7:
      // The result is ignored: an event that fails to go out under this strategy is not stored for
      // later.
      parts_.dispatcher.sendEvent(event, [](bool) {});
      break;
    default:
      tallyDebug(config, "Not supported report strategy:%d", strategy);
      break;
  }
}

// Sends an event at once without leaving older ones behind. If any are stored, the event joins
// them and the store sends them together. Otherwise it goes straight to the dispatcher: success
// also sends whatever was stored in the meantime, and failure stores the event for a later
// attempt.
void Tally::sendNow(const std::shared_ptr<TallyEvent>& event) {
  TallyStore& store = parts_.store;
  if (store.storedEventCount() > 0) {
    store.storeEvent(event, [&store] { store.sendCachedEvents(-1); });
    return;
  }
  parts_.dispatcher.sendEvent(event, [&store, event](bool success) {
    if (success) {
      store.sendCachedEvents(-1);
    } else {
      store.storeEvent(event, {});
    }
  });
}

}  // namespace portico::sdk::stats
