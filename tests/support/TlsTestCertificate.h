#pragma once

#include <filesystem>
#include <string>

namespace portico::testing {

// A throw-away certificate authority and a server certificate it signed, made with OpenSSL and
// written as PEM files into a folder the test owns. The server certificate names "localhost" and
// 127.0.0.1 and is valid from an hour ago for a day. Hand certificateFile()/privateKeyFile() to
// LoopbackHttpServer and caFile() to the client that should trust the server. Thread rule: any
// thread; the files live as long as the folder.
class TlsTestCertificate {
 public:
  // Generates the keys and certificates into `folder` (which must exist). Aborts the test program
  // when OpenSSL fails.
  explicit TlsTestCertificate(const std::filesystem::path& folder);

  const std::string& caFile() const { return caFile_; }
  const std::string& certificateFile() const { return certificateFile_; }
  const std::string& privateKeyFile() const { return privateKeyFile_; }

 private:
  std::string caFile_;
  std::string certificateFile_;
  std::string privateKeyFile_;
};

}  // namespace portico::testing
