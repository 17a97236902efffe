#include "platform/device/dbus/ModemManagerTelephony.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/dbus/Bus.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/FakeModemManager.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::platform {
namespace {

using std::chrono::seconds;
using testing::FakeModemManager;
using Messages = std::vector<std::pair<std::string, std::string>>;

// The telephony of the application against a ModemManager of the test's own, on a private bus
// that stands in for the system bus.
class ModemManagerTelephonyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.running());
    systemBus.emplace(kSystemBusAddressVariable, bus.address());
  }

  std::shared_ptr<ModemManagerTelephony> makeTelephony() {
    return std::make_shared<ModemManagerTelephony>(loop);
  }
  bool ready(Telephony& telephony) {
    bool done = false;
    telephony.whenReady([&] { done = true; });
    return loop->runUntil([&] { return done; }, seconds(20));
  }
  // Sends and waits for the answer; none when it never came.
  std::optional<bool> send(Telephony& telephony, std::vector<std::string> recipients,
                           std::string body) {
    std::optional<bool> result;
    telephony.sendText(std::move(recipients), std::move(body), [&](bool sent) { result = sent; });
    EXPECT_FALSE(result.has_value());  // never before sendText returns
    loop->runUntil([&] { return result.has_value(); }, seconds(20));
    return result;
  }

  std::shared_ptr<GlibRunLoop> loop = GlibRunLoop::createForMainThread();
  testing::PrivateBus bus;
  std::optional<testing::ScopedEnv> systemBus;
};

// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(ModemManagerTelephonyTest);

TEST_F(ModemManagerTelephonyTest, WithoutTheServiceThereIsNoModem) {
  auto telephony = makeTelephony();
  ASSERT_TRUE(ready(*telephony));
  EXPECT_FALSE(telephony->carrier().has_value());
  EXPECT_FALSE(telephony->canSendText());
  EXPECT_EQ(send(*telephony, {"10086"}, "x"), false);
}

// The carrier comes from the first modem's SIM: its name, and the codes from the operator
// identifier or, without one, from the IMSI; a modem without a SIM has no carrier.
TEST_F(ModemManagerTelephonyTest, TheCarrierIsTheFirstModemsSim) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> sim;
    std::optional<CarrierInfo> carrier;
  };
  const Case cases[] = {
      {"operator identifier",
       {{"OperatorName", "Carrovia"}, {"OperatorIdentifier", "46003"}, {"Imsi", "460079876543210"}},
       CarrierInfo{"Carrovia", "460", "03", std::nullopt}},
      {"three-digit network code",
       {{"OperatorIdentifier", "310410"}},
       CarrierInfo{std::nullopt, "310", "410", std::nullopt}},
      {"IMSI only",
       {{"Imsi", "460079876543210"}},
       CarrierInfo{std::nullopt, "460", "07", std::nullopt}},
      {"no SIM", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModemManager modems(bus);
    ASSERT_TRUE(modems.running());
    ASSERT_FALSE(modems.addModem(c.sim, false).empty());
    auto telephony = makeTelephony();
    ASSERT_TRUE(ready(*telephony));
    std::optional<CarrierInfo> carrier = telephony->carrier();
    ASSERT_EQ(carrier.has_value(), c.carrier.has_value());
    if (carrier) {
      EXPECT_EQ(carrier->carrierName, c.carrier->carrierName);
      EXPECT_EQ(carrier->mobileCountryCode, c.carrier->mobileCountryCode);
      EXPECT_EQ(carrier->mobileNetworkCode, c.carrier->mobileNetworkCode);
      EXPECT_FALSE(carrier->isoCountryCode.has_value());
    }
    EXPECT_FALSE(telephony->canSendText());  // the modem offers no messaging
    modems.stop();
    ASSERT_TRUE(bus.waitForNameGone(ModemManagerTelephony::kServiceName));
  }
}

