#include "sdk/push/RPSession.h"

#include <algorithm>
#include <random>

#include "base/Log.h"
#include "sdk/push/RPClient.h"
#include "sdk/push/RPNetworkService.h"
#include "sdk/push/RPPacket.h"
#include "sdk/push/RPTagAlias.h"
#include "sdk/push/RPTcpSocket.h"
#include "sdk/push/RPUDPReport.h"
#include "sdk/push/RPUdpSocket.h"
#include "sdk/push/RPUserDefaults.h"
#include "sdk/push/RPUtilities.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::sdk::push {
namespace {

constexpr auto kAckTimeout = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kHeartbeatInterval = std::chrono::seconds(290);
constexpr int kReconnectDelays[] = {2, 5, 20, 300};
constexpr int kLaterReconnectDelay = 300;
constexpr int kUnreachableReconnectDelay = 500;
constexpr size_t kMaxBlockedRequests = 21;
constexpr size_t kMaxBlockedReports = 8;

void post(RPClient& client, const char* name) {
  if (RPMessageCenter* center = client.messageCenter()) {
    center->post(name);
  } else {
    RPPostNotification(client.mainLoop(), client.services().notificationCenter, name, nullptr);
  }
}

}  // namespace

// ---- What received packets do.

void RPReceivedPacket::handleReceipt(RPSession&) {}

void RPRegistrationResponse::handleReceipt(RPSession& session) {
  session.onAckOrRespReceived(*this);
  session.onRegisterRespond(*this);
}

void RPLoginResponse::handleReceipt(RPSession& session) {
  session.onAckOrRespReceived(*this);
  session.onLoginRespond(*this);
}

void RPDeviceTokenReportResponse::handleReceipt(RPSession& session) {
  session.onAckOrRespReceived(*this);
  session.onDeviceTokenReportResponse(*this);
}

void RPAck::handleReceipt(RPSession& session) { session.onAckOrRespReceived(*this); }

void RPMessageDispatch::handleReceipt(RPSession& session) { session.onMessageDispatch(*this); }

// ---- Message centre.

RPMessageCenter::RPMessageCenter(RPClient& client)
    : queue_(std::make_shared<RPNotificationQueue>(client.services().mainLoop,
                                                   client.services().notificationCenter)) {}

RPMessageCenter::~RPMessageCenter() { queue_->setRoomCallback(nullptr); }

bool RPMessageCenter::dispachMessage(const RPMessageDispatch& dispatch) {
  if (receivedMsgIdSet_.count(dispatch.messageID()) > 0) return true;
  if (!queue_->post(kRPNetworkDidReceiveMessageNotification, dispatch.getDispatchMessageUserInfo(),
                    true)) {
    return false;
  }
  if (receivedMsgIds_.size() >= kRememberedIds) {
    receivedMsgIdSet_.erase(receivedMsgIds_.front());
    receivedMsgIds_.pop_front();
  }
  receivedMsgIdSet_.insert(dispatch.messageID());
  receivedMsgIds_.push_back(dispatch.messageID());
  return true;
}

void RPMessageCenter::post(const char* name) { queue_->post(name, nullptr, false); }

// ---- Session.

RPSession::RPSession(RPClient& client)
    : client_(client),
      loop_(client.workerLoop()),
      rId_(static_cast<uint16_t>(std::random_device{}())) {
  addressController_ = std::make_unique<RPAddressController>(
      loop_, client.services().addresses,
      [this] {
        RPSisRequestFields fields;
        std::optional<std::string> carrier = client_.services().deviceProfile
                                                 ? RPCarrierName(*client_.services().deviceProfile)
                                                 : std::nullopt;
        int status =
            client_.networkService() ? client_.networkService()->currentNetworkStatus() : 0;
        fields.networkType = RPNetworkType(status, carrier);
        fields.carrierName = carrier;
        if (RPUserDefaults* defaults = client_.userDefaults()) {
          fields.uid = defaults->uid();
          fields.appKey = defaults->appkey();
        }
        return fields;
      },
      client.services().resolve,
      [this] { return client_.userDefaults() ? client_.userDefaults()->sisHostIndex() : 0u; });
  addressController_->setDidUpdate([this] { addressControllerDidUpdated(); });
  if (RPMessageCenter* center = client_.messageCenter()) {
    // The main loop made room: take the connection's packets again, on the worker.
    center->queue().setRoomCallback([worker = &loop_, alive = alive_.weak()] {
      worker->post([alive] {
        if (std::shared_ptr<RPSession> self = alive.lock()) {
          self->mainQueueFull_ = false;
          self->updateReceivePaused();
        }
      });
    });
  }
}

