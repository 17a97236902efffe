/*
 * Turns a page's reachability question into one target, made from the zero address, a checked IPv4
 * address or a host name, and hands it to a shared answering step. Failures to make a target
 * travel as an error inside the result, so that step alone decides what the page hears.
 */
#include "plugins/utility/KNetworkManager.h"

#include "container/PluginResult.h"
#include "platform/net/Reachability.h"
#include "platform/net/SocketAddress.h"
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {
namespace {

using container::CommandStatus;
using container::PluginResult;
using platform::net::ReachabilityTarget;
using platform::net::SocketAddress;
using Target = base::Result<std::unique_ptr<ReachabilityTarget>>;

// The reason given here stays inside the result: answer() tells the page only "Error".
Target noTarget(std::string_view why) {
  return base::Error::withDescription("PorticoReachability", 1, why);
}

// True for four dot-separated decimal numbers of 0 to 255 (the only address form taken).
bool isDottedIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less, so it cannot overflow; in "1234" the
    // leftover "4" then fails the dot test. Leading zeros, as in "001", are accepted.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    // Catches empty parts, so "", "1..2" and a text ending in a dot after fewer than four parts
    // all fail here.
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    // A dot after the fourth part is refused, which rules out "1.2.3.4." and "1.2.3.4.5".
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

KNetworkManager::KNetworkManager(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("checkConnection", &KNetworkManager::checkConnection);
  registerAction("checkConnectionWithAddress", &KNetworkManager::checkConnectionWithAddress);
  registerAction("checkConnectionWithName", &KNetworkManager::checkConnectionWithName);
}

void KNetworkManager::answer(const std::string& callbackId, Target target) {
  // The target is dereferenced only when it was made; otherwise its error takes the place of the
  // flags, and one check covers both failures.
  base::Result<uint32_t> flags =
      target.ok() ? target.value()->flags() : base::Result<uint32_t>(target.error());
  if (!flags.ok()) {
    error(PluginResult::resultWithStatus(CommandStatus::Error, base::Value("Error")), callbackId);
    return;
  }
  const uint32_t value = flags.value();
  // Both conditions count: a target flagged reachable but still needing a connection gives
  // "false", which is sent as a success, not an error.
  const bool up = (value & platform::net::kReachabilityFlagsReachable) != 0 &&
                  (value & platform::net::kReachabilityFlagsConnectionRequired) == 0;
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(up ? "true" : "false")),
          callbackId);
}

void KNetworkManager::checkConnection(base::Array& arguments, base::Dictionary&) {
  // Unlike the other two actions, this one stores its id in the member, which callbackId() reads.
  callbackId_ = callbackIdOf(arguments);
  const auto& provider = context().platform.reachability;
  answer(callbackId_,
         provider ? provider->createWithAddress(platform::net::internetReachabilityAddress())
                  : noTarget("no reachability"));
}

void KNetworkManager::checkConnectionWithAddress(base::Array& arguments,
                                                 base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  const auto& provider = context().platform.reachability;
  std::optional<std::string_view> text = stringOption(options, "address");
  std::optional<SocketAddress> address;
  // The form check runs first, so other text never reaches the parser and address stays empty.
  if (text && isDottedIPv4(*text)) address = SocketAddress::parse(*text);
  answer(callbackId,
         provider && address ? provider->createWithAddress(*address) : noTarget("no IPv4 address"));
}

void KNetworkManager::checkConnectionWithName(base::Array& arguments, base::Dictionary& options) {
  const std::string callbackId = callbackIdOf(arguments);
  const auto& provider = context().platform.reachability;
  std::optional<std::string_view> name = stringOption(options, "name");
  // The name goes to the provider without a check of its form.
  answer(callbackId, provider && name ? provider->createWithName(*name) : noTarget("no host name"));
}

}  // namespace portico::plugins
