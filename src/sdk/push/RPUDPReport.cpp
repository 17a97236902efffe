/*
 * Collects the values of one activity report in a JSON dictionary and frames them as a datagram.
 * The base constructor fills in the fixed entries, a derived constructor adds its own, and
 * updateClientInfo() adds who is reporting. packetData() then turns the body into bytes once, so a
 * change made to the body after that call no longer reaches the datagram.
 */
#include "sdk/push/RPUDPReport.h"

#include <cmath>

#include "sdk/push/RPPacket.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

// Rounds down, so 12.9 gives 12. Zero and negative input give 0, because converting a negative
// double to an unsigned integer is undefined.
uint64_t wholeSeconds(double seconds) {
  return seconds <= 0 ? 0 : static_cast<uint64_t>(std::floor(seconds));
}

}  // namespace

RPUDPReport::RPUDPReport()
    : reportBody_(base::Dictionary::make(
          {{"sdk_ver", base::Value(kRPSdkVersion)}, {"platform", base::Value("iOS")}})) {}

void RPUDPReport::updateClientInfo(uint32_t uid, const std::string& applicationKey) {
  reportBody_->set("uid", base::Value::unsignedInteger(uid));
  if (applicationKey.empty()) {
    reportBody_->remove("senderid");
  } else {
    reportBody_->set("senderid", base::Value(applicationKey));
  }
}

const base::Bytes& RPUDPReport::packetData() {
  if (!packetData_) {
    std::string json = RPJSONDataFromObject(base::Value(reportBody_)).value_or(std::string());
    base::Bytes packet;
    packet.reserve(200);
    // The length counts the two tag bytes and the text but not itself: 50 bytes of JSON give 52,
    // in a datagram of 54.
    RPAppendInt16(packet, static_cast<uint16_t>(json.size() + 2));
    packet.push_back('U');
    packet.push_back('C');
    packet.insert(packet.end(), json.begin(), json.end());
    packetData_ = std::move(packet);
  }
  return *packetData_;
}

RPUDPBecomeActiveReport::RPUDPBecomeActiveReport(double activeTime) {
  reportBody_->set("user_active",
                   base::Value(base::Dictionary::make(
                       {{"active", base::Value(1)},
                        {"timestamp", base::Value::unsignedInteger(wholeSeconds(activeTime))}})));
}

RPUDPResignActiveReport::RPUDPResignActiveReport(double becomeActiveTime, double resignActiveTime,
                                                 std::optional<double> useSeconds) {
  // A measured duration wins over the dates. Without one, 90.2 and 100.5 give 10, and a resign
  // date at or before the start gives 0.
  uint64_t useTime = useSeconds ? wholeSeconds(*useSeconds)
                     : resignActiveTime > becomeActiveTime
                         ? wholeSeconds(resignActiveTime - becomeActiveTime)
                         : 0;
  reportBody_->set("user_active",
                   base::Value(base::Dictionary::make(
                       {{"active", base::Value(0)},
                        {"timestamp", base::Value::unsignedInteger(wholeSeconds(resignActiveTime))},
                        {"use_time", base::Value::unsignedInteger(useTime)}})));
}

RPUDPReceivedAPNSReport::RPUDPReceivedAPNSReport(std::string adid, int64_t result) {
  reportBody_->set("messageid", base::Value(std::move(adid)));
  reportBody_->set("result", base::Value::unsignedInteger(static_cast<uint32_t>(result)));
}

}  // namespace portico::sdk::push
