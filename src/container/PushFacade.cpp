/*
 * Supplies a push facade whose setup, registration and notification calls do nothing and whose
 * shared UDID is an empty string, so a caller can hold it without null tests.
 */
#include "container/PushFacade.h"

namespace portico::container {
namespace {

class InertPushFacade final : public PushFacade {
 public:
  void registerForRemoteNotificationTypes(int) override {}
  void setupWithOption(const base::DictionaryRef&) override {}
  void registerDeviceToken(const base::Bytes&) override {}
  void handleRemoteNotification(const base::DictionaryRef&) override {}
  std::string sharedUDID() override { return {}; }
};

}  // namespace

std::shared_ptr<PushFacade> makeInertPushFacade() { return std::make_shared<InertPushFacade>(); }

}  // namespace portico::container
