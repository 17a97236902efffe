/*
 * Turns requests into packet bytes and received bytes into packet objects. On the way out,
 * packetData() writes the header, lets the class's packData() append the body, and fills in the
 * length last. On the way in, expectedBufferLen() tells how much is still to be read, and
 * packetWithBuffer() checks the complete buffer and picks a class by command, whose constructor
 * reads the fields. The writers and readers at the top fix the byte order and bounds for both
 * directions, so the order of calls in a body or constructor is the wire layout.
 */
#include "sdk/push/RPPacket.h"

#include <typeinfo>

#include "base/Text.h"
#include "platform/runloop/RunLoop.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {

// ---- Writers.

void RPAppendInt8(base::Bytes& packet, uint8_t value) { packet.push_back(value); }

// High byte first: 300 (0x012C) becomes 0x01, 0x2C.
void RPAppendInt16(base::Bytes& packet, uint16_t value) {
  packet.push_back(static_cast<uint8_t>(value >> 8));
  packet.push_back(static_cast<uint8_t>(value));
}

// High half first, which keeps the whole value big-endian: 0x0A0B0C0D becomes 0A 0B 0C 0D.
void RPAppendInt32(base::Bytes& packet, uint32_t value) {
  RPAppendInt16(packet, static_cast<uint16_t>(value >> 16));
  RPAppendInt16(packet, static_cast<uint16_t>(value));
}

// An oversized block is not reported here. With 65,536 bytes the count wraps to 0 and the bytes
// still follow; the packet then exceeds 65,535 bytes, so RPSetPacketLen() makes packetData()
// return none.
void RPAppendDataWithLength(base::Bytes& packet, std::span<const uint8_t> bytes) {
  RPAppendInt16(packet, static_cast<uint16_t>(bytes.size()));
  packet.insert(packet.end(), bytes.begin(), bytes.end());
}

