#pragma once

#include <memory>

namespace portico::platform {

// Whether `a` and `b` stand for one object, alive or gone: they share its ownership. Unlike the
// object's address, which the next object made may reuse once it is freed, this never takes one
// object for another: a weak pointer keeps the ownership record it compares by until it goes.
// Two empty pointers are the same (no object).
template <typename A, typename B>
bool sameObject(const std::weak_ptr<A>& a, const std::weak_ptr<B>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace portico::platform
