#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class Timer;
}

namespace portico::sdk::push {

class RPSession;

// The push protocol's bytes. Every integer is unsigned big-endian; a string (and a byte block) is
// a u16 byte count and the bytes. An outgoing packet has a 10-byte header (length, version,
// command, request id, session id), an incoming one a 6-byte header (length, version, command,
// request id); the length counts the whole packet. Pure data: any thread, one owner.

// ---- Writers: append to a packet under assembly.
void RPAppendInt8(base::Bytes& packet, uint8_t value);
void RPAppendInt16(base::Bytes& packet, uint16_t value);
void RPAppendInt32(base::Bytes& packet, uint32_t value);
// A u16 count and the bytes (only the count when there are none). A text longer than 65,535
// bytes cannot be written: its count is cut to 16 bits and the packet comes out too long.
void RPAppendString(base::Bytes& packet, std::string_view text);
void RPAppendDataWithLength(base::Bytes& packet, std::span<const uint8_t> bytes);
// Writes the packet's length over its first two bytes; false (nothing changed) unless the packet
// is 2 to 65,535 bytes long.
bool RPSetPacketLen(base::Bytes& packet);

// ---- Readers: each reads at `position`, which it always advances by the field's width (modulo
// 65,536). A read that wraps or runs past `length` fails: numbers read as 0, strings as none.
uint8_t RPReadUInt8(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length);
uint16_t RPReadUInt16(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length);
uint32_t RPReadUInt32(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length);
// Two u32 reads, high half first; when only the high half fits it is the value shifted up.
uint64_t RPReadUInt64(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length);
// A count of 0 is the empty text; bytes that do not fit or are not UTF-8 give none. The text
// ends at its first zero byte.
std::optional<std::string> RPReadString(std::span<const uint8_t> bytes, uint16_t& position,
                                        uint16_t length);

// Command codes.
enum RPCommand : uint8_t {
  kRPCommandRegistration = 0,
  kRPCommandLogin = 1,
  kRPCommandHeartbeat = 2,
  kRPCommandDispatch = 3,
  kRPCommandReceipt = 4,
  kRPCommandTagAlias = 10,
  kRPCommandDeviceToken = 13,
  kRPCommandAck = 19,
};

// Control flags: how the session treats a request.
enum RPControlFlag : uint8_t {
  kRPLoginRequired = 1,
  kRPAckOrRespRequired = 2,
  kRPExclusive = 4,
  kRPHighPriority = 8,
  kRPCanBeQueuedIfNotLogin = 16,
  kRPAckOrRespRequiredForVersion1 = 32,
};

// What request bodies carry from the client's state, gathered when a packet is built.
struct RPPacketContext {
  uint32_t sessionID = 0;
  uint32_t uid = 0;
  std::optional<std::string> password;
  std::string sharedUdid;
  std::string bundleIdentifier;
  uint32_t bundleVersion = 0;
  std::string systemVersion;
  std::string modelName;
  std::string applicationKey;
  std::string pushChannel;
  std::optional<std::string> currentDeviceToken;
  int configApsEnvironment = 0;
  int apsEnvironment = 0;
};

// An outgoing packet. The packet is built afresh each time it is written, so a request sent
// again after a reconnection carries the new session id.
class RPRequest {
 public:
  RPRequest(uint16_t rid, uint8_t command, uint8_t version, uint8_t controlFlag);
  virtual ~RPRequest();
  RPRequest(const RPRequest&) = delete;
  RPRequest& operator=(const RPRequest&) = delete;

  // The whole packet, or none when its length would be outside 2 to 65,535 bytes or the body
  // refused to be written.
  std::optional<base::Bytes> packetData(const RPPacketContext& context);
  // Appends the body; false when it cannot be written. The base writes nothing.
  virtual bool packData(base::Bytes& packet, const RPPacketContext& context);
  // True when this request, being queued, replaces `waiting`: the base rule is "`waiting` is of
  // this request's class".
  virtual bool isEqualToRequest(const RPRequest& waiting) const;

  uint8_t version() const { return version_; }
  uint8_t protocolType() const { return protocolType_; }
  uint16_t rid() const { return rid_; }
  uint8_t controlFlag() const { return controlFlag_; }
  bool loginRequired() const { return controlFlag_ & kRPLoginRequired; }
  bool ackOrRespRequired() const { return controlFlag_ & kRPAckOrRespRequired; }
  bool isExclusive() const { return controlFlag_ & kRPExclusive; }
  bool hasHighPriority() const { return controlFlag_ & kRPHighPriority; }
  bool canBeQueuedIfNotLogin() const { return controlFlag_ & kRPCanBeQueuedIfNotLogin; }
  bool ackOrRespRequiredForVersion1() const {
    return controlFlag_ & kRPAckOrRespRequiredForVersion1;
  }

  // The acknowledgement timer the session runs while the request waits for its answer.
  void setAckTimeoutTimer(std::unique_ptr<platform::Timer> timer);
  void stopAckTimeoutTimer();

 protected:
  uint8_t version_;
  uint8_t protocolType_;
  uint16_t rid_;
  uint8_t controlFlag_;

