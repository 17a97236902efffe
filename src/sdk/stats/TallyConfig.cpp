#include "sdk/stats/TallyConfig.h"

#include "sdk/common/Registrations.h"
#include "sdk/stats/TallyContext.h"
#include "sdk/stats/TallyDataConfigHolder.h"

namespace portico::sdk::stats {

TallyRegistrations TallyRegistrations::fromRegistrations(const base::DictionaryRef& registrations) {
  TallyRegistrations settings;
  common::readRegisteredText(registrations, "StatisticsReportURL", settings.reportURL);
  common::readRegisteredText(registrations, "StatisticsReportKey", settings.reportKey);
  return settings;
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
