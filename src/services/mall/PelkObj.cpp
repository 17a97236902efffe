/*
 * Turns a points-mall reply into the plug-in answer for the page call that made it.
 */
#include "services/mall/PelkObj.h"

#include "container/PluginResult.h"
#include "services/mall/PelkUesManager.h"

namespace portico::services::mall {

void PelkObj::receiveData() { receiveData(*this); }

void PelkObj::receiveData(const NetWorkResponse& reply) {
  if (plugin_ == nullptr) return;
  const std::optional<std::string>& text = reply.contentString();
  // A reply without content text goes out as a default base::Value, so the page can tell it from
  // an empty text.
  container::PluginResult result = container::PluginResult::resultWithStatus(
      container::CommandStatus::OK, text ? base::Value(*text) : base::Value());
  plugin_->answerCall(
      callbackId_, result,
      reply.result() ? container::AnswerKind::Success : container::AnswerKind::Error,
      container::Answer::Now);
}

}  // namespace portico::services::mall
