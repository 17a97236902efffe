/*
 * Builds the push client's parts once a valid configuration is found, and passes application
 * events on to them. setup() creates the parts in order of dependency; until it succeeds, most
 * entry points return without doing anything. Events then become requests or UDP reports sent
 * through the network service's session, and packetContext() gathers the values that request
 * packets are built with. A repeating timer logs a reminder until a device token arrives or its
 * count runs out.
 */
#include "sdk/push/RPClient.h"

#include "base/Hex.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/storage/RegularFile.h"
#include "sdk/push/RPNetworkService.h"
#include "sdk/push/RPSession.h"
#include "sdk/push/RPTagAlias.h"
#include "sdk/push/RPUDPReport.h"
#include "sdk/push/RPUserDefaults.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

constexpr auto kWatchdogInterval = std::chrono::seconds(10);

// The position of `needle` in `haystack` ignoring ASCII case, from `from`; npos when absent.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from = 0) {
  // Callers use the position found in the lowered copy as an offset into the original text, so
  // lowering must not change the length.
  std::string lowerHay = base::text::toLower(haystack);
  std::string lowerNeedle = base::text::toLower(needle);
  return lowerHay.find(lowerNeedle, from);
}

}  // namespace

RPClient::RPClient(RPClientServices services, RPClientFacts facts)
    : services_(std::move(services)), facts_(std::move(facts)) {}

// The network service goes first, while the state its session was given through the client still
// exists. The tag manager's callbacks test networkService_, so from then on they find null and
// send nothing.
RPClient::~RPClient() {
  stopDevicetokenUpdatedCheckTimer();
  networkService_.reset();
  tagAliasMng_.reset();
}

void RPClient::setup() {
  if (facts_.bundleIdentifier.empty()) return;
  auto config = std::make_unique<RPPushConfig>();
  // The configuration is kept only after it has loaded, so a failure leaves pushConfig_ null and
  // isActive() false.
  if (!config->loadWithUrl(facts_.pushConfigUrl)) return;
  pushConfig_ = std::move(config);

  // Must exist before the network service is made, whose constructor takes this center to observe
  // and post reachability changes.
  clientNotificationCenter_ = std::make_shared<platform::NotificationCenter>();
  // The network service does not exist yet, so the callbacks look it up at each call instead of
  // holding a pointer. Without it the id is 0 and a request is dropped.
  tagAliasMng_ = std::make_unique<RPTagAlias>(
      workerLoop(), mainLoop(),
      [this] { return networkService_ ? networkService_->clientSession().getRId() : uint16_t{0}; },
      [this](std::unique_ptr<RPRequest> request) {
        if (networkService_) networkService_->clientSession().sendRequest(std::move(request));
      },
      [this] { return packetContext(); });
  messageCenter_ = std::make_unique<RPMessageCenter>(*this);
  loadApsEnvironment();
  // Needs the application key from the configuration, and must come before trySetupSession(),
  // which does nothing without these defaults.
  userDefaults_ = std::make_unique<RPUserDefaults>(
      services_.libraryDirectory, facts_.bundleIdentifier, pushConfig_->applicationKey(),
      services_.sharedUdid ? services_.sharedUdid() : std::string());
  networkService_ = std::make_unique<RPNetworkService>(*this);
  networkService_->trySetupSession();
  // The number of reminders, one per 10-second tick: 5 cover 50 seconds, 100 cover 1000. It
  // depends on apsEvironment_, so loadApsEnvironment() has to run earlier.
  devicetokenStatusCheckTimes_ =
      pushConfig_->configApsEnvironment() == 2 || apsEvironment_ == -1 ? 5 : 100;
  startDevicetokenUpdatedCheckTimer();
}

int RPClient::apsEnvironmentOfProfile(std::string_view text) {
  size_t key = findIgnoringCase(text, "aps-environment");
  if (key == std::string::npos) return -3;
  // Looks only near the key, so that a value elsewhere in the profile is not taken for it. In
  // "aps-environment</key><string>production</string>" the piece ends before the closing tag and
  // gives 2. If no closing tag starts and ends within 100 characters, the first 50 are searched
  // instead.
  std::string_view window = text.substr(key, 100);
  size_t close = findIgnoringCase(window, "</string>");
  std::string_view piece =
      close != std::string::npos ? window.substr(0, close) : text.substr(key, 50);
  if (findIgnoringCase(piece, "development") != std::string::npos) return 1;
  if (findIgnoringCase(piece, "production") != std::string::npos) return 2;
  return -4;
}

void RPClient::loadApsEnvironment() {
  apsEvironment_ = 0;
  if (!facts_.emProvisionUrl) {
    apsEvironment_ = -1;
    return;
  }
  // The profile is a regular file of the bundle, read without waiting on whatever else stands
  // there; a profile is small.
  constexpr uint64_t kMaximumProfileLength = uint64_t{4} << 20;
  base::Result<base::Bytes> bytes =
      platform::readRegularFile(*facts_.emProvisionUrl, kMaximumProfileLength);
  if (!bytes) {
    apsEvironment_ = -2;
    return;
  }
  // The profile is read as ISO Latin-1: every byte is one character, so ASCII searches on the
  // raw bytes find the same positions.
  apsEvironment_ = apsEnvironmentOfProfile(std::string(bytes->begin(), bytes->end()));
}

