#include "sdk/stats/TallyConfig.h"

#include "platform/storage/Bundle.h"
#include "sdk/stats/TallyContext.h"
#include "sdk/stats/TallyDataConfigHolder.h"

namespace portico::sdk::stats {

TallyRegistrations TallyRegistrations::fromBundle(const platform::Bundle& bundle) {
  TallyRegistrations registrations;
  base::DictionaryRef dict =
      bundle.objectForInfoDictionaryKey("PorticoRegistrations").asDictionary();
  if (!dict) return registrations;
  base::Value url = dict->get("StatisticsReportURL");
  if (std::optional<std::string_view> text = url.asString(); text && !text->empty()) {
    registrations.reportURL = std::string(*text);
  }
  base::Value key = dict->get("StatisticsReportKey");
  if (std::optional<std::string_view> text = key.asString(); text && !text->empty()) {
    registrations.reportKey = std::string(*text);
  }
  return registrations;
}

TallyConfig::TallyConfig(TallyRegistrations registrations)
    : registrations_(std::move(registrations)) {
  channel_ = "appstore";
}

TallyConfig& TallyConfig::getInstance(TallyContext& context) { return context.config(); }

std::optional<std::string> TallyConfig::getCustomProperty(
    TallyContext& context, std::string_view key, std::optional<std::string> defaultValue) const {
  TallyDataConfigHolder* holder = context.configHolder();
  if (!holder) return defaultValue;
  base::Value value = holder->getAppProperty(key);
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isNull()) return defaultValue;
  return value.debugDescription();
}

}  // namespace portico::sdk::stats
