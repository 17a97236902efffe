#include "plugins/social/PendingCall.h"

#include <utility>

#include "container/PTPlugin.h"

namespace portico::plugins::social {

bool PendingCall::keep(container::PTPlugin& plugin, std::string callbackId,
                       std::function<void()> dropped) {
  if (plugin.callerEnded()) return false;
  id_ = std::move(callbackId);
  // The tie goes with the call it was made for (take() or a later keep() drops it), so its
  // cleanup only ever finds its own call waiting.
  tie_ = plugin.tieToCaller([this, dropped = std::move(dropped)] {
    id_.clear();
    if (dropped) dropped();
  });
  return true;
}

std::string PendingCall::take() {
  tie_.reset();
  return std::exchange(id_, {});
}

}  // namespace portico::plugins::social