void RPAppendString(base::Bytes& packet, std::string_view text) {
  RPAppendDataWithLength(
      packet, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Overwrites the first two bytes and does not insert any, so the caller must have reserved them.
// It has to run after the last append, because the size is taken at this moment.
bool RPSetPacketLen(base::Bytes& packet) {
  if (packet.size() < 2 || packet.size() > 65535) return false;
  packet[0] = static_cast<uint8_t>(packet.size() >> 8);
  packet[1] = static_cast<uint8_t>(packet.size());
  return true;
}

// ---- Readers.

namespace {

// Advances `position` by `width`; true when the bytes [old, new) lie inside the packet.
bool advance(uint16_t& position, uint16_t width, uint16_t length) {
  // The sum is cut to 16 bits, and a wrap shows as a position that did not grow: 65,534 plus 4
  // gives 2, which fails. A width of 0 fails for the same reason, so callers must handle empty
  // fields themselves.
  uint16_t old = position;
  position = static_cast<uint16_t>(position + width);
  return position > old && position <= length;
}

}  // namespace

uint8_t RPReadUInt8(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length) {
  uint16_t at = position;
  // Two bounds apply: `length` is what the caller says is valid, and the span's size protects the
  // indexing if `length` is larger. The position stays advanced after a failure.
  if (!advance(position, 1, length) || position > bytes.size()) return 0;
  return bytes[at];
}

uint16_t RPReadUInt16(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length) {
  uint16_t at = position;
  if (!advance(position, 2, length) || position > bytes.size()) return 0;
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

uint32_t RPReadUInt32(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length) {
  uint16_t at = position;
  if (!advance(position, 4, length) || position > bytes.size()) return 0;
  // Each byte that could reach the sign bit is widened first; a plain uint8_t promotes to int, and
  // shifting 0x80 or more by 24 would not fit in it.
  return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
         static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

uint64_t RPReadUInt64(std::span<const uint8_t> bytes, uint16_t& position, uint16_t length) {
  // Two separate statements fix the order of the reads; inside one expression the compiler could
  // evaluate either first, and both move `position`.
  uint64_t high = RPReadUInt32(bytes, position, length);
  uint64_t low = RPReadUInt32(bytes, position, length);
  return high << 32 | low;
}

std::optional<std::string> RPReadString(std::span<const uint8_t> bytes, uint16_t& position,
                                        uint16_t length) {
  // Kept because a failed count reads as 0, just like a real empty string; only the position tells
  // the two apart.
  uint16_t countAt = position;
  uint16_t count = RPReadUInt16(bytes, position, length);
  // A count that itself does not fit is a field past the packet's end.
  if (position <= countAt || position > length || position > bytes.size()) return std::nullopt;
  // Must come before advance(), which rejects a width of 0.
  if (count == 0) return std::string();
  uint16_t at = position;
  if (!advance(position, count, length) || position > bytes.size()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), count);
  // The position has already passed the full count, so cutting the text here does not shift later
  // fields. Only the part that is kept is checked as UTF-8: a count of 5 with "ab", a zero byte
  // and "cd" gives "ab".
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (!base::text::isValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

// ---- Requests.

RPRequest::RPRequest(uint16_t rid, uint8_t command, uint8_t version, uint8_t controlFlag)
    : version_(version), protocolType_(command), rid_(rid), controlFlag_(controlFlag) {}

RPRequest::~RPRequest() = default;

std::optional<base::Bytes> RPRequest::packetData(const RPPacketContext& context) {
  base::Bytes packet;
  packet.reserve(128);
  // Placeholder for the length, which RPSetPacketLen() overwrites once the body is in. A heartbeat
  // has the 10-byte header and a 4-byte uid, so these bytes end up as 0x00, 0x0E.
  RPAppendInt16(packet, 0);
  RPAppendInt8(packet, version_);
  RPAppendInt8(packet, protocolType_);
  RPAppendInt16(packet, rid_);
  RPAppendInt32(packet, context.sessionID);
  if (!packData(packet, context)) return std::nullopt;
  if (!RPSetPacketLen(packet)) return std::nullopt;
  return packet;
}

bool RPRequest::packData(base::Bytes&, const RPPacketContext&) { return true; }

bool RPRequest::isEqualToRequest(const RPRequest& waiting) const {
  // Compares the exact dynamic classes, so an RPReceipt and an RPMessageReceipt do not match
  // although one derives from the other. Request ids and contents play no part.
  return typeid(waiting) == typeid(*this);
}

void RPRequest::setAckTimeoutTimer(std::unique_ptr<platform::Timer> timer) {
  ackTimeoutTimer_ = std::move(timer);
}

// Can be called repeatedly, or with no timer set: the pointer is cleared after the first cancel.
void RPRequest::stopAckTimeoutTimer() {
  if (ackTimeoutTimer_) ackTimeoutTimer_->cancel();
  ackTimeoutTimer_.reset();
}

RPRegistrationRequest::RPRegistrationRequest(uint16_t rid)
    : RPRequest(rid, kRPCommandRegistration, 8,
                kRPAckOrRespRequired | kRPExclusive | kRPHighPriority) {}

bool RPRegistrationRequest::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  // Several values share one string, split by "$$", and a single space holds the place of an
  // unused one. Dropping a placeholder would shift the values after it.
  RPAppendString(packet, context.sharedUdid + "$$ $$" + context.bundleIdentifier + "$$" +
                             context.applicationKey);
  RPAppendString(packet, std::to_string(context.bundleVersion));
  RPAppendString(packet, context.systemVersion + "$$" + context.modelName + "$$ $$ $$" +
                             context.pushChannel + "$$" + kRPSdkVersion);
  const std::optional<std::string>& token = context.currentDeviceToken;
  // A missing or empty token is sent as one space, never as a zero count.
  RPAppendString(packet, token && !token->empty() ? *token : std::string(" "));
  RPAppendInt8(packet, static_cast<uint8_t>(context.configApsEnvironment));
  RPAppendInt8(packet, static_cast<uint8_t>(context.apsEnvironment));
  RPAppendInt8(packet, 1);
  RPAppendInt16(packet, 0);
  return true;
}

RPLoginRequest::RPLoginRequest(uint16_t rid)
    : RPRequest(rid, kRPCommandLogin, 0, kRPAckOrRespRequired | kRPExclusive | kRPHighPriority) {}

// Unlike registration, which sends the bundle version as decimal text, this body writes it as a
// 32-bit integer.
bool RPLoginRequest::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  RPAppendInt32(packet, context.uid);
  for (uint8_t b : {0x69, 0x00, 0x00, 0x00}) RPAppendInt8(packet, b);
  // A missing password is hashed as an empty text, so the field is written either way.
  RPAppendString(packet, RPMD5HexString(context.password.value_or(std::string())));
  RPAppendInt32(packet, context.bundleVersion);
  return true;
}

// The flags add up to 1 + 8 + 32 = 41, and 41 & 2 is 0: ackOrRespRequired() is false here, and
// only ackOrRespRequiredForVersion1() reports that an answer may be awaited.
RPHeartbeatRequest::RPHeartbeatRequest(uint16_t rid)
    : RPRequest(rid, kRPCommandHeartbeat, 2,
                kRPLoginRequired | kRPHighPriority | kRPAckOrRespRequiredForVersion1) {}

bool RPHeartbeatRequest::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  RPAppendInt32(packet, context.uid);
  return true;
}

RPDeviceTokenReportRequest::RPDeviceTokenReportRequest(uint16_t rid)
    : RPRequest(rid, kRPCommandDeviceToken, 2,
                kRPLoginRequired | kRPExclusive | kRPCanBeQueuedIfNotLogin) {}

bool RPDeviceTokenReportRequest::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  RPAppendInt32(packet, context.uid);
  // A missing token becomes a zero count with no bytes, where registration would send a space.
  RPAppendString(packet, context.currentDeviceToken.value_or(std::string()));
  RPAppendInt8(packet, static_cast<uint8_t>(context.configApsEnvironment));
  RPAppendInt8(packet, static_cast<uint8_t>(context.apsEnvironment));
  return true;
}

// The request id is the one the server chose, not a new one, which ties the receipt to its packet.
// For a dispatch, command 3 gives 4, kRPCommandReceipt.
RPReceipt::RPReceipt(uint8_t command, uint8_t version, uint16_t rid, uint32_t toUid)
    : RPRequest(rid, static_cast<uint8_t>(command + 1), version,
                kRPLoginRequired | kRPCanBeQueuedIfNotLogin),
      toUid_(toUid) {}

bool RPReceipt::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  RPAppendInt16(packet, statusCode_);
  RPAppendInt32(packet, toUid_);
  return true;
}

