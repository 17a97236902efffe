#pragma once

#include <filesystem>

namespace portico::testing {

// OpenSSL's system policy as older systems had it: TLS 1.0 and 1.1 permitted (MinProtocol TLSv1,
// security level 0). Under it a client that sets no minimum of its own completes a handshake with
// a server that speaks only TLS 1.0, so a test that such a server is refused shows the client's
// own setting at work rather than the system's. The configuration is written into `folder` (for
// OPENSSL_CONF of a program the test starts: file()) and loaded into this process at once;
// destroying the object loads the system's policy again. Aborts the test program when OpenSSL
// cannot load it. Test thread only, while no TLS connection is being set up.
class PermissiveOpenSslPolicy {
 public:
  explicit PermissiveOpenSslPolicy(const std::filesystem::path& folder);
  ~PermissiveOpenSslPolicy();
  PermissiveOpenSslPolicy(const PermissiveOpenSslPolicy&) = delete;
  PermissiveOpenSslPolicy& operator=(const PermissiveOpenSslPolicy&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path neutral_;
};

}  // namespace portico::testing
