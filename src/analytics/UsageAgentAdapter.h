#pragma once

#include <memory>

#include "analytics/UsageAgent.h"
#include "analytics/api/UsageAgentFacade.h"

namespace portico::analytics {

// The application's usage agent behind its contract: each call goes to the agent. Main thread only
// (the agent does its own work on its queues).
class UsageAgentAdapter final : public UsageAgentFacade {
 public:
  explicit UsageAgentAdapter(std::shared_ptr<UsageAgent> agent) : agent_(std::move(agent)) {}

  void startWithAppKey(std::string_view appKey, int reportPolicy,
                       std::string_view serverURL) override {
    agent_->startWithAppKey(appKey, reportPolicy, serverURL);
  }
  void tracePage(std::string_view page) override { agent_->tracePage(page); }
  void postEvent(std::string_view eventId) override { agent_->postEvent(eventId); }
  void postEvent(std::string_view eventId, int64_t acc) override {
    agent_->postEvent(eventId, acc);
  }
  void postEventJSON(std::string_view eventId, std::string_view json) override {
    agent_->postEventJSON(eventId, json);
  }
  bool bindUserIdentifier(std::optional<std::string_view> userId) override {
    return agent_->bindUserIdentifier(userId);
  }

  UsageAgent& agent() { return *agent_; }

 private:
  std::shared_ptr<UsageAgent> agent_;
};

}  // namespace portico::analytics