RPSession::~RPSession() {
  // No room callback posts to the worker once the session is gone.
  if (RPMessageCenter* center = client_.messageCenter()) center->queue().setRoomCallback(nullptr);
  alive_.invalidate();
  close();
  stopDelaySetupTimer();
}

void RPSession::updateReceivePaused() {
  // Once logged in, the server's packets wait while the main loop's queue is full, and while the
  // requests waiting to be written would push out the oldest with the next receipt. A connection
  // that is logging in is always read: its login answer must not wait for the main loop.
  receivePaused_ =
      isLogin_ && (mainQueueFull_ || tcpBlockedQueue_.size() + 1 >= kMaxBlockedRequests);
  if (tcpConnectionSocket_) tcpConnectionSocket_->setReceivePaused(receivePaused_);
}

bool RPSession::networkReachable() const {
  return client_.networkService() != nullptr &&
         client_.networkService()->currentNetworkStatus() > 0;
}

void RPSession::setup() {
  if (isSetuped_) return;
  isSetuped_ = true;
  stopDelaySetupTimer();
  if (networkReachable()) {
    addressController_->updateAddresses();
  } else {
    close();
  }
}

void RPSession::addressControllerDidUpdated() {
  if (!isSetuped_) return;
  connectWithCoreAddress(addressController_->coreAddress(), addressController_->reportAddress());
}

void RPSession::connectWithCoreAddress(const RPAddress& core, const RPAddress& report) {
  dropSockets();
  droppedBeforeLogin_ = false;
  RPTcpSocket::Delegate delegate;
  delegate.connectionDidSetup = [this](RPTcpSocket& s) { connectionDidSetup(s); };
  delegate.connectionDidClose = [this](RPTcpSocket& s) { connectionDidClose(s); };
  delegate.didReceiveElement = [this](RPTcpSocket& s, std::shared_ptr<RPReceivedPacket> packet) {
    if (&s == tcpConnectionSocket_.get()) packet->handleReceipt(*this);
  };
  delegate.connectionSendQueueEmpty = [this](RPTcpSocket& s) { connectionSendQueueEmpty(s); };
  tcpConnectionSocket_ = std::make_unique<RPTcpSocket>(loop_, core.host, core.port,
                                                       std::move(delegate), kConnectTimeout);
  // While the main loop's queue is full the new connection waits like the old one.
  updateReceivePaused();
  if (!tcpConnectionSocket_->setup()) {
    close();
    return;
  }
  // Reports go to a connected socket; its own results need no answer.
  udpReportSocket_ = std::make_unique<RPUdpSocket>(loop_, RPUdpSocket::Delegate{});
  if (!udpReportSocket_->connectToHost(report.host, report.port)) close();
}

void RPSession::connectionDidSetup(RPTcpSocket& socket) {
  if (&socket != tcpConnectionSocket_.get()) return;
  isConnected_ = true;
  post(client_, kRPNetworkDidSetupNotification);
  doRegisterOrLogin();
}

void RPSession::connectionDidClose(RPTcpSocket& socket) {
  if (&socket != tcpConnectionSocket_.get()) return;
  close();
}

void RPSession::doRegisterOrLogin() {
  RPUserDefaults* defaults = client_.userDefaults();
  if (defaults != nullptr && defaults->uid() != 0 && defaults->password()) {
    doLogin();
  } else {
    sendRequest(std::make_shared<RPRegistrationRequest>(getRId()));
  }
}

