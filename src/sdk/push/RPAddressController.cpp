/*
 * Finds the connection address and two report addresses by asking a discovery service over UDP,
 * with configured defaults wherever the answer gives nothing usable. updateAddresses() opens a
 * socket and sends the first request; the socket's callbacks then lead to
 * resolvedAddressesFromData() with the reply, or to udpResolveFailed(), which tries the second
 * port once and after that finishes without a reply. A cycle owns one socket, and a non-null
 * udpSocket_ is what marks it as running. fromRegistrations() checks the lengths of the host and
 * port lists, because the later code indexes them without bounds checks.
 */
#include "sdk/push/RPAddressController.h"

#include <cstring>

#include "base/Text.h"
#include "sdk/push/RPUdpSocket.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

std::optional<uint16_t> portOf(const base::Value& value) {
  if (!value.isInteger()) return std::nullopt;
  int64_t port = value.intValue();
  // The range is checked on the 64-bit value, before the cast could wrap it: 65536 is refused here
  // instead of turning into 0.
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// All or nothing: one item that is not a valid port discards the whole list for `fallback`, so a
// half-read list never shifts a port into another's position.
std::vector<uint16_t> portsOf(const base::Value& value, std::vector<uint16_t> fallback) {
  base::ArrayRef array = value.asArray();
  if (!array || array->empty()) return fallback;
  std::vector<uint16_t> ports;
  for (const base::Value& item : *array) {
    std::optional<uint16_t> port = portOf(item);
    if (!port) return fallback;
    ports.push_back(*port);
  }
  return ports;
}

// Replaces `out` with the text under `key` when there is a text there that is not empty.
void overrideWithText(const base::Dictionary& dictionary, std::string_view key, std::string& out) {
  const base::Value* value = dictionary.find(key);
  if (value == nullptr) return;
  if (std::optional<std::string_view> text = value->asString(); text && !text->empty()) {
    out = *text;
  }
}

}  // namespace

RPAddressSettings RPAddressSettings::fromRegistrations(const base::DictionaryRef& registrations) {
  RPAddressSettings settings;
  if (!registrations) return settings;
  if (base::ArrayRef hosts = registrations->get("PushSisHosts").asArray()) {
    std::vector<std::string> names;
    for (const base::Value& host : *hosts) {
      if (std::optional<std::string_view> text = host.asString(); text && !text->empty())
        names.emplace_back(*text);
    }
    // getSisHostAddress() picks with two bits of an index and a modulo by the list's size, so the
    // list must hold one to four names. Names that are empty or not text were dropped before this
    // count; five usable names leave the defaults in place.
    if (!names.empty() && names.size() <= 4) settings.sisHosts = std::move(names);
  }
  overrideWithText(*registrations, "PushSisFallback", settings.sisFallback);
  std::vector<uint16_t> sisPorts = portsOf(registrations->get("PushSisPorts"), settings.sisPorts);
  // Both entries are indexed directly, [0] for the first attempt and [1] for the second, so any
  // other length is refused.
  if (sisPorts.size() == 2) settings.sisPorts = sisPorts;
  overrideWithText(*registrations, "PushConnHost", settings.connHost);
  overrideWithText(*registrations, "PushConnFallback", settings.connFallback);
  if (auto port = portOf(registrations->get("PushConnPort"))) settings.connPort = *port;
  overrideWithText(*registrations, "PushReportHost", settings.reportHost);
  std::vector<uint16_t> reportPorts =
      portsOf(registrations->get("PushReportPorts"), settings.reportPorts);
  // Position decides the use: [0] is the default port for "ad_report", [1] the one for
  // "zip_report".
  if (reportPorts.size() == 2) settings.reportPorts = reportPorts;
  return settings;
}

std::optional<RPAddress> RPAddress::initWithString(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (host.empty()) return std::nullopt;
  RPAddress address;
  address.host = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    // The integer value of the text's leading digits, cut to 16 bits.
    int64_t value = 0;
    for (char c : base::text::trim(rest)) {
      if (c < '0' || c > '9') break;
      // The mask keeps a long run of digits from overflowing the 64-bit value. It leaves the low
      // 16 bits intact, so the final port is the whole number modulo 65536: "65537" becomes 1, and
      // "65536" becomes 0 and so port 80.
      value = (value * 10 + (c - '0')) & 0xffffffff;
    }
    address.port = static_cast<uint16_t>(value);
  }
  if (address.port == 0) address.port = 80;
  return address;
}

