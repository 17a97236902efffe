#pragma once

namespace portico::sdk::account {

// The operator account SDK's contract with the rest of the application: the facade the login
// plug-in calls, the replies and delegate it hands back, and its well-known names. The SDK
// supplies the real facade (installed by the application's launcher). Header only. Main thread
// only.
class OpAccountFacade {
 public:
  virtual ~OpAccountFacade() = default;
  // TODO: the login calls, once the SDK exists.
};

}  // namespace portico::sdk::account
