#include "sdk/stats/TallyContext.h"

#include "platform/Platform.h"
#include "platform/net/WiFiNetwork.h"
#include "platform/runloop/Clock.h"

namespace portico::sdk::stats {

TallyServices TallyServices::from(const platform::Platform& platform) {
  return TallyServices{platform.mainRunLoop,     platform.notificationCenter,
                       platform.sandbox,         platform.bundle,
                       platform.userDefaults,    platform.pasteboards,
                       platform.deviceProfile,   platform.urlLoader,
                       platform.reachability,    platform::net::WiFiNetwork::create(),
                       platform::Clock::system()};
}

namespace {

common::SharedUDIDServices sharedUDIDServices(const TallyServices& services) {
  std::shared_ptr<platform::Clock> clock = services.clock;
  return common::SharedUDIDServices{
      services.userDefaults, services.pasteboards, [clock] {
        auto seconds = std::chrono::duration<double>(clock->now().time_since_epoch());
        return base::Date{seconds.count()};
      }};
}

}  // namespace

TallyContext::TallyContext(TallyServices services, TallyRegistrations registrations)
    : services_(std::move(services)),
      config_(std::move(registrations)),
      sharedUDID_(TallySharedUDID::variant(), sharedUDIDServices(services_)),
      environment_(*services_.deviceProfile, *services_.clock, *services_.userDefaults,
                   *services_.bundle, sharedUDID_),
      // The store hands events up to be written and batches up to be sent: both reach parts
      // built after it, and only once the context is whole.
      store_(config_, queues_, *services_.sandbox, *services_.userDefaults, *services_.clock,
             environment_,
             TallyStore::Uplink{
                 [this](TallyEvent& event) { return event.toJsonString(eventSources_, false); },
                 [this](std::vector<std::string> texts, std::function<void(bool)> callback) {
                   dispatcher_.send(std::move(texts), std::move(callback));
                 }}),
      helper_(config_, environment_, store_, *services_.clock, *services_.wifi,
              TallyPasteboard(*services_.pasteboards, *services_.bundle)),
      // A configuration that cannot be applied is reported through the facade, built last.
      holder_(config_, helper_, store_,
              TallyDataConfigHolder::Reports{
                  [this](const std::string& error) { tally_.trackError(error); },
                  [this](const TallyException& exception) { tally_.trackException(exception); }}),
      eventSources_{config_, helper_, holder_, *services_.reachability, eventIndex_},
      dispatcher_(config_, queues_, *services_.urlLoader, eventSources_, holder_),
      tally_(Tally::Parts{config_, queues_, helper_, store_, holder_, dispatcher_, eventSources_,
                          *services_.clock, *services_.notificationCenter, *services_.userDefaults,
                          *services_.reachability}) {}

TallyContext::~TallyContext() {
  // The queues run what they already hold while every part is still alive; what those blocks
  // submit from now on is dropped. Requests fail at once from now on, so that a slow server
  // cannot hold up the close. The parts then go in reverse order, the facade first.
  dispatcher_.close();
  queues_.close();
}

void TallyContext::startWithAppkey(std::string_view appkey) { tally_.startWithAppkey(appkey); }

void TallyContext::trackCustomKeyValueEvent(std::string_view eventId, base::DictionaryRef props,
                                            const std::optional<std::string>& appkey,
                                            bool isRealTime) {
  tally_.trackCustomKeyValueEvent(std::string(eventId), std::move(props), appkey, isRealTime);
}

}  // namespace portico::sdk::stats
