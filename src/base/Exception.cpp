/*
 * Composes exception text at construction and ends the process when a check fails.
 */
#include "base/Exception.h"

#include <cstdio>
#include <cstdlib>

namespace portico::base {

// what_ reads the members, not the moved-from parameters, so it must stay declared after name_ and
// reason_.
Exception::Exception(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_) {}

void checkFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace portico::base
