// The push session against a plain POSIX client, both talking to the loopback push server: the
// server pushes dispatches (at most 16 without a receipt) and each side answers every one with a
// receipt. The session also parses the content and posts a notification on the main loop per new
// message. Both report items_per_second (dispatches receipted).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/LinuxPlatform.h"
#include "bench/BenchCommandLine.h"
#include "platform/Platform.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "sdk/push/RPPacket.h"
#include "sdk/push/RPService.h"
#include "tests/support/LoopbackPushServer.h"

namespace {

namespace push = portico::sdk::push;
using portico::testing::LoopbackPushServer;

// Dispatches sent per iteration. Both benchmarks wait for this many receipts before an iteration
// ends, so the two times cover the same amount of work.
constexpr uint32_t kBatch = 2000;

// mkdtemp overwrites the six X characters in place and creates the folder, which is why it gets
// the string's own writable buffer.
std::filesystem::path tempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "push_bench.XXXXXX").string();
  return std::filesystem::path(mkdtemp(pattern.data()));
}

// The id is taken by reference so that it keeps rising across batches: the first sends 1 to 2000,
// the second 2001 to 4000. Each dispatch of a run thus has its own id and its own message text.
void dispatchBatch(LoopbackPushServer& server, uint32_t& nextId) {
  for (uint32_t i = 0; i < kBatch; ++i) {
    server.sendDispatch(nextId,
                        "{\"title\":\"t\",\"message\":\"m" + std::to_string(nextId) + "\"}");
    ++nextId;
  }
}

// Builds a platform in a temporary folder, points the session at the loopback server and waits for
// the login before timing starts. Each iteration then queues one batch and turns the loop until
// the server has counted its receipts.
void SessionReceipts(benchmark::State& state) {
  namespace base = portico::base;
  std::filesystem::path folder = tempFolder();
  std::filesystem::create_directories(folder / "bundle");
  (void)portico::platform::PropertyList::writeFile(
      folder / "bundle/Info.plist",
      base::Value(base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.bench.push")},
                                          {"CFBundleVersion", base::Value("1")}})),
      portico::platform::PropertyListFormat::XML);
  (void)portico::platform::PropertyList::writeFile(
      folder / "bundle/PushConfig.plist",
      base::Value(base::Dictionary::make({{"APP_KEY", base::Value("BENCHKEY0123456789abcdef")}})),
      portico::platform::PropertyListFormat::XML);
  // The two property lists must already be on disk here, as the platform is made from the bundle
  // folder that holds them.
  auto made = portico::app::makeLinuxPlatform({folder / "bundle", folder / "home", std::nullopt});
  if (!made.ok()) {
    state.SkipWithError("no platform");
    return;
  }
  std::unique_ptr<portico::platform::Platform> platform = std::move(*made);
  std::shared_ptr<portico::platform::RunLoop> loop = platform->mainRunLoop;
  // No wake-ups from the server: like the plain client, the session hears only its socket. A
  // coarse timer re-checks the end of a batch.
  LoopbackPushServer server;
  size_t posted = 0;
  portico::platform::ObserverToken observer = platform->notificationCenter->addObserver(
      push::kRPNetworkDidReceiveMessageNotification, nullptr,
      [&](const portico::platform::Notification&) { ++posted; });

  push::RPServiceServices services;
  services.mainLoop = loop;
  // Worker and main loop are the same object, so work the session posts to either one runs on this
  // thread, while runUntil is turning the loop.
  services.workerLoop = loop;
  services.notificationCenter = platform->notificationCenter;
  services.bundle = platform->bundle;
  services.userDefaults = platform->userDefaults;
  services.pasteboards = platform->pasteboards;
  services.deviceProfile = platform->deviceProfile;
  services.reachability = platform->reachability;
  services.libraryDirectory = platform->sandbox->libraryDirectory();
  // Every host is the loopback address and the ports come from the server object, so the session's
  // connections stay on this machine.
  services.addresses.sisHosts = {"127.0.0.1"};
  services.addresses.sisPorts = {server.sisPort(), server.sisAltPort()};
  services.addresses.connHost = "127.0.0.1";
  services.addresses.connFallback = "127.0.0.1";
  services.addresses.connPort = server.tcpPort();
  services.addresses.reportHost = "127.0.0.1";
  services.addresses.reportPorts = {server.reportPort(), server.reportPort()};
  auto service = std::make_unique<push::RPService>(std::move(services));
  std::unique_ptr<portico::platform::Timer> check =
      loop->repeating(std::chrono::milliseconds(1), [] {});
  service->registerDeviceToken(base::Bytes{0x01, 0x02});
  // The login is awaited outside the timed loop, leaving only dispatches and receipts in the
  // measurement.
  if (!loop->runUntil([&] { return server.loggedIn(); }, std::chrono::seconds(20))) {
    state.SkipWithError("the session did not log in");
    return;
  }
  uint32_t nextId = 1;
  size_t receipted = 0;
  for (auto _ : state) {
    dispatchBatch(server, nextId);
    // The total is cumulative because the server's receipt count is compared with it across
    // iterations: the third batch waits for 6000, not for 2000.
    receipted += kBatch;
    loop->runUntil([&] { return server.receiptCount() >= receipted; }, std::chrono::seconds(60));
  }
  state.SetItemsProcessed(static_cast<int64_t>(receipted));
  state.counters["notifications"] = static_cast<double>(posted);
  service.reset();
  // The condition never holds, so the loop turns for the full 50 ms and work still queued after
  // the service is gone can run. This happens while the observer and the platform still exist;
  // both are let go only afterwards.
  loop->runUntil([] { return false; }, std::chrono::milliseconds(50));
  observer.remove();
  platform.reset();
  std::filesystem::remove_all(folder);
}

