#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace portico::testing {

// Names and trust of the test's own for a program the test starts: the program runs in a mount
// namespace of its own (util-linux `unshare -m`) where /etc/hosts is a file the test writes, and
// the system's trust store (/etc/ssl/certs/ca-certificates.crt, which GnuTLS, so WebKit, and
// OpenSSL, so curl, read) holds the system's authorities and, when given, a test authority. The
// hosts file is rewritten in place, so that the mount stays on it: a name can move while the
// program runs. Pair it with a NetNamespace whose addresses the names lead to. Needs
// CAP_SYS_ADMIN: check available() and skip the test without it. Test thread only.
class PrivateNames {
 public:
  // Files in `dir` (which must exist); `caFile`, a PEM certificate the program trusts besides
  // the system's (none when empty).
  explicit PrivateNames(const std::filesystem::path& dir, const std::string& caFile = {});

  // Whether a mount namespace with these mounts can be made here; why not in `why`.
  static bool available(std::string& why);

  // Writes the hosts file anew, in place: localhost's lines and "address name" for each entry.
  void setHosts(const std::vector<std::pair<std::string, std::string>>& addressesAndNames);

  // `argv` (argv[0] looked up in PATH when it holds no '/') run inside the namespace, for
  // startProgram(). The program keeps the process id the returned command starts with.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path hosts_;
  std::filesystem::path trust_;
};

}  // namespace portico::testing
