#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// A push server on 127.0.0.1, all ports chosen by the system, served by a thread of its own:
// - two UDP server-information ports (the first and second discovery ports): each checks the
//   128-byte request and answers with a scripted JSON text, or stays silent;
// - a TCP port speaking the push protocol: it decodes every packet (10-byte header), registers
//   devices, checks logins (uid and the MD5 of the password it issued), answers heartbeats and
//   tag/alias requests (with an ack, and the result as a type-20 dispatch), confirms device-token
//   reports, and pushes dispatches, at most window() without a receipt (16 unless set), resending
//   those after a reconnection; every receipt is checked field by field against its dispatch.
//   What the client does not take waits in the server's send buffer (unsentBytes());
// - a UDP report port that checks each datagram's length field and "UC" and keeps its JSON.
// Anything that breaks the protocol is recorded in errors(). kill() closes every socket (connects
// are then refused); restart() opens them again on the same ports. After every event it posts an
// empty callback to `wake` so a test's runUntil() re-checks its predicate. Thread-safe.
class LoopbackPushServer {
 public:
  // One packet the client sent, decoded.
  struct Packet {
    uint8_t version = 0;
    uint8_t command = 0;
    uint16_t rid = 0;
    uint32_t sessionID = 0;
    std::string body;
  };

  explicit LoopbackPushServer(platform::RunLoop* wake = nullptr);
  ~LoopbackPushServer();
  LoopbackPushServer(const LoopbackPushServer&) = delete;
  LoopbackPushServer& operator=(const LoopbackPushServer&) = delete;

  uint16_t sisPort() const { return sisPort_; }
  uint16_t sisAltPort() const { return sisAltPort_; }
  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t reportPort() const { return reportPort_; }
  // The JSON text the discovery ports answer with by default: the TCP and report ports here.
  std::string defaultSisReply() const;

  // ---- Script.
  // The discovery reply of the first (index 0) or second port; none: that port stays silent.
  void setSisReply(int index, std::optional<std::string> json);
  // Answer discovery requests from the other port instead of the one asked.
  void setSisReplyFromWrongPort(bool wrong);
  void setServerVersion(uint16_t version);
  // With false, heartbeats and tag/alias requests get no acknowledgement.
  void setAcks(bool acks);
  // A non-zero status refuses logins with that status.
  void setLoginStatus(uint16_t status);
  void setRegistrationStatus(uint16_t status);
  // The code tag/alias requests are answered with; none: they get no answer at all.
  void setTagAliasCode(std::optional<int> code);
  // Queues a message for the device; it goes out while a logged-in connection exists.
  void sendDispatch(uint32_t messageID, std::string content, uint8_t messageType = 1);
  // Queues messages of type 1, each an id and its content, in one step.
  void sendDispatches(std::vector<std::pair<uint32_t, std::string>> messages);
  // The dispatches sent without a receipt before the server waits; SIZE_MAX floods.
  void setWindow(size_t window);
  // Out of place, as no sound server does: every login is first followed by `count` dispatches of
  // type 1 (ids from 1,000,000 on, never resent, so a receipt for one is an error), then answered.
  void setDispatchesBeforeLoginAnswer(uint32_t count);
  // With false, logins get no answer at all.
  void setLoginAnswered(bool answered);
  // With true, receipts are checked and counted but complete nothing: every dispatch sent stays
  // outstanding and goes out again after a reconnection.
  void setIgnoreReceipts(bool ignore);
  // Closes every socket; restart() opens them again on the same ports.
  void kill();
  void restart();
  // Closes the current TCP connection only.
  void dropConnection();

  // ---- What happened.
  std::vector<std::string> errors() const;
  std::vector<std::string> sisRequests() const;  // each 128 bytes
  std::vector<Packet> packets() const;
  std::vector<std::string> reports() const;  // JSON texts
  std::vector<uint32_t> receiptedMessageIDs() const;
  size_t receiptCount() const;
  std::vector<std::string> tagAliasRequests() const;  // JSON texts
  int count(uint8_t command) const;
  int connectionCount() const;
  int loginCount() const;
  bool loggedIn() const;
  uint32_t lastUid() const;
  size_t unreceiptedCount() const;
  // Bytes written to the connection that the system has not taken yet: the client reads slower
  // than the server sends.
  size_t unsentBytes() const;
  // The most unsentBytes() has been.
  size_t mostUnsentBytes() const;
  // Receipts naming an earlier sending of a dispatch that was sent again meanwhile.
  int staleReceiptCount() const;

 private:
  struct Dispatch {
    uint32_t messageID;
    std::string content;
    uint8_t messageType;
    uint16_t rid = 0;
  };
  void run();
  void notify();
  void openSockets();
  void closeSockets();
  void closeConnection();
  void onTcpBytes();
  void handlePacket(const std::string& packet);
  // Appends a packet to what goes out; `flush` writes what the system takes now.
  void sendPacket(uint8_t version, uint8_t command, uint16_t rid, const std::string& body,
                  bool flush = true);
  void flushOutbound();
  void pumpDispatches();
  void onSis(int fd, int index);
  void onReport();
  void runOnServer(std::function<void()> step);
  void error(std::string text);

  platform::RunLoop* wake_;
  uint16_t sisPort_ = 0, sisAltPort_ = 0, tcpPort_ = 0, reportPort_ = 0;
  int wakeFd_ = -1;
  // Sockets: touched by the server thread only (steps run there too).
  int sisFd_[2] = {-1, -1};
  int listenFd_ = -1;
  int connFd_ = -1;
  int reportFd_ = -1;
  std::string inbound_;
  std::string outbound_;     // written to the connection once the system takes it
  size_t outboundSent_ = 0;  // bytes at the front of outbound_ already written

  mutable std::mutex mutex_;
  std::condition_variable stepDone_;
  std::deque<std::function<void()>> steps_;  // guarded by mutex_
  uint64_t stepsRun_ = 0;                    // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  // Script and records, guarded by mutex_.
  std::optional<std::string> sisReply_[2];
  bool sisWrongPort_ = false;
  uint16_t serverVersion_ = 1;
  bool acks_ = true;
  size_t window_ = 16;
  uint32_t dispatchesBeforeLoginAnswer_ = 0;
  uint32_t nextEarlyMessageID_ = 1000000;
  bool loginAnswered_ = true;
  bool ignoreReceipts_ = false;
  size_t unsentBytes_ = 0;
  size_t mostUnsentBytes_ = 0;
  uint16_t loginStatus_ = 0;
  uint16_t registrationStatus_ = 0;
  std::optional<int> tagAliasCode_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> sisRequests_;
  std::vector<Packet> packets_;
  std::vector<std::string> reports_;
  std::vector<uint32_t> receipted_;
  std::vector<std::string> tagAliasRequests_;
  std::map<uint8_t, int> counts_;
  int connections_ = 0;
  int logins_ = 0;
  bool loggedIn_ = false;
  uint32_t sessionID_ = 0;
  uint32_t nextSession_ = 500;
  std::map<uint32_t, std::string> passwords_;  // uid → password issued
  uint32_t nextUid_ = 1000;
  uint32_t uid_ = 0;
  uint16_t nextRid_ = 1;
  std::deque<Dispatch> waiting_;                     // not yet sent on this connection
  std::deque<Dispatch> outstanding_;                 // sent, no receipt yet
  std::map<uint32_t, std::set<uint16_t>> sentRids_;  // message id → request ids it went out with
  int staleReceipts_ = 0;
  std::thread thread_;
};

}  // namespace portico::testing