// ---- The plain client: blocking setup, then poll(2) and the same framing and receipts.

bool writeAll(int fd, const portico::base::Bytes& bytes) {
  // send may accept only part of the data, so the loop continues from the first unsent byte. An
  // empty buffer counts as success without any call.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole packet (blocking).
bool readPacket(int fd, portico::base::Bytes& packet) {
  // The first two bytes hold the packet's total length, high byte first, counting themselves. For
  // 0x01 0x2C the length is 300, so 298 more bytes are read after them. MSG_WAITALL blocks until
  // the full amount is there, so a smaller result means an error or a closed connection.
  packet.resize(2);
  if (::recv(fd, packet.data(), 2, MSG_WAITALL) != 2) return false;
  size_t length = packet[0] << 8 | packet[1];
  // Six bytes is the least the batch loop below accepts as well. Refusing less also keeps length -
  // 2 from wrapping around to a huge unsigned value.
  if (length < 6) return false;
  packet.resize(length);
  return ::recv(fd, packet.data() + 2, length - 2, MSG_WAITALL) == static_cast<ssize_t>(length - 2);
}

void PlainSocketReceipts(benchmark::State& state) {
  LoopbackPushServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turns off Nagle's algorithm, so a small group of receipts leaves at once. The server stops at
  // 16 unreceipted dispatches, and a delayed receipt would hold up the next ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.tcpPort());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  // Filled in stages, and the order matters: these fields go into the registration, its answer
  // supplies the uid and password for the login, and the login's answer supplies the session id.
  // Receipts are built from the completed context.
  push::RPPacketContext context;
  context.sharedUdid = "iPhone0123456789abcdef01";
  context.bundleIdentifier = "com.bench";
  context.applicationKey = "BENCHKEY0123456789abcdef";
  context.currentDeviceToken = "0102";
  portico::base::Bytes packet;
  push::RPRegistrationRequest registration(1);
  if (!writeAll(fd, *registration.packetData(context)) || !readPacket(fd, packet)) {
    state.SkipWithError("no registration");
    return;
  }
  auto answer =
      push::RPReceivedPacket::packetWithBuffer(packet, static_cast<uint16_t>(packet.size()));
  auto* registered = dynamic_cast<push::RPRegistrationResponse*>(answer.get());
  context.uid = registered->uid();
  context.password = registered->password();
  push::RPLoginRequest login(2);
  if (!writeAll(fd, *login.packetData(context)) || !readPacket(fd, packet)) {
    state.SkipWithError("no login");
    return;
  }
  answer = push::RPReceivedPacket::packetWithBuffer(packet, static_cast<uint16_t>(packet.size()));
  context.sessionID = dynamic_cast<push::RPLoginResponse*>(answer.get())->sessionID();

  // Lives outside the timed loop because a read can end in the middle of a packet; the leftover
  // bytes are completed by the next read.
  portico::base::Bytes inbound;
  uint32_t nextId = 1;
  size_t receipted = 0;
  for (auto _ : state) {
    dispatchBatch(server, nextId);
    receipted += kBatch;
    size_t answered = 0;
    while (answered < kBatch) {
      // poll sleeps until data arrives or a second has passed. The read never blocks, so after a
      // timeout it returns a negative value and the loop goes back to waiting.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      uint8_t buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) continue;
      inbound.insert(inbound.end(), buffer, buffer + n);
      size_t at = 0;
      portico::base::Bytes receipts;
      // Takes every complete packet out of the buffer. With 650 bytes holding packets of 300 each,
      // at moves to 300 and then 600; the third header also says 300 but only 50 bytes remain, so
      // the loop stops and those 50 are kept.
      while (inbound.size() - at >= 6) {
        size_t length = inbound[at] << 8 | inbound[at + 1];
        if (inbound.size() - at < length) break;
        // A view into inbound and not a copy, so the buffer must not change while packets are
        // being parsed. The consumed bytes are erased only after the loop.
        std::span<const uint8_t> bytes(inbound.data() + at, length);
        at += length;
        auto parsed =
            push::RPReceivedPacket::packetWithBuffer(bytes, static_cast<uint16_t>(length));
        auto* dispatch = dynamic_cast<push::RPMessageDispatch*>(parsed.get());
        // Packets of other kinds get no receipt and do not count towards the batch. The position
        // has already moved past them, so skipping one does not stall the loop.
        if (dispatch == nullptr) continue;
        push::RPMessageReceipt receipt(*dispatch, context.uid);
        portico::base::Bytes out = *receipt.packetData(context);
        receipts.insert(receipts.end(), out.begin(), out.end());
        ++answered;
      }
      inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(at));
      // All receipts for one read go out in a single write, which saves a system call per
      // dispatch.
      if (!receipts.empty()) writeAll(fd, receipts);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(receipted));
  ::close(fd);
}

// Both cases are timed by the wall clock, because the time spent waiting for the server uses no
// CPU time on this thread and would be missing from the rate.
BENCHMARK(SessionReceipts)
    ->Name("dispatch_receipt/session")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PlainSocketReceipts)
    ->Name("dispatch_receipt/plain_socket")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return portico::bench::benchMain(argc, argv); }
