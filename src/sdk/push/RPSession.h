#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"
#include "sdk/push/RPAddressController.h"
#include "sdk/push/RPNotificationQueue.h"

namespace portico::sdk::push {

class RPClient;
class RPRequest;
class RPLoginRequest;
class RPReceivedPacket;
class RPRegistrationResponse;
class RPLoginResponse;
class RPDeviceTokenReportResponse;
class RPMessageDispatch;
class RPTcpSocket;
class RPUdpSocket;
class RPUDPReport;

// Drops messages already seen (the last kRememberedIds ids, so that what a server sends again
// after a reconnection is announced once) and announces new ones as
// "kRPNetworkDidReceiveMessageNotification" on the main loop, with the session's other
// notifications, through a bounded queue (RPNotificationQueue). Worker thread only.
class RPMessageCenter {
 public:
  static constexpr size_t kRememberedIds = 4096;

  explicit RPMessageCenter(RPClient& client);
  ~RPMessageCenter();
  // Announces a message not seen before. False when the main loop's queue refused it (it is
  // full): the message is not remembered then, so that it is announced when sent again. Once
  // queue() is full the caller takes no more messages until its room callback has run.
  bool dispachMessage(const RPMessageDispatch& dispatch);
  // Hands a notification without user info to the main loop, after the messages before it.
  void post(const char* name);
  const std::deque<uint32_t>& receivedMsgIdsArray() const { return receivedMsgIds_; }
  RPNotificationQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<RPNotificationQueue> queue_;
  std::deque<uint32_t> receivedMsgIds_;  // oldest first
  std::unordered_set<uint32_t> receivedMsgIdSet_;
};

// Keeps the device connected to the push server: discovery, one TCP connection and one UDP
// report socket, registration on first run, login on every connection, a heartbeat every 290 s,
// requests queued until login (at most 21) and acknowledged within 10 s, reports queued until
// login (at most 8), and reconnection after 2, 5, 20, 300, 300... s (500 s while the network is
// unreachable). Tells the application about the connection through the five notifications.
// A server sending faster than the application takes its messages waits: once logged in, the
// connection's packets are not taken while the main loop's queue is full, nor while the requests
// waiting to be written would push out the oldest with the next receipt. Before the login answer
// the connection is read, and the messages read then are dropped as out of place.
// Thread rule: the push worker's loop only.
class RPSession {
 public:
  explicit RPSession(RPClient& client);
  ~RPSession();
  RPSession(const RPSession&) = delete;
  RPSession& operator=(const RPSession&) = delete;

  // Starts a connection when none is under way.
  void setup();
  // Ends the connection and schedules the next setup().
  void close();
  // The next request id.
  uint16_t getRId() { return rId_++; }
  // The entry points of all traffic.
  void sendRequest(std::shared_ptr<RPRequest> request);
  void sendUdpReport(std::shared_ptr<RPUDPReport> report);

  bool isSetuped() const { return isSetuped_; }
  bool isConnected() const { return isConnected_; }
  bool isLogin() const { return isLogin_; }
  uint32_t sessionID() const { return sessionID_; }
  uint16_t serverVersion() const { return serverVersion_; }
  size_t blockedRequestCount() const { return tcpBlockedQueue_.size(); }
  size_t sendingRequestCount() const { return tcpSendingQueue_.size(); }
  size_t blockedReportCount() const { return udpBlockedQueue_.size(); }
  // The delay of the reconnection scheduled last (for tests and logs).
  std::optional<platform::Duration> lastReconnectDelay() const { return lastReconnectDelay_; }
  RPAddressController& addressController() { return *addressController_; }
  RPClient& client() { return client_; }

  // Called by received packets.
  void onRegisterRespond(const RPRegistrationResponse& response);
  void onLoginRespond(const RPLoginResponse& response);
  void onAckOrRespReceived(const RPReceivedPacket& packet);
  void onDeviceTokenReportResponse(const RPDeviceTokenReportResponse& response);
  void onMessageDispatch(const RPMessageDispatch& dispatch);
  // A request's acknowledgement timer fired.
  void onAckTimeoutForRequest(RPRequest* request);
  // Closes the session when `request` is not answered within the time-out (see above).
  void armAckTimeout(RPRequest& request);
  // Whether the connection's packets wait: the main loop's queue is full, or the requests waiting
  // to be written are about to push out the oldest.
  bool isReceivePaused() const { return receivePaused_; }

 private:
  void addressControllerDidUpdated();
  void connectWithCoreAddress(const RPAddress& core, const RPAddress& report);
  void connectionDidSetup(RPTcpSocket& socket);
  void connectionDidClose(RPTcpSocket& socket);
  void connectionSendQueueEmpty(RPTcpSocket& socket);
  void doRegisterOrLogin();
  void doLogin();
  void enqueueRequest(std::shared_ptr<RPRequest> request);
  void doSendTcpRequest(std::shared_ptr<RPRequest> request);
  void doSendUdpReport(const std::shared_ptr<RPUDPReport>& report);
  void sendAllBlockedUdpReports();
  void reenqueueSendingRequests();
  void dropSockets();
  void startHeartbeatTimer();
  void stopHeartbeatTimer();
  void startDelaySetupTimer();
  void stopDelaySetupTimer();
  bool networkReachable() const;
  void updateReceivePaused();

  RPClient& client_;
  platform::RunLoop& loop_;
  uint16_t serverVersion_ = 0;
  uint16_t rId_;
  std::unique_ptr<RPAddressController> addressController_;
  std::shared_ptr<RPLoginRequest> loginRequest_;
  std::unique_ptr<RPUdpSocket> udpReportSocket_;
  std::deque<std::shared_ptr<RPUDPReport>> udpBlockedQueue_;
  std::unique_ptr<RPTcpSocket> tcpConnectionSocket_;
  std::deque<std::shared_ptr<RPRequest>> tcpBlockedQueue_;
  std::deque<std::shared_ptr<RPRequest>> tcpSendingQueue_;
  std::unique_ptr<platform::Timer> heartbeatTimer_;
  size_t delaySetupTimeIntervalIndex_ = 0;
  std::unique_ptr<platform::Timer> delaySetupTimer_;
  std::optional<platform::Duration> lastReconnectDelay_;
  bool isSetuped_ = false;
  bool isConnected_ = false;
  bool isLogin_ = false;
  uint32_t sessionID_ = 0;
  bool mainQueueFull_ = false;  // the main loop's queue filled up and has had no room since
  bool droppedBeforeLogin_ = false;  // this connection's dropped messages have been logged
  bool receivePaused_ = false;
  platform::WeakFactory<RPSession> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::sdk::push