std::optional<RPAddress> RPAddress::initWithDictionary(const base::Dictionary& dictionary) {
  const base::Value* host = dictionary.find("kRPAddressHostKey");
  std::optional<std::string_view> hostText = host != nullptr ? host->asString() : std::nullopt;
  if (!hostText || hostText->empty()) return std::nullopt;
  RPAddress address;
  address.host = *hostText;
  const base::Value* port = dictionary.find("kRPAddressPortKey");
  address.port = port != nullptr ? static_cast<uint16_t>(port->intValue()) : 0;
  if (address.port == 0) address.port = 80;
  return address;
}

base::DictionaryRef RPAddress::infoDictionary() const {
  return base::Dictionary::make({{"kRPAddressHostKey", base::Value(host)},
                                 {"kRPAddressPortKey", base::Value(static_cast<unsigned>(port))}});
}

RPAddressController::RPAddressController(
    platform::RunLoop& loop, RPAddressSettings settings, std::function<RPSisRequestFields()> fields,
    std::function<std::optional<std::string>(const std::string&)> resolve,
    std::function<uint32_t()> sisHostIndex)
    : loop_(loop),
      settings_(std::move(settings)),
      fields_(std::move(fields)),
      resolve_(std::move(resolve)),
      sisHostIndex_(std::move(sisHostIndex)) {}

RPAddressController::~RPAddressController() { stop(); }

// Fills a zeroed buffer at fixed offsets, so the unused tail of a field stays zero. The length
// limits keep each copy inside the 128 bytes: 4 + 124, 92 + 36 and 42 + 86 all come to 128. The
// fields overlap, so the order of the copies decides which bytes survive: the version and the key
// are written over the carrier name, and the key goes last.
base::Bytes RPAddressController::requestData(const RPSisRequestFields& fields) {
  base::Bytes request(128, 0);
  request[0] = 0x80;
  request[1] = 0x00;
  request[2] = 0x55;
  request[3] = 0x42;
  request[5] = fields.networkType;
  request[6] = static_cast<uint8_t>(fields.uid);
  if (fields.carrierName) {
    // The name's field runs to the end of the request.
    size_t n = std::min<size_t>(fields.carrierName->size(), 124);
    std::memcpy(request.data() + 4, fields.carrierName->data(), n);
  }
  std::string_view version = kRPSdkVersion;
  std::memcpy(request.data() + 92, version.data(), std::min<size_t>(version.size(), 36));
  // The key's field is 86 bytes; a longer key is cut there (one longer than 50 bytes runs into
  // the version field, which it then overwrites, as the server expects it to).
  size_t keyLength = std::min<size_t>(fields.appKey.size(), 86);
  std::memcpy(request.data() + 42, fields.appKey.data(), keyLength);
  return request;
}

std::string RPAddressController::getSisHostAddress() {
  uint32_t index = sisHostIndex_ ? sisHostIndex_() : 0;
  // Index 6 with four hosts gives 6 & 3 = 2, the third name. The modulo matters for shorter lists:
  // with three hosts, 3 % 3 wraps to the first name.
  const std::string& name = settings_.sisHosts[(index & 3) % settings_.sisHosts.size()];
  std::optional<std::string> address = resolve_ ? resolve_(name) : std::nullopt;
  return address ? *address : settings_.sisFallback;
}

void RPAddressController::updateAddresses() {
  // Ends the old cycle first, so that its socket is detached before a new one takes its place in
  // udpSocket_.
  stop();
  RPUdpSocket::Delegate delegate;
  // Callbacks of a replaced cycle's socket never arrive: the socket is destroyed with its cycle.
  delegate.didReceivedData = [this](RPUdpSocket& socket, const base::Bytes& data) {
    if (&socket != udpSocket_.get()) return;
    resolvedAddressesFromData(data);
  };
  delegate.didNotSendData = [this](RPUdpSocket& socket, const base::Bytes&) {
    if (&socket == udpSocket_.get()) udpResolveFailed();
  };
  delegate.didNotReceivedData = [this](RPUdpSocket& socket, const base::Error&) {
    if (&socket == udpSocket_.get()) udpResolveFailed();
  };
  udpSocket_ = std::make_unique<RPUdpSocket>(loop_, std::move(delegate));
  sendSisRequestToDefaultPort(true);
}

