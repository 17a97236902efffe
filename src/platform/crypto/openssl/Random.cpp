// Random bytes from the kernel (getrandom), with OpenSSL's generator as a second source.
#include "platform/crypto/Random.h"

#include <errno.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "base/Exception.h"

namespace portico::platform::crypto {

base::Bytes randomBytes(size_t count) {
  base::Bytes out(count);
  size_t filled = 0;
  while (filled < count) {
    // May fill only part of the request or be interrupted by a signal; the loop then asks again
    // for the rest.
    ssize_t n = getrandom(out.data() + filled, count - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The bytes already filled are kept, and OpenSSL supplies only the remainder.
      break;
    }
  }
  if (filled < count) {
    PORTICO_CHECK(RAND_bytes(out.data() + filled, static_cast<int>(count - filled)) == 1);
  }
  return out;
}

uint32_t randomUInt32() {
  base::Bytes b = randomBytes(4);
  // The first byte is the lowest: 01 02 00 00 gives 513. Widening before the shift keeps b[3] <<
  // 24 out of signed overflow.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace portico::platform::crypto
