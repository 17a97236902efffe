#include "tests/e2e/PrivateXServer.h"

#include <signal.h>

#include <string>

#include "tests/e2e/E2EFixture.h"

namespace portico::testing {

PrivateXServer::PrivateXServer(const std::filesystem::path& dir, const std::string& screen) {
  // Xvfb picks a free display and writes its number to the descriptor given with -displayfd.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto [pid, number] = startProgramSayingLine(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen}, dir / "xvfb.txt");
  server_ = pid;
  if (number.empty()) return;
  name_ = ":" + number;
  connect();
}

std::unique_ptr<PrivateXServer> PrivateXServer::attach(const std::string& display) {
  std::unique_ptr<PrivateXServer> server(new PrivateXServer());
  server->name_ = display;
  server->connect();
  return server;
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  disconnect();
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  waitFor(server_);
  server_ = -1;
}

}  // namespace portico::testing