void RPSession::doLogin() {
  if (!loginRequest_) loginRequest_ = std::make_shared<RPLoginRequest>(getRId());
  sendRequest(loginRequest_);
}

void RPSession::onRegisterRespond(const RPRegistrationResponse& response) {
  if (isLogin_) return;
  if (response.statusCode() == 0) {
    post(client_, kRPNetworkDidRegisterNotification);
    if (RPUserDefaults* defaults = client_.userDefaults()) {
      defaults->setUid(response.uid(), response.password());
      // The registration carried the current token.
      defaults->setUploadedDeviceToken(defaults->currentDeviceToken());
    }
    doLogin();
    return;
  }
  RPLog(kRPLogError, "Rpush register error: service failed with error code : " +
                         std::to_string(response.statusCode()) + "; retry....");
  close();
}

void RPSession::onLoginRespond(const RPLoginResponse& response) {
  if (isLogin_) return;
  if (response.statusCode() != 0) {
    if (RPUserDefaults* defaults = client_.userDefaults()) defaults->setUid(0, std::nullopt);
    close();
    return;
  }
  sessionID_ = response.sessionID();
  serverVersion_ = response.serverVersion();
  post(client_, kRPNetworkDidLoginNotification);
  isLogin_ = true;
  delaySetupTimeIntervalIndex_ = 0;
  startHeartbeatTimer();
  if (tcpConnectionSocket_) tcpConnectionSocket_->setCareAllDataSent(true);
  updateReceivePaused();
  sendAllBlockedUdpReports();
}

void RPSession::onDeviceTokenReportResponse(const RPDeviceTokenReportResponse& response) {
  if (response.statusCode() != 0) return;
  RPUserDefaults* defaults = client_.userDefaults();
  if (defaults == nullptr) return;
  defaults->setUploadedDeviceToken(defaults->currentDeviceToken());
  base::log("upload device token success! \ntoken: " +
            defaults->uploadedDeviceToken().value_or(std::string()));
}

void RPSession::onMessageDispatch(const RPMessageDispatch& dispatch) {
  // A server dispatches only to a session it has logged in, after the login answer, which is
  // read before what follows it. A dispatch read before that answer is out of place: it is dropped
  // (no id remembered, no receipt, nothing for the main loop), so that a server flooding a
  // connection it has not logged in, which is read until the login times out, costs no memory.
  if (!isLogin_) {
    if (!droppedBeforeLogin_) {
      droppedBeforeLogin_ = true;
      RPLog(kRPLogWarning, "messages sent before the login was answered are dropped");
    }
    return;
  }
  if (dispatch.messageType() == kRPTagAliasResultMessageType) {
    if (client_.tagAliasMng() && dispatch.messageContent()) {
      client_.tagAliasMng()->doSetTagsAliasCallbackWithRetJson(*dispatch.messageContent());
    }
    return;
  }
  RPMessageCenter* center = client_.messageCenter();
  if (center != nullptr && !center->dispachMessage(dispatch)) {
    // The main loop's queue refused it: without a receipt the server sends it again later. The
    // connection waits for room, as below (reading pauses when the queue fills, so this is rare).
    mainQueueFull_ = true;
    updateReceivePaused();
    return;
  }
  uint32_t uid = client_.userDefaults() ? client_.userDefaults()->uid() : 0;
  sendRequest(std::make_shared<RPMessageReceipt>(dispatch, uid));
  // A full queue: no more packets until the main loop has taken half of it.
  if (center != nullptr && center->queue().isFull()) mainQueueFull_ = true;
  updateReceivePaused();
}

void RPSession::sendRequest(std::shared_ptr<RPRequest> request) {
  if (!request->loginRequired()) {
    doSendTcpRequest(std::move(request));
    return;
  }
  if (!isLogin_) {
    if (request->canBeQueuedIfNotLogin()) enqueueRequest(std::move(request));
    return;
  }
  // A request with nothing waiting before it goes to the socket at once: the socket's own queue
  // keeps the order, and a burst of receipts leaves in one write instead of one per turn. An
  // exclusive one still waits its turn, where a later equal request can replace it.
  if (request->hasHighPriority() || (!request->isExclusive() && tcpBlockedQueue_.empty())) {
    doSendTcpRequest(std::move(request));
  } else {
    enqueueRequest(std::move(request));
  }
}