std::string RPClient::stringWithDeviceToken(const base::Bytes& token) { return base::toHex(token); }

// The first token wins for the life of this client; a later one is logged and dropped, even if it
// differs. userDefaults_ and networkService_ need no null check, because setup() has no early
// return after it sets pushConfig_.
void RPClient::updateDeviceToken(const base::Bytes& token) {
  if (!isActive()) return;
  if (devicetokenUpdated_) {
    RPLog(kRPLogError, "device token should NOT be updated for multi times");
    return;
  }
  stopDevicetokenUpdatedCheckTimer();
  devicetokenUpdated_ = true;
  // Stored before the session is tried and the report is sent, since packetContext() reads the
  // token from here.
  userDefaults_->setCurrentDeviceToken(stringWithDeviceToken(token));
  networkService_->trySetupSession();
  RPSession& session = networkService_->clientSession();
  session.sendRequest(std::make_shared<RPDeviceTokenReportRequest>(session.getRId()));
}

void RPClient::setTagAlias(RPSetTagAliasArg arg) {
  if (tagAliasMng_) {
    tagAliasMng_->setTagAlias(std::move(arg));
    return;
  }
  // Without its push configuration the client sends nothing; the caller still hears back, with
  // the code a request that got no answer ends with.
  RPLog(kRPLogError, "setTagsAlias request is not sent: the push service is not set up");
  if (!arg.callback) return;
  // The task owns the callback and its arguments, as `arg` is gone by the time the main loop runs
  // it.
  mainLoop().post([callback = std::move(arg.callback), tags = std::move(arg.tags),
                   alias = std::move(arg.alias)] { callback(kTagAliasTimedOut, tags, alias); });
}

void RPClient::reportActive(double time) {
  if (!isActive()) return;
  becomeActiveTime_ = time;
  // Two clocks are kept: the caller's time goes into the reports, while the loop's clock measures
  // the time in use, so setting the system clock does not distort it.
  becomeActiveAt_ = workerLoop().now();
  networkService_->clientSession().sendUdpReport(std::make_shared<RPUDPBecomeActiveReport>(time));
}

void RPClient::reportInactive(double time) {
  if (!isActive()) return;
  std::optional<double> used;
  if (becomeActiveAt_) {
    // Active at 100 s and inactive at 130.5 s on the loop's clock gives 30.5. Without an earlier
    // reportActive() the value stays empty, not zero.
    used = std::chrono::duration<double>(workerLoop().now() - *becomeActiveAt_).count();
  }
  networkService_->clientSession().sendUdpReport(
      std::make_shared<RPUDPResignActiveReport>(becomeActiveTime_, time, used));
}

void RPClient::handleRemoteNotification(int resultCode) {
  if (!isActive()) return;
  networkService_->clientSession().sendUdpReport(
      std::make_shared<RPUDPReceivedAPNSReport>("", resultCode));
}

void RPClient::onDidBecomeActive() {
  // Tries again because an earlier attempt gives up silently when there is no network or the state
  // is not verified.
  if (networkService_) networkService_->trySetupSession();
}

// Returns a copy that later changes do not reach. The null checks let it run before setup() has
// finished, when only the facts are filled in.
RPPacketContext RPClient::packetContext() const {
  RPPacketContext context;
  if (userDefaults_) {
    context.uid = userDefaults_->uid();
    context.password = userDefaults_->password();
    context.sharedUdid = userDefaults_->sharedUdid();
    context.currentDeviceToken = userDefaults_->currentDeviceToken();
  }
  context.bundleIdentifier = facts_.bundleIdentifier;
  context.bundleVersion = facts_.bundleVersion;
  context.systemVersion = facts_.systemVersion;
  context.modelName = facts_.modelName;
  if (pushConfig_) {
    context.applicationKey = pushConfig_->applicationKey();
    context.pushChannel = pushConfig_->pushChanel();
    context.configApsEnvironment = pushConfig_->configApsEnvironment();
  }
  context.apsEnvironment = apsEvironment_;
  return context;
}

void RPClient::startDevicetokenUpdatedCheckTimer() {
  // Cancels an earlier timer, so that two never count down together.
  stopDevicetokenUpdatedCheckTimer();
  devicetokenStatusCheckTimer_ =
      workerLoop().repeating(kWatchdogInterval, [this] { checkDevicetokenUpdated(); });
}

void RPClient::stopDevicetokenUpdatedCheckTimer() {
  if (!devicetokenStatusCheckTimer_) return;
  devicetokenStatusCheckTimer_->cancel();
  // Deleted later, because checkDevicetokenUpdated() calls this from inside the timer's own
  // callback.
  workerLoop().deleteSoon(std::move(devicetokenStatusCheckTimer_));
}

// Runs on each tick. With a count of 5, the ticks at 10 to 50 seconds log and the one at 60 finds
// the count at 0 and stops the timer.
void RPClient::checkDevicetokenUpdated() {
  if (!devicetokenUpdated_ && devicetokenStatusCheckTimes_ > 0) {
    --devicetokenStatusCheckTimes_;
    base::log(
        "Not get deviceToken yet. Maybe: your certificate not configured APNs? or current network "
        "is not so good so APNs registration failed?  or there is no APNs register code? Please "
        "refer to RPush docs.\n");
    return;
  }
  stopDevicetokenUpdatedCheckTimer();
}

}  // namespace portico::sdk::push
