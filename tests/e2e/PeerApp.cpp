// A messaging application installed beside Portico for the end-to-end tests, started through its
// desktop entry with the URL Portico opened: it plays Hallo or Koko with the fakes of
// tests/support (reading the request off the shared pasteboards as they do), logs what it
// decoded, and answers as they would, handing its reply URL to the running Portico with
// `portico --bundle B --home H --open-url URL`.
//
//   portico_peer_app --role hallo|koko --portico PROGRAM --bundle B --home H --log FILE URL
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/FakeHalloApp.h"
#include "tests/support/FakeKokoApp.h"

using namespace portico;

namespace {

int runProgram(const std::vector<std::string>& arguments) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role, program, bundle, home, logPath, url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--role")
      role = next();
    else if (a == "--portico")
      program = next();
    else if (a == "--bundle")
      bundle = next();
    else if (a == "--home")
      home = next();
    else if (a == "--log")
      logPath = next();
    else
      url = a;
  }
  std::ofstream log(logPath, std::ios::app);
  log << role << " opened " << url << "\n";

  auto loop = std::make_shared<platform::FakeRunLoop>();
  auto pasteboards =
      platform::PasteboardServer::create(platform::PasteboardServer::defaultFolder());
  if (!pasteboards.ok()) {
    log << "no pasteboards\n";
    return 1;
  }
  auto router = std::make_shared<platform::AppRouter>(loop, "com.peer." + role);
  std::string reply;
  router->setIncomingURLHandler([&](const std::string& u, const std::string&) { reply = u; });

  if (role == "hallo") {
    testing::FakeHalloApp hallo(router, *pasteboards);
    router->openURL(url);
    loop->runUntilIdle();
    base::DictionaryRef record = hallo.opened().empty() ? nullptr : hallo.opened()[0].record;
    base::DictionaryRef data = record ? record->get("dictInfoData").asDictionary() : nullptr;
    base::Value from = data ? data->get("fromAppID") : base::Value();
    base::Value text = data ? data->get("text") : base::Value();
    if (!from.isString()) {
      log << "hallo: no request record\n";
      return 1;
    }
    log << "hallo text " << (text.isString() ? *text.asString() : "-") << " from "
        << *from.asString() << "\n";
    router->setOwnURLSchemes({std::string(*from.asString())});
    auto answer = base::Dictionary::make({{"type", base::Value(3)},
                                          {"code", base::Value(0)},
                                          {"errDescription", base::Value("")},
                                          {"fromAppID", base::Value("halloopenapi")},
                                          {"toAppID", from}});
    hallo.answer(std::string(*from.asString()), answer, record);
    loop->runUntilIdle();
  } else if (role == "koko") {
    testing::FakeKokoApp koko(router, *pasteboards);
    router->openURL(url);
    loop->runUntilIdle();
    if (koko.opened().empty()) {
      log << "koko: not opened\n";
      return 1;
    }
    const auto& opened = koko.opened()[0];
    auto field = [&](const char* key) {
      auto it = opened.decoded.find(key);
      return it == opened.decoded.end() ? std::string("-") : it->second;
    };
    log << "koko " << opened.host << " title " << field("title") << " url " << field("url") << "\n";
    std::string callback = field("callback_name");
    router->setOwnURLSchemes({callback});
    koko.respond(callback, "0", "ok");
    loop->runUntilIdle();
  } else {
    log << "unknown role\n";
    return 2;
  }
  if (reply.empty()) {
    log << role << ": no reply\n";
    return 1;
  }
  log << role << " replies " << reply << "\n";
  log.flush();
  int status = runProgram({program, "--bundle", bundle, "--home", home, "--open-url", reply});
  // The test reads how the hand-over ended (a leak report included): its exit status, or minus
  // the signal that ended it.
  log << role << " handed over, exit status "
      << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)) << "\n";
  return 0;
}
