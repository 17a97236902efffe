#include "platform/net/Interfaces.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"

namespace portico::platform::net {
namespace {

TEST(InterfacesTest, ListsTheLoopbackAddress) {
  auto addresses = Interfaces::addresses();
  ASSERT_OK(addresses);
  const InterfaceAddress* lo = nullptr;
  for (const auto& a : *addresses) {
    if (a.address == SocketAddress::loopback()) lo = &a;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_EQ(lo->kind, InterfaceKind::kLoopback);
  EXPECT_NE(lo->index, 0u);
  ASSERT_TRUE(lo->netmask.has_value());
  EXPECT_EQ(*lo->netmask, SocketAddress::ipv4(255, 0, 0, 0));
  EXPECT_FALSE(Interfaces::hardwareAddress(lo->name).has_value());
  EXPECT_FALSE(Interfaces::hardwareAddress("../../etc").has_value());
}

TEST(InterfacesTest, KindFollowsWirelessMarkersAndCellularNames) {
  testing::TempDir sys;
  std::filesystem::create_directories(sys / "wlan0" / "wireless");
  std::filesystem::create_directories(sys / "wlp2s0" / "phy80211");
  std::filesystem::create_directories(sys / "eth0");
  struct Case {
    const char* name;
    bool loopback;
    InterfaceKind kind;
  };
  const Case cases[] = {
      {"lo", true, InterfaceKind::kLoopback},      {"wlan0", false, InterfaceKind::kWireless},
      {"wlp2s0", false, InterfaceKind::kWireless}, {"eth0", false, InterfaceKind::kWired},
      {"wwan0", false, InterfaceKind::kCellular},  {"ppp1", false, InterfaceKind::kCellular},
      {"unknown9", false, InterfaceKind::kWired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interfaces::kindOf(c.name, c.loopback, sys.str()), c.kind) << c.name;
  }
}

TEST(InterfacesTest, ParsesTheNeighbourTable) {
  const char* text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         a4:2B:b0:01:02:03     *        wlan0\n"
      "192.168.1.77     0x1         0x0         00:00:00:00:00:00     *        wlan0\n"
      "garbage line\n"
      "10.0.0.9         0x1         0x2         not-a-mac             *        eth0\n";
  auto entries = Interfaces::parseNeighbourTable(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, SocketAddress::ipv4(192, 168, 1, 1));
  EXPECT_EQ(hardwareAddressText(entries[0].hardwareAddress), "a4:2b:b0:01:02:03");
  EXPECT_EQ(entries[0].device, "wlan0");
  EXPECT_TRUE(entries[0].complete);
  EXPECT_EQ(entries[1].address, SocketAddress::ipv4(192, 168, 1, 77));
  EXPECT_FALSE(entries[1].complete);
  EXPECT_OK(Interfaces::neighbours());
}

TEST(InterfacesTest, DefaultGatewayIsTheUpDefaultRouteWithTheLowestMetric) {
  const char* header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    std::optional<DefaultGateway> expected;
  };
  const Case cases[] = {
      {"one default",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       DefaultGateway{"eth0", SocketAddress::ipv4(192, 0, 2, 1)}},
      {"lowest metric wins",
       "wwan0\t00000000\t00000000\t0001\t0\t0\t700\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       DefaultGateway{"wlan0", SocketAddress::ipv4(192, 168, 1, 1)}},
      {"route not up", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"no default", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateway = Interfaces::parseDefaultGateway(header + c.rows);
    ASSERT_EQ(gateway.has_value(), c.expected.has_value());
    if (gateway) {
      EXPECT_EQ(gateway->device, c.expected->device);
      EXPECT_EQ(gateway->gateway, c.expected->gateway);
    }
  }
  EXPECT_OK(Interfaces::defaultGateway());
}

TEST(InterfacesTest, HardwareAddressTextRoundTrips) {
  auto mac = parseHardwareAddress("02:FC:00:0a:bc:05");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(hardwareAddressText(*mac), "02:fc:00:0a:bc:05");
  for (const char* bad : {"", "02:fc:00:0a:bc", "02-fc-00-0a-bc-05", "02:fc:00:0a:bc:0g"}) {
    EXPECT_FALSE(parseHardwareAddress(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace portico::platform::net
