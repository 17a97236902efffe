#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace portico::platform {

// The messages a web view refuses because no document it knows posted them: posts through the
// message handlers of a window its page engine's extension never vouched for (a frame whose
// scripts are off, whose handlers another window of the page reaches), or marked for a document
// that has ended. Each is logged, one line per page document at most (a page may post without
// end), naming the page's origin: the engine does not say which of its windows posted. Shared by
// the real and the fake web view, so that both log the same. Main thread only.
class UnvouchedPosts {
 public:
  // A message to the handler `name` was refused while the page's document `page` (0: none), of
  // `origin` (empty when unknown), showed.
  void refused(std::string_view name, uint64_t page, std::string_view origin);

 private:
  // The page document whose refusals have been logged.
  std::optional<uint64_t> loggedFor_;
};

}  // namespace portico::platform