void RPAddressController::stop() {
  if (!udpSocket_) return;
  // The timer and the delegate go before close(), so that nothing the socket does while closing
  // can report a failure and start another attempt.
  udpSocket_->stopReceiveTimeoutTimer();
  udpSocket_->clearDelegate();
  udpSocket_->close();
  // stop() may run inside one of the socket's callbacks.
  loop_.deleteSoon(std::move(udpSocket_));
}

// Sends one attempt; true means the first port of the list, false the second. The host is chosen
// and resolved anew each time, so the second attempt may go to another server if the index has
// changed.
void RPAddressController::sendSisRequestToDefaultPort(bool defaultPort) {
  // Recorded before anything is sent, because udpResolveFailed() reads it to tell which attempt
  // has failed.
  sendingToDefaultSisPort_ = defaultPort;
  base::Bytes request = requestData(fields_ ? fields_() : RPSisRequestFields{});
  std::string host = getSisHostAddress();
  uint16_t port = settings_.sisPorts[defaultPort ? 0 : 1];
  bool sent = udpSocket_->sendData(request, host, port, platform::seconds(4));
  // After a failed send the wait is given no length, as there is no answer to wait for.
  udpSocket_->receiveDataWithTimeout(sent ? platform::seconds(defaultPort ? 8 : 4)
                                          : platform::Duration::zero());
}

// Moves the cycle on after a failure: the first attempt leads to the second port, and the second
// leads to the defaults. The flag turns false on the way, so there is no third attempt.
void RPAddressController::udpResolveFailed() {
  if (sendingToDefaultSisPort_) {
    sendSisRequestToDefaultPort(false);
    return;
  }
  resolvedAddressesFromData(std::nullopt);
}

// Each address falls back on its own, so a reply with only "conn_addr" still gets default report
// addresses. A datagram that is not a JSON dictionary counts as an answer without keys: it ends
// the cycle with defaults and does not lead to the second port.
void RPAddressController::resolvedAddressesFromData(const std::optional<base::Bytes>& data) {
  base::DictionaryRef reply;
  if (data) {
    std::optional<base::Value> json = RPJSONObjectFromData(*data);
    if (json) reply = json->asDictionary();
  }
  auto text = [&](std::string_view key) -> std::string {
    if (!reply) return {};
    const base::Value* value = reply->find(key);
    std::optional<std::string_view> text = value != nullptr ? value->asString() : std::nullopt;
    return text ? std::string(*text) : std::string();
  };
  if (std::optional<RPAddress> core = RPAddress::initWithString(text("conn_addr"))) {
    coreAddress_ = *core;
  } else {
    // Only the default host name is resolved here; a host from the reply is stored as it came.
    std::optional<std::string> resolved = resolve_ ? resolve_(settings_.connHost) : std::nullopt;
    coreAddress_ = RPAddress{resolved ? *resolved : settings_.connFallback, settings_.connPort};
  }
  if (std::optional<RPAddress> report = RPAddress::initWithString(text("ad_report"))) {
    reportAddress_ = *report;
  } else {
    reportAddress_ = RPAddress{settings_.reportHost, settings_.reportPorts[0]};
  }
  if (std::optional<RPAddress> zip = RPAddress::initWithString(text("zip_report"))) {
    zipReportAddress_ = *zip;
  } else {
    zipReportAddress_ = RPAddress{settings_.reportHost, settings_.reportPorts[1]};
  }
  // The cycle ends before the callback runs, so the callback sees isRunning() as false and may
  // call updateAddresses(). In the reverse order this stop() would end the cycle just started.
  stop();
  if (didUpdate_) didUpdate_();
}

}  // namespace portico::sdk::push
