#include "tests/e2e/PrivateNames.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/E2EFixture.h"

namespace portico::testing {

namespace {

constexpr const char* kSystemTrust = "/etc/ssl/certs/ca-certificates.crt";

// The shell that makes the mounts and then becomes the program: $1 the hosts file, $2 the trust
// store (empty: the system's stays), the rest the program's argv.
constexpr const char* kMounter =
    "mount --bind \"$1\" /etc/hosts || exit 125\n"
    "if [ -n \"$2\" ]; then mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt || exit 125; "
    "fi\n"
    "shift 2\n"
    "exec \"$@\"\n";

std::string wholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivateNames::PrivateNames(const std::filesystem::path& dir, const std::string& caFile)
    : hosts_(dir / "hosts") {
  setHosts({});
  if (!caFile.empty()) {
    trust_ = dir / "ca-certificates.crt";
    std::string system = wholeFile(kSystemTrust);
    if (!system.empty() && system.back() != '\n') system += '\n';
    writeFile(trust_, system + wholeFile(caFile));
  }
}

bool PrivateNames::available(std::string& why) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("unshare", "unshare", "-m", "sh", "-c", "mount --bind /etc/hosts /etc/hosts",
             static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    why = "no mount namespace with a private /etc/hosts can be made here (unshare -m)";
    return false;
  }
  return true;
}

void PrivateNames::setHosts(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  for (const auto& [address, name] : entries) text += address + " " + name + "\n";
  // In place (the same file, truncated), never by a rename: the mount holds the file itself.
  std::ofstream out(hosts_, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
}

std::vector<std::string> PrivateNames::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped = {"unshare",       "-m",           "sh", "-c", kMounter, "sh",
                                      hosts_.string(), trust_.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace portico::testing
