#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/runloop/RunLoop.h"

namespace portico::sdk::push {

class RPUdpSocket;

// Where the push service lives: the server-information (discovery) hosts and ports, the default
// connection endpoint and the default report endpoints, each with the address used when its name
// cannot be resolved. Read from the bundle's "PorticoRegistrations" ("PushSisHosts",
// "PushSisFallback", "PushSisPorts", "PushConnHost", "PushConnFallback", "PushConnPort",
// "PushReportHost", "PushReportPorts"); missing keys keep the deployment's values.
struct RPAddressSettings {
  std::vector<std::string> sisHosts = {"sis1.rpush.portico.example", "sis2.rpush.portico.example",
                                       "sis3.rpush.portico.example", "sis4.rpush.portico.example"};
  std::string sisFallback = "127.0.0.1";
  std::vector<uint16_t> sisPorts = {19000, 80};
  std::string connHost = "conn.rpush.portico.example";
  std::string connFallback = "127.0.0.1";
  uint16_t connPort = 3000;
  std::string reportHost = "127.0.0.1";
  std::vector<uint16_t> reportPorts = {9001, 9002};

  // The settings of a "PorticoRegistrations" dictionary (null: all defaults). Values of the
  // wrong kind or out of range keep their defaults.
  static RPAddressSettings fromRegistrations(const base::DictionaryRef& registrations);
};

// A host and a port.
struct RPAddress {
  std::string host;
  uint16_t port = 0;

  // "host:port": none without a host; a missing or zero port is 80; further parts are ignored.
  static std::optional<RPAddress> initWithString(std::string_view text);
  // {"kRPAddressHostKey", "kRPAddressPortKey"}: none without a host; port 0 is 80.
  static std::optional<RPAddress> initWithDictionary(const base::Dictionary& dictionary);
  base::DictionaryRef infoDictionary() const;
  bool operator==(const RPAddress&) const = default;
};

// The values of the 128-byte discovery request.
struct RPSisRequestFields {
  uint8_t networkType = 0;
  uint32_t uid = 0;
  std::optional<std::string> carrierName;
  std::string appKey;
};

// Asks the server-information service, over UDP, for the connection and report addresses: one
// request to the first discovery port (8 s to answer), one more to the second (4 s) when the first
// fails, then the defaults. A cycle always ends with three addresses and one call of `didUpdate`.
// Thread rule: the push worker's loop only.
class RPAddressController {
 public:
  // `fields` supplies the request's values at each attempt; `resolve` answers a name's first
  // IPv4 address as dotted text (none when it has none).
  RPAddressController(platform::RunLoop& loop, RPAddressSettings settings,
                      std::function<RPSisRequestFields()> fields,
                      std::function<std::optional<std::string>(const std::string&)> resolve,
                      std::function<uint32_t()> sisHostIndex);
  ~RPAddressController();

  // Starts a cycle, dropping a running one (whose late results are ignored).
  void updateAddresses();
  // Abandons the running cycle.
  void stop();
  // The 128-byte request datagram.
  static base::Bytes requestData(const RPSisRequestFields& fields);
  // Builds the three addresses from a reply (none: every default) and ends the cycle.
  void resolvedAddressesFromData(const std::optional<base::Bytes>& data);

  void setDidUpdate(std::function<void()> didUpdate) { didUpdate_ = std::move(didUpdate); }
  const RPAddress& coreAddress() const { return coreAddress_; }
  const RPAddress& reportAddress() const { return reportAddress_; }
  const RPAddress& zipReportAddress() const { return zipReportAddress_; }
  bool isRunning() const { return udpSocket_ != nullptr; }

 private:
  void sendSisRequestToDefaultPort(bool defaultPort);
  void udpResolveFailed();
  std::string getSisHostAddress();

  platform::RunLoop& loop_;
  RPAddressSettings settings_;
  std::function<RPSisRequestFields()> fields_;
  std::function<std::optional<std::string>(const std::string&)> resolve_;
  std::function<uint32_t()> sisHostIndex_;
  std::function<void()> didUpdate_;
  std::unique_ptr<RPUdpSocket> udpSocket_;
  bool sendingToDefaultSisPort_ = false;
  RPAddress coreAddress_;
  RPAddress reportAddress_;
  RPAddress zipReportAddress_;
};

}  // namespace portico::sdk::push