 private:
  std::unique_ptr<platform::Timer> ackTimeoutTimer_;
};

// First-run registration (command 0, version 8).
class RPRegistrationRequest final : public RPRequest {
 public:
  explicit RPRegistrationRequest(uint16_t rid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
};

// Login (command 1, version 0).
class RPLoginRequest final : public RPRequest {
 public:
  explicit RPLoginRequest(uint16_t rid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
};

// Heartbeat (command 2, version 2).
class RPHeartbeatRequest final : public RPRequest {
 public:
  explicit RPHeartbeatRequest(uint16_t rid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
};

// Device-token upload (command 13, version 2).
class RPDeviceTokenReportRequest final : public RPRequest {
 public:
  explicit RPDeviceTokenReportRequest(uint16_t rid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
};

class RPMessageDispatch;

// The receipt for a packet the server pushed: command + 1, the packet's version and request id.
class RPReceipt : public RPRequest {
 public:
  RPReceipt(uint8_t command, uint8_t version, uint16_t rid, uint32_t toUid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
  uint16_t statusCode() const { return statusCode_; }
  uint32_t toUid() const { return toUid_; }

 protected:
  uint16_t statusCode_ = 0;
  uint32_t toUid_;
};

// The receipt for a dispatch: adds the message type and id.
class RPMessageReceipt final : public RPReceipt {
 public:
  RPMessageReceipt(const RPMessageDispatch& dispatch, uint32_t toUid);
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;

 private:
  uint8_t messageType_;
  uint32_t messageID_;
};

// ---- Incoming packets.

class RPReceivedPacket {
 public:
  virtual ~RPReceivedPacket() = default;

  // How many more bytes complete the packet whose first `length` bytes are `bytes`: the rest of
  // the 6-byte header first, then up to the header's length field; 0 when complete.
  static uint16_t expectedBufferLen(std::span<const uint8_t> bytes, uint16_t length);
  // The packet object for a complete packet, or none (too short, shorter than its length field,
  // or an unknown command).
  static std::unique_ptr<RPReceivedPacket> packetWithBuffer(std::span<const uint8_t> bytes,
                                                            uint16_t length);

  // What the session does with the packet when it arrives (defined with the session).
  virtual void handleReceipt(RPSession& session);

  uint8_t version() const { return version_; }
  uint8_t protocolType() const { return protocolType_; }
  uint16_t rid() const { return rid_; }

 protected:
  // Reads the header; subclasses continue from their position.
  void parse(std::span<const uint8_t> bytes, uint16_t length);

  uint8_t version_ = 0;
  uint8_t protocolType_ = 0;
  uint16_t rid_ = 0;
};

// An answer to a request: a status (0 success) and, on failure, a description.
class RPResponse : public RPReceivedPacket {
 public:
  uint16_t statusCode() const { return statusCode_; }
  const std::optional<std::string>& errorDescription() const { return errorDescription_; }

 protected:
  void parse(std::span<const uint8_t> bytes, uint16_t length);

  uint16_t statusCode_ = 0;
  std::optional<std::string> errorDescription_;
};

class RPRegistrationResponse final : public RPResponse {
 public:
  RPRegistrationResponse(std::span<const uint8_t> bytes, uint16_t length);
  void handleReceipt(RPSession& session) override;
  uint32_t uid() const { return uid_; }
  const std::optional<std::string>& password() const { return password_; }

 private:
  uint32_t uid_ = 0;
  std::optional<std::string> password_;
};

class RPLoginResponse final : public RPResponse {
 public:
  RPLoginResponse(std::span<const uint8_t> bytes, uint16_t length);
  void handleReceipt(RPSession& session) override;
  uint32_t sessionID() const { return sessionID_; }
  uint16_t serverVersion() const { return serverVersion_; }

 private:
  uint32_t sessionID_ = 0;
  uint16_t serverVersion_ = 0;
};

class RPDeviceTokenReportResponse final : public RPResponse {
 public:
  RPDeviceTokenReportResponse(std::span<const uint8_t> bytes, uint16_t length);
  void handleReceipt(RPSession& session) override;
};

// The message type of a dispatch that answers a tag/alias request.
inline constexpr uint8_t kRPTagAliasResultMessageType = 20;

// A message pushed by the server. Its content is the last line of the text it carries.
class RPMessageDispatch final : public RPReceivedPacket {
 public:
  RPMessageDispatch(std::span<const uint8_t> bytes, uint16_t length);
  void handleReceipt(RPSession& session) override;

  uint32_t fromUid() const { return fromUid_; }
  uint8_t messageType() const { return messageType_; }
  uint32_t messageID() const { return messageID_; }
  const std::optional<std::string>& messageContent() const { return messageContent_; }

  // The notification's user info made from the content's JSON ("title", "content",
  // "content_type", "extras", each only when present); empty for a content that is not a JSON
  // object.
  base::DictionaryRef getDispatchMessageUserInfo() const;

 private:
  uint32_t fromUid_ = 0;
  uint8_t messageType_ = 0;
  uint32_t messageID_ = 0;
  std::optional<std::string> messageContent_;
};

// An acknowledgement; only its request id is used.
class RPAck final : public RPReceivedPacket {
 public:
  RPAck(std::span<const uint8_t> bytes, uint16_t length);
  void handleReceipt(RPSession& session) override;

  uint8_t reqCmd() const { return reqCmd_; }
  uint8_t stepCode() const { return stepCode_; }
  uint8_t statusCode() const { return statusCode_; }
  uint64_t timestamp() const { return timestamp_; }

 private:
  uint8_t reqCmd_ = 0;
  uint8_t stepCode_ = 0;
  uint8_t statusCode_ = 0;
  uint64_t timestamp_ = 0;
};

}  // namespace portico::sdk::push
