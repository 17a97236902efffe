#pragma once

#include <cstdint>
#include <vector>

namespace portico::platform {

// Marks close-on-exec the descriptors a library opens without that flag while a call of ours runs
// in it: libcurl's wake-up and name-lookup socket pairs, the socket pair of every GStreamer bus,
// the files GStreamer's elements open. None of those libraries has an option that asks for the
// flag, and a descriptor without it passes to every program the process starts later: WebKit's
// web and network processes above all, which run a page's code and outlive the descriptor's use.
//
// The scope notes the descriptors that lack the flag when it begins; when it ends, every
// descriptor above 2 that lacks the flag and was not among them (the same number open on the same
// file) gets it. What the process inherited or opened before is left as it is.
//
// The flag is set after the fact: a program that another thread starts while the call runs may
// still get the descriptor. WebKit starts its processes on the main thread, so a scope around a
// call made there leaves them no such window; the process's own ways of starting programs hand
// them only the descriptors they name. Descriptors another thread opens without the flag meanwhile
// are marked as well, since they would reach a started program the same way. Reads /proc/self/fd;
// without it the scope does nothing.
//
// Thread rule: a scope is used on one thread; scopes on several threads do not disturb each other.
class CloseOnExecScope {
 public:
  CloseOnExecScope();
  // Marks the descriptors opened since the scope began (see above).
  ~CloseOnExecScope();
  CloseOnExecScope(const CloseOnExecScope&) = delete;
  CloseOnExecScope& operator=(const CloseOnExecScope&) = delete;

 private:
  // A descriptor without the flag: its number and the file it is open on.
  struct Open {
    int fd;
    uint64_t device;
    uint64_t inode;
    bool operator==(const Open&) const = default;
  };
  // The descriptors above 2 without close-on-exec now.
  static std::vector<Open> withoutCloseOnExec();

  std::vector<Open> before_;
};

// Runs `call` inside a CloseOnExecScope and answers what it answers: what a library opened
// during the call is closed on exec by the time the caller has the answer.
template <typename Call>
decltype(auto) closingOnExec(Call&& call) {
  CloseOnExecScope scope;
  return call();
}

}  // namespace portico::platform
