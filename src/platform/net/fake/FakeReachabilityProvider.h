#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/Reachability.h"

namespace portico::platform::net {

// A scripted reachability provider for tests. Every target reads the flags the test set for its
// key (the address text for address targets and numeric names, the name otherwise), or the
// default flags. Setting flags posts the callback, on its loop, to every scheduled target whose
// flags changed, as the real provider does after a network change. Thread rule: thread-safe;
// callbacks run on the loop a target was scheduled on.
class FakeReachabilityProvider : public ReachabilityProvider {
 public:
  FakeReachabilityProvider();
  ~FakeReachabilityProvider() override;

  base::Result<std::unique_ptr<ReachabilityTarget>> createWithName(
      std::string_view hostName) override;
  base::Result<std::unique_ptr<ReachabilityTarget>> createWithAddress(
      const SocketAddress& address) override;

  // Flags of targets without flags of their own (initially kReachabilityFlagsReachable).
  void setDefaultFlags(uint32_t flags);
  // Flags of the targets for `address` (port ignored) / for the name `hostName`.
  void setFlags(const SocketAddress& address, uint32_t flags);
  void setFlags(std::string_view hostName, uint32_t flags);
  // Posts the current flags to every scheduled target even when unchanged (the platform may
  // report a change that leaves the flags as they were).
  void fireChanges();

  // When false, flags() fails with an error (the platform could not read them).
  void setFlagsReadable(bool readable);
  // When true, createWithName/createWithAddress fail.
  void setCreationFails(bool fails);
  // When true, scheduleWithRunLoop fails.
  void setSchedulingFails(bool fails);

  // The number of targets alive / currently scheduled.
  size_t targetCount() const;
  size_t scheduledCount() const;

  struct State;

 private:
  void notify(bool onlyChanged);

  std::shared_ptr<State> state_;
};

}  // namespace portico::platform::net
