#pragma once

#include <string>

#include "services/mall/NetWorkResponse.h"

namespace portico::services::mall {

class PelkUesManager;

// The reply object of one shop action call: the points-mall reply plus the page's callback id and
// the plug-in that answers it. Made anew for every call, never shared between calls. Main thread
// only.
class PelkObj : public NetWorkResponse {
 public:
  const std::string& callbackId() const { return callbackId_; }
  void setCallbackId(std::string callbackId) { callbackId_ = std::move(callbackId); }
  // The plug-in whose web view receives the answer (not owned: the plug-in outlives the calls it
  // hears, and answers only through its own notification observer).
  PelkUesManager* plugin() const { return plugin_; }
  void setPlugin(PelkUesManager* plugin) { plugin_ = plugin; }

  // Answers the call: status 1 with contentString() as the message, through the success callback
  // when result() holds and the error callback otherwise.
  void receiveData();
  // The same answer for this call's callback id, with the result and content text of `reply`.
  void receiveData(const NetWorkResponse& reply);

 private:
  std::string callbackId_;
  PelkUesManager* plugin_ = nullptr;
};

}  // namespace portico::services::mall
