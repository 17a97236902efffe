/*
 * Runs a real squid process for a test: the constructor writes its configuration and starts it,
 * ready() polls the port until a connection is taken, and the destructor stops it. pid_ links
 * them: it stays -1 when squid or the needed helper is not installed, and then ready() returns
 * false without waiting.
 */
#include "tests/e2e/Squid.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::testing {

Squid::Squid(const std::filesystem::path& dir, const std::vector<std::string>& loopbackNames,
             const std::optional<Basic>& basic)
    : port_(unusedLoopbackPort()) {
  if (!std::filesystem::exists("/usr/sbin/squid")) return;
  const char* helper = "/usr/lib/squid/basic_ncsa_auth";
  if (basic && !std::filesystem::exists(helper)) return;
  std::filesystem::create_directories(dir);
  // Squid's own user reads its hosts and password files and writes its log there, past the test's
  // folder.
  ::chmod(dir.parent_path().c_str(), 0711);
  ::chmod(dir.c_str(), 0777);
  std::string authentication;
  if (basic) {
    writeFile(dir / "passwords", basic->user + ":" + basic->passwordHash + "\n");
    ::chmod((dir / "passwords").c_str(), 0644);
    // Squid takes the first http_access rule that matches, so this deny has to stand before "allow
    // localhost", which would otherwise let clients in without a password.
    authentication = std::string("auth_param basic program ") + helper + " " +
                     (dir / "passwords").string() + "\nauth_param basic realm " + basic->realm +
                     "\nacl staff proxy_auth REQUIRED\nhttp_access deny !staff\n";
  }
  std::string hosts;
  for (const std::string& name : loopbackNames) hosts += "127.0.0.1 " + name + "\n";
  writeFile(dir / "hosts", hosts);
  writeFile(dir / "squid.conf",
            "http_port 127.0.0.1:" + std::to_string(port_) +
                "\npid_filename none\naccess_log none\ncache_log " + (dir / "cache.log").string() +
                "\ncache_store_log none\n" + "coredump_dir " + dir.string() + "\nhosts_file " +
                (dir / "hosts").string() +
                "\nshutdown_lifetime 0 seconds\ncache deny all\n"
                "acl SSL_ports port 443\nacl CONNECT method CONNECT\n"
                "http_access deny CONNECT !SSL_ports\n" +
                authentication + "http_access allow localhost\nhttp_access deny all\n");
  // With -N squid stays in the foreground as one process, so pid_ is the process that the
  // destructor's SIGTERM must reach.
  pid_ = startProgram({"/usr/sbin/squid", "-N", "-f", (dir / "squid.conf").string()},
                      dir / "squid.out");
}

Squid::~Squid() {
  // The guard matters beyond tidiness: kill() with -1 signals every process the user may signal,
  // and with 0 the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The configured shutdown_lifetime of 0 seconds keeps this wait short, as squid does not linger
  // for open connections.
  waitFor(pid_);
}

bool Squid::ready(platform::RunLoop& loop) {
  return pid_ > 0 && pollUntil(
                         loop,
                         [this] {
                           // Each attempt takes a new socket, since one whose connect failed
                           // cannot portably be used again.
                           int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                           sockaddr_in address{};
                           address.sin_family = AF_INET;
                           address.sin_port = htons(port_);
                           address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                           bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                                                 sizeof address) == 0;
                           ::close(fd);
                           return open;
                         },
                         std::chrono::seconds(30));
}

}  // namespace portico::testing