// Modems and the service come and go while the application runs.
TEST_F(ModemManagerTelephonyTest, AModemPluggedInOrPulledOutIsFollowed) {
  FakeModemManager modems(bus);
  ASSERT_TRUE(modems.running());
  auto telephony = makeTelephony();
  ASSERT_TRUE(ready(*telephony));
  EXPECT_FALSE(telephony->carrier().has_value());

  std::string modem = modems.addModem({{"OperatorIdentifier", "46001"}}, true);
  ASSERT_FALSE(modem.empty());
  ASSERT_TRUE(loop->runUntil([&] { return telephony->canSendText(); }, seconds(20)));
  ASSERT_TRUE(telephony->carrier().has_value());
  EXPECT_EQ(telephony->carrier()->mobileNetworkCode, "01");

  ASSERT_TRUE(modems.removeModem(modem));
  ASSERT_TRUE(loop->runUntil([&] { return !telephony->carrier().has_value(); }, seconds(20)));
  EXPECT_FALSE(telephony->canSendText());

  ASSERT_FALSE(modems.addModem({{"OperatorIdentifier", "46020"}}, true).empty());
  ASSERT_TRUE(loop->runUntil([&] { return telephony->carrier().has_value(); }, seconds(20)));
  modems.stop();
  ASSERT_TRUE(loop->runUntil([&] { return !telephony->carrier().has_value(); }, seconds(20)));
  EXPECT_FALSE(telephony->canSendText());
}

// One message per recipient reaches the modem with its number and text; a refused send fails the
// whole and stops there.
TEST_F(ModemManagerTelephonyTest, TextMessagesAreSentOnePerRecipient) {
  FakeModemManager modems(bus);
  ASSERT_TRUE(modems.running());
  ASSERT_FALSE(modems.addModem({{"OperatorIdentifier", "46003"}}, true).empty());
  auto telephony = makeTelephony();
  ASSERT_TRUE(ready(*telephony));
  ASSERT_TRUE(telephony->canSendText());

  EXPECT_EQ(send(*telephony, {"10086", " 10010"}, "balance, please"), true);
  EXPECT_EQ(modems.sentMessages(),
            (Messages{{"10086", "balance, please"}, {" 10010", "balance, please"}}));

  ASSERT_TRUE(modems.setSendResult("org.freedesktop.ModemManager1.Error.Core.Failed"));
  EXPECT_EQ(send(*telephony, {"1", "2"}, "x"), false);
  // An empty number is refused by the modem when the message is created.
  ASSERT_TRUE(modems.setSendResult(""));
  EXPECT_EQ(send(*telephony, {"", "3"}, "y"), false);
  EXPECT_EQ(modems.sentMessages().size(), 2u);

  // A service destroyed while a message is on its way never answers.
  bool answered = false;
  telephony->sendText({"4"}, "z", [&](bool) { answered = true; });
  telephony.reset();
  loop->runUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
}

// ModemManager exports Messaging for a disabled modem, which then refuses every message: such a
// modem cannot send text until it is enabled, while its SIM still names the carrier.
TEST_F(ModemManagerTelephonyTest, ADisabledModemCannotSendTextUntilEnabled) {
  constexpr int kDisabled = 3;
  constexpr int kEnabled = 6;
  FakeModemManager modems(bus);
  ASSERT_TRUE(modems.running());
  const std::string modem = modems.addModem({{"OperatorIdentifier", "46001"}}, true);
  ASSERT_FALSE(modem.empty());
  ASSERT_TRUE(modems.setModemState(modem, kDisabled));
  auto telephony = makeTelephony();
  ASSERT_TRUE(ready(*telephony));
  EXPECT_FALSE(telephony->canSendText());
  ASSERT_TRUE(telephony->carrier().has_value());
  EXPECT_EQ(telephony->carrier()->mobileNetworkCode, "01");
  EXPECT_EQ(send(*telephony, {"10086"}, "x"), false);

  ASSERT_TRUE(modems.setModemState(modem, kEnabled));
  ASSERT_TRUE(loop->runUntil([&] { return telephony->canSendText(); }, seconds(20)));
  EXPECT_EQ(send(*telephony, {"10086"}, "y"), true);
  EXPECT_EQ(modems.sentMessages(), (Messages{{"10086", "y"}}));

  ASSERT_TRUE(modems.setModemState(modem, kDisabled));
  ASSERT_TRUE(loop->runUntil([&] { return !telephony->canSendText(); }, seconds(20)));
  EXPECT_TRUE(telephony->carrier().has_value());
}

}  // namespace
}  // namespace portico::platform
