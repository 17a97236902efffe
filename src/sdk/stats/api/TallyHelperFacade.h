#pragma once

namespace portico::sdk::stats {

// The statistics SDK's contract with the rest of the system (its one user is the Parley SDK):
// the facade it calls, and the SDK's well-known names. The application's launcher makes the real
// one and hands it to the SDKs that use it. Header only. Thread-safe (the SDK confines its work to
// its own queues).
class TallyHelperFacade {
 public:
  virtual ~TallyHelperFacade() = default;
  // TODO: the event and configuration calls, once the SDK exists.
};

}  // namespace portico::sdk::stats