// Copies what it needs from the dispatch, so the dispatch may be destroyed before the receipt is
// written.
RPMessageReceipt::RPMessageReceipt(const RPMessageDispatch& dispatch, uint32_t toUid)
    : RPReceipt(dispatch.protocolType(), dispatch.version(), dispatch.rid(), toUid),
      messageType_(dispatch.messageType()),
      messageID_(dispatch.messageID()) {}

bool RPMessageReceipt::packData(base::Bytes& packet, const RPPacketContext& context) {
  // The base body must go first: status and uid, then type and id, 21 bytes in all with the
  // header.
  if (!RPReceipt::packData(packet, context)) return false;
  RPAppendInt8(packet, messageType_);
  RPAppendInt32(packet, messageID_);
  return true;
}

// ---- Received packets.

uint16_t RPReceivedPacket::expectedBufferLen(std::span<const uint8_t> bytes, uint16_t length) {
  // Nothing is read from `bytes` until the header is complete, so an empty buffer is fine and asks
  // for 6. With 6 bytes held and a length field of 50, the next answer is 44.
  if (length < 6) return static_cast<uint16_t>(6 - length);
  uint16_t total = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return total > length ? static_cast<uint16_t>(total - length) : 0;
}

std::unique_ptr<RPReceivedPacket> RPReceivedPacket::packetWithBuffer(std::span<const uint8_t> bytes,
                                                                     uint16_t length) {
  // Makes the direct reads of bytes 0 to 3 below valid; byte 3 is the command, after the length
  // and the version.
  if (length < 6 || length > bytes.size()) return nullptr;
  uint16_t declared = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  if (declared > length) return nullptr;
  switch (bytes[3]) {
    case kRPCommandRegistration:
      return std::make_unique<RPRegistrationResponse>(bytes, length);
    case kRPCommandLogin:
      return std::make_unique<RPLoginResponse>(bytes, length);
    case kRPCommandDispatch:
      return std::make_unique<RPMessageDispatch>(bytes, length);
    case kRPCommandDeviceToken:
      return std::make_unique<RPDeviceTokenReportResponse>(bytes, length);
    case kRPCommandAck:
      return std::make_unique<RPAck>(bytes, length);
    default:
      return nullptr;
  }
}

void RPReceivedPacket::parse(std::span<const uint8_t> bytes, uint16_t length) {
  // Skips the length field. Version, command and request id then fill bytes 2 to 5, which is why
  // the bodies start at 6.
  uint16_t position = 2;
  version_ = RPReadUInt8(bytes, position, length);
  protocolType_ = RPReadUInt8(bytes, position, length);
  rid_ = RPReadUInt16(bytes, position, length);
}

void RPResponse::parse(std::span<const uint8_t> bytes, uint16_t length) {
  RPReceivedPacket::parse(bytes, length);
  uint16_t position = 6;
  statusCode_ = RPReadUInt16(bytes, position, length);
  // Bytes from 8 on hold a description only on failure; on success the same place holds the
  // subclass's own fields.
  if (statusCode_ != 0) errorDescription_ = RPReadString(bytes, position, length);
}