void RPSession::enqueueRequest(std::shared_ptr<RPRequest> request) {
  if (request->isExclusive()) {
    auto it =
        std::find_if(tcpBlockedQueue_.begin(), tcpBlockedQueue_.end(),
                     [&](const auto& waiting) { return request->isEqualToRequest(*waiting); });
    if (it != tcpBlockedQueue_.end()) tcpBlockedQueue_.erase(it);
  }
  if (tcpBlockedQueue_.size() >= kMaxBlockedRequests) tcpBlockedQueue_.pop_front();
  if (request->hasHighPriority()) {
    tcpBlockedQueue_.push_front(std::move(request));
  } else {
    tcpBlockedQueue_.push_back(std::move(request));
  }
  if (tcpConnectionSocket_) tcpConnectionSocket_->setCareAllDataSent(true);
}

void RPSession::doSendTcpRequest(std::shared_ptr<RPRequest> request) {
  std::optional<base::Bytes> packet;
  RPPacketContext context = client_.packetContext();
  context.sessionID = sessionID_;
  packet = request->packetData(context);
  if (!tcpConnectionSocket_ || !tcpConnectionSocket_->sendData(packet)) {
    close();
    return;
  }
  if (!packet) {
    // A request whose packet cannot be built is neither written nor awaited.
    RPLog(kRPLogError, "request of command " + std::to_string(request->protocolType()) +
                           " cannot be packed; dropped");
    return;
  }
  bool awaits = request->ackOrRespRequired() ||
                (request->ackOrRespRequiredForVersion1() && serverVersion_ != 0);
  if (!awaits) return;
  armAckTimeout(*request);
  tcpSendingQueue_.push_back(std::move(request));
}

void RPSession::armAckTimeout(RPRequest& request) {
  std::weak_ptr<RPSession> alive = alive_.weak();
  RPRequest* raw = &request;
  request.setAckTimeoutTimer(loop_.postDelayed(kAckTimeout, [this, alive, raw] {
    if (alive.lock()) onAckTimeoutForRequest(raw);
  }));
}

void RPSession::connectionSendQueueEmpty(RPTcpSocket& socket) {
  if (&socket != tcpConnectionSocket_.get()) return;
  if (isLogin_ && !tcpBlockedQueue_.empty()) {
    std::shared_ptr<RPRequest> next = std::move(tcpBlockedQueue_.front());
    tcpBlockedQueue_.pop_front();
    doSendTcpRequest(std::move(next));
    updateReceivePaused();
    return;
  }
  socket.setCareAllDataSent(false);
}

void RPSession::onAckOrRespReceived(const RPReceivedPacket& packet) {
  auto match = std::find_if(tcpSendingQueue_.begin(), tcpSendingQueue_.end(),
                            [&](const auto& request) { return request->rid() == packet.rid(); });
  if (match == tcpSendingQueue_.end()) return;
  ++match;
  for (auto it = tcpSendingQueue_.begin(); it != match; ++it) (*it)->stopAckTimeoutTimer();
  tcpSendingQueue_.erase(tcpSendingQueue_.begin(), match);
}

void RPSession::onAckTimeoutForRequest(RPRequest* request) {
  auto it = std::find_if(tcpSendingQueue_.begin(), tcpSendingQueue_.end(),
                         [&](const auto& waiting) { return waiting.get() == request; });
  if (it == tcpSendingQueue_.end()) return;
  // While the connection is not read (the main loop is behind), an answer may be waiting unread:
  // the server is not the one that is late, so the wait starts again.
  if (receivePaused_) {
    armAckTimeout(**it);
    return;
  }
  close();
}

void RPSession::sendUdpReport(std::shared_ptr<RPUDPReport> report) {
  if (isLogin_) {
    doSendUdpReport(report);
    return;
  }
  if (udpBlockedQueue_.size() >= kMaxBlockedReports) udpBlockedQueue_.pop_front();
  udpBlockedQueue_.push_back(std::move(report));
}

