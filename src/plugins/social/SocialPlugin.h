#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"

namespace portico::plugins::social {

// The base of the sharing, payment and login plug-ins: their answers to the page. Main thread
// only.
class SocialPlugin : public container::PTPlugin {
 public:
  using PTPlugin::PTPlugin;

 protected:
  // Status 1 ("OK" without a message) through the success callback.
  void answerOK(const std::string& callbackId) {
    success(container::PluginResult::resultWithStatus(container::CommandStatus::OK), callbackId);
  }
  // Status 1 with `message` through the success callback.
  void answerSuccess(std::string_view message, const std::string& callbackId) {
    success(container::PluginResult::resultWithStatus(container::CommandStatus::OK,
                                                      base::Value(message)),
            callbackId);
  }
  // Status 9 with `message` through the error callback.
  void answerError(std::string_view message, const std::string& callbackId) {
    error(container::PluginResult::resultWithStatus(container::CommandStatus::Error,
                                                    base::Value(message)),
          callbackId);
  }
  // The installation answer: `yes` as a success when installed, else `no` as an error.
  void answerInstalled(bool installed, std::string_view yes, std::string_view no,
                       const std::string& callbackId) {
    if (installed) {
      answerSuccess(yes, callbackId);
    } else {
      answerError(no, callbackId);
    }
  }
};

}  // namespace portico::plugins::social
