/*
 * Turns vibration requests into asynchronous D-Bus calls according to what is known of feedbackd:
 * sent when it is present, refused when it is absent, counted while the lookup runs. The service
 * callbacks then settle the count, either sending that many triggers or dropping them.
 */
#include "platform/device/dbus/FeedbackdVibrator.h"

#include <gio/gio.h>

#include "base/Log.h"

namespace portico::platform {

FeedbackdVibrator::FeedbackdVibrator(std::string appId)
    : appId_(std::move(appId)),
      service_(BusKind::kSession, kBusName, true,
               BusService::Callbacks{
                   .appeared =
                       [this] {
                         for (; waiting_ > 0; --waiting_) trigger();
                       },
                   .vanished =
                       [this] {
                         if (waiting_ > 0) base::log("Vibration: feedbackd is not running");
                         waiting_ = 0;
                       },
               }) {}

bool FeedbackdVibrator::vibrate() {
  service_.need();
  switch (service_.state()) {
    case BusService::State::kAbsent:
      return false;
    case BusService::State::kUnknown:
      // Requests are all alike, so a number is enough: three made during the lookup leave 3 here,
      // and three triggers follow when feedbackd appears.
      ++waiting_;
      return true;
    case BusService::State::kPresent:
      trigger();
      return true;
  }
  return false;
}

void FeedbackdVibrator::trigger() {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "profile", g_variant_new_string(kProfile));
  // Building the arguments consumes the hints builder, so it is not cleared here.
  service_.call(
      kPath, kInterface, "TriggerFeedback",
      g_variant_new("(ssa{sv}i)", appId_.c_str(), kEvent, &hints, -1),
      [](GVariant* reply, const GError* error) {
        if (reply == nullptr) {
          base::log(std::string("Vibration: feedbackd refused: ") + (error ? error->message : ""));
        }
      });
}

}  // namespace portico::platform
