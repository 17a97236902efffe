#include "base/Thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace portico::base {
namespace {

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

AlternateSignalStack::AlternateSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  // The guard page below the stack turns an overflow of the handler itself into a fault of its
  // own, instead of a write over whatever lies below.
  const size_t guard = pageSize();
  void* mapping = ::mmap(nullptr, guard + kAlternateSignalStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kAlternateSignalStackBytes;
  if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, guard + kAlternateSignalStackBytes);
    return;
  }
  mapping_ = mapping;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mapping_, pageSize() + kAlternateSignalStackBytes);
}

}  // namespace portico::base