RPRegistrationResponse::RPRegistrationResponse(std::span<const uint8_t> bytes, uint16_t length) {
  RPResponse::parse(bytes, length);
  if (statusCode_ != 0) return;
  // Starts over at 8, after the header and the 2-byte status, because parse() does not hand back
  // its position.
  uint16_t position = 8;
  uid_ = RPReadUInt32(bytes, position, length);
  password_ = RPReadString(bytes, position, length);
}

RPLoginResponse::RPLoginResponse(std::span<const uint8_t> bytes, uint16_t length) {
  RPResponse::parse(bytes, length);
  // On failure the session id and server version keep their zero defaults, since the bytes there
  // are the error text.
  if (statusCode_ != 0) return;
  uint16_t position = 8;
  sessionID_ = RPReadUInt32(bytes, position, length);
  serverVersion_ = RPReadUInt16(bytes, position, length);
}

RPDeviceTokenReportResponse::RPDeviceTokenReportResponse(std::span<const uint8_t> bytes,
                                                         uint16_t length) {
  RPResponse::parse(bytes, length);
}

RPMessageDispatch::RPMessageDispatch(std::span<const uint8_t> bytes, uint16_t length) {
  RPReceivedPacket::parse(bytes, length);
  // The sender takes bytes 6 to 9, the type byte 10, the id bytes 11 to 14, and the string's count
  // starts at 15.
  uint16_t position = 6;
  fromUid_ = RPReadUInt32(bytes, position, length);
  messageType_ = RPReadUInt8(bytes, position, length);
  messageID_ = RPReadUInt32(bytes, position, length);
  messageContent_ = RPReadString(bytes, position, length);
  if (messageContent_) {
    // "a\nb" leaves "b", and a text ending in a line break leaves an empty content, which still
    // counts as present.
    size_t lastBreak = messageContent_->rfind('\n');
    if (lastBreak != std::string::npos) messageContent_ = messageContent_->substr(lastBreak + 1);
  }
}

namespace {

// Sets `key` of `out` to `value` when there is one.
void setIfPresent(base::Dictionary& out, std::string_view key, const base::Value& value) {
  if (!value.isNull()) out.set(key, value);
}

// An "extras" value: a text is read as JSON; only a dictionary is kept.
base::Value extrasOf(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) {
    // Text that does not parse, or parses to something like an array, yields a default Value
    // instead of an error.
    std::optional<base::Value> parsed = RPJSONObjectFromData(*text);
    return parsed && parsed->isDictionary() ? *parsed : base::Value();
  }
  return value.isDictionary() ? value : base::Value();
}

}  // namespace

// Parses the content anew at each call and returns a fresh dictionary, not null, even when there
// is nothing to put in it.
base::DictionaryRef RPMessageDispatch::getDispatchMessageUserInfo() const {
  base::DictionaryRef info = base::Dictionary::make();
  if (!messageContent_) return info;
  std::optional<base::Value> json = RPJSONObjectFromData(*messageContent_);
  base::DictionaryRef object = json ? json->asDictionary() : nullptr;
  if (!object) return info;
  base::DictionaryRef inner = object->get("m_content").asDictionary();
  // The two layouts are not mixed: once "m_content" has any entry, the outer keys are ignored,
  // even for values it lacks. With "n_title" inside and "message" outside, only a title results. A
  // missing or empty "m_content" falls back to the outer keys.
  if (inner && !inner->empty()) {
    setIfPresent(*info, "title", inner->get("n_title"));
    setIfPresent(*info, "content", inner->get("n_content"));
    setIfPresent(*info, "extras", extrasOf(inner->get("n_extras")));
  } else {
    setIfPresent(*info, "title", object->get("title"));
    setIfPresent(*info, "content", object->get("message"));
    setIfPresent(*info, "content_type", object->get("content_type"));
    setIfPresent(*info, "extras", extrasOf(object->get("extras")));
  }
  return info;
}

RPAck::RPAck(std::span<const uint8_t> bytes, uint16_t length) {
  RPReceivedPacket::parse(bytes, length);
  uint16_t position = 6;
  reqCmd_ = RPReadUInt8(bytes, position, length);
  stepCode_ = RPReadUInt8(bytes, position, length);
  statusCode_ = RPReadUInt8(bytes, position, length);
  // Starts at byte 9 after three single-byte fields, so a full acknowledgement is 17 bytes.
  timestamp_ = RPReadUInt64(bytes, position, length);
}

}  // namespace portico::sdk::push
