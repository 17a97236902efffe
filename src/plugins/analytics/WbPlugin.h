#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"

namespace portico::plugins {

// Lets pages report analytics events and the user's identity to the usage-analytics agent (the
// context's usage agent facade): "onEvent" (event id under "value", optional count under "key"),
// "onEventJSON" (event id under "key", percent-escaped JSON payload under "value"),
// "postUserIdentifier" ("userIdentifier": a text, or a number bound as its text; missing or null
// unbinds the user; a boolean, list or dictionary is refused with the error answer) and
// "functiontest" (nothing). Every action answers the
// page's success callback with status 1 "OK" at once (Answer::Now); an event
// action without a text event id posts nothing and answers the error callback with status 9
// "Error", and so does "postUserIdentifier" when the identifier could not be stored. Without an
// installed agent the actions answer all the same. Main thread only.
class WbPlugin : public container::PTPlugin {
 public:
  explicit WbPlugin(const container::PluginContext& context);

  void functiontest(base::Array& arguments, base::Dictionary& options);
  void onEvent(base::Array& arguments, base::Dictionary& options);
  void onEventJSON(base::Array& arguments, base::Dictionary& options);
  void postUserIdentifier(base::Array& arguments, base::Dictionary& options);

  // The callback id of the latest action.
  std::string callbackId() const;
  void setCallbackId(std::string callbackId);

 private:
  void answer(bool ok);

  mutable std::mutex mutex_;
  std::string callbackId_;  // guarded by mutex_
};

}  // namespace portico::plugins
