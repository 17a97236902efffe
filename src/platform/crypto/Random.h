#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Value.h"

namespace portico::platform::crypto {

// Cryptographically strong random bytes from the kernel's generator. Thread-safe. The kernel
// generator does not fail once the system has booted; a failure aborts rather than hand out
// predictable bytes.
base::Bytes randomBytes(size_t count);

// A cryptographically strong random 32-bit number. Thread-safe.
uint32_t randomUInt32();

}  // namespace portico::platform::crypto