void RPSession::doSendUdpReport(const std::shared_ptr<RPUDPReport>& report) {
  RPUserDefaults* defaults = client_.userDefaults();
  report->updateClientInfo(defaults ? defaults->uid() : 0, defaults ? defaults->appkey() : "");
  if (!udpReportSocket_ ||
      !udpReportSocket_->sendData(report->packetData(), "", 0, platform::Duration::zero())) {
    close();
  }
}

void RPSession::sendAllBlockedUdpReports() {
  std::deque<std::shared_ptr<RPUDPReport>> waiting;
  waiting.swap(udpBlockedQueue_);
  for (const auto& report : waiting) {
    if (!isLogin_) {
      // A failed send closed the session: the rest wait for the next login.
      udpBlockedQueue_.push_back(report);
      continue;
    }
    doSendUdpReport(report);
  }
}

void RPSession::reenqueueSendingRequests() {
  size_t position = 0;
  for (auto& request : tcpSendingQueue_) {
    request->stopAckTimeoutTimer();
    if (request->canBeQueuedIfNotLogin() && tcpBlockedQueue_.size() <= 20) {
      tcpBlockedQueue_.insert(tcpBlockedQueue_.begin() + static_cast<std::ptrdiff_t>(position),
                              request);
      ++position;
    }
  }
  tcpSendingQueue_.clear();
}

void RPSession::close() {
  if (!isSetuped_) return;
  isSetuped_ = false;
  if (isConnected_) {
    post(client_, kRPNetworkDidCloseNotification);
    isConnected_ = false;
  }
  isLogin_ = false;
  sessionID_ = 0;
  serverVersion_ = 0;
  stopHeartbeatTimer();
  updateReceivePaused();
  reenqueueSendingRequests();
  dropSockets();
  addressController_->stop();
  if (alive_.isValid()) startDelaySetupTimer();
}

void RPSession::dropSockets() {
  // The sockets may be in the middle of their own callbacks: they go after this turn, and tell
  // nothing more.
  if (tcpConnectionSocket_) {
    tcpConnectionSocket_->clearDelegate();
    tcpConnectionSocket_->close();
    loop_.deleteSoon(std::move(tcpConnectionSocket_));
  }
  if (udpReportSocket_) {
    udpReportSocket_->clearDelegate();
    udpReportSocket_->close();
    loop_.deleteSoon(std::move(udpReportSocket_));
  }
}

void RPSession::startHeartbeatTimer() {
  stopHeartbeatTimer();
  heartbeatTimer_ = loop_.repeating(kHeartbeatInterval, [this] {
    if (!isLogin_) {
      stopHeartbeatTimer();
      return;
    }
    sendRequest(std::make_shared<RPHeartbeatRequest>(getRId()));
  });
}

void RPSession::stopHeartbeatTimer() {
  if (!heartbeatTimer_) return;
  heartbeatTimer_->cancel();
  // This may run inside the timer's own call.
  loop_.deleteSoon(std::move(heartbeatTimer_));
}

void RPSession::startDelaySetupTimer() {
  stopDelaySetupTimer();
  int delay;
  if (!networkReachable()) {
    delay = kUnreachableReconnectDelay;
  } else if (delaySetupTimeIntervalIndex_ < std::size(kReconnectDelays)) {
    delay = kReconnectDelays[delaySetupTimeIntervalIndex_++];
  } else {
    delay = kLaterReconnectDelay;
  }
  lastReconnectDelay_ = std::chrono::seconds(delay);
  std::weak_ptr<RPSession> alive = alive_.weak();
  delaySetupTimer_ = loop_.postDelayed(std::chrono::seconds(delay), [this, alive] {
    if (!alive.lock()) return;
    loop_.deleteSoon(std::move(delaySetupTimer_));
    setup();
  });
}

void RPSession::stopDelaySetupTimer() {
  if (!delaySetupTimer_) return;
  delaySetupTimer_->cancel();
  loop_.deleteSoon(std::move(delaySetupTimer_));
}

}  // namespace portico::sdk::push
