/*
 * Gives the settings object its non-trivial parts: construction from the registrations, typed
 * lookup of an online property through the configuration holder, and the debug log that
 * `debugEnable` gates.
 */
#include "sdk/stats/TallyConfig.h"

#include <cstdarg>
#include <cstdio>

#include "base/Log.h"
#include "sdk/common/Registrations.h"
#include "sdk/stats/TallyDataConfigHolder.h"

namespace portico::sdk::stats {

void tallyDebug(const TallyConfig& config, const char* format, ...) {
  if (!config.debugEnable()) return;
  // Longer messages are cut at 2047 characters, since vsnprintf keeps one byte for the terminator.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  base::log(buffer);
}

TallyRegistrations TallyRegistrations::fromRegistrations(const base::DictionaryRef& registrations) {
  TallyRegistrations settings;
  common::readRegisteredText(registrations, "StatisticsReportURL", settings.reportURL);
  common::readRegisteredText(registrations, "StatisticsReportKey", settings.reportKey);
  return settings;
}

TallyConfig::TallyConfig(TallyRegistrations registrations)
    : registrations_(std::move(registrations)) {
  // Written without `textMutex_`: nobody else can hold the object during construction.
  channel_ = "appstore";
}

std::optional<std::string> TallyConfig::getCustomProperty(
    const TallyDataConfigHolder& holder, std::string_view key,
    std::optional<std::string> defaultValue) const {
  base::Value value = holder.getAppProperty(key);
  // Texts come back unquoted; any other non-null kind falls through to its debug description.
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isNull()) return defaultValue;
  return value.debugDescription();
}

}  // namespace portico::sdk::stats
