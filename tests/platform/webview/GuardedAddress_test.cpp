#include "platform/webview/webkitgtk/GuardedAddress.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/Interfaces.h"
#include "tests/support/NetNamespace.h"

namespace portico::platform {
namespace {

// A network namespace of the test's own, where this machine has, besides its loopback, the
// addresses kOwn4, kOwn6 and kOwnLinkLocal on a link whose other end holds kPeer4, kPeer6 and
// kPeerLinkLocal (another machine's, as far as the addresses go).
constexpr const char* kOwn4 = "10.66.0.2";
constexpr const char* kOwn6 = "2001:db8:66::2";
constexpr const char* kOwnLinkLocal = "fe80::66:2";
constexpr const char* kPeer4 = "10.66.0.1";
constexpr const char* kPeer6 = "2001:db8:66::1";
constexpr const char* kPeerLinkLocal = "fe80::66:1";

class GuardedAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << ns_.error();
    ASSERT_TRUE(ns_.setLoopbackUp(true));
    if (!ns_.runCommand(std::string("ip link add own0 type veth peer name own1 && ") +
                        "ip link set own0 up && ip link set own1 up && " + "ip addr add " + kOwn4 +
                        "/24 dev own0 && ip -6 addr add " + kOwn6 + "/64 dev own0 nodad && " +
                        "ip -6 addr add " + kOwnLinkLocal + "/64 dev own0 nodad")) {
      GTEST_SKIP() << "the ip tool cannot make a veth pair here";
    }
    base::Result<std::unique_ptr<net::OwnAddresses>> made = net::OwnAddresses::create();
    ASSERT_TRUE(made.ok()) << made.error().localizedDescription();
    own_ = std::move(*made);
  }

  bool here(const std::string& address) {
    GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
    EXPECT_NE(inet, nullptr) << address;
    if (inet == nullptr) return false;
    const bool reaches = reachesThisMachine(inet, *own_);
    g_object_unref(inet);
    return reaches;
  }

  testing::NetNamespace ns_;
  std::shared_ptr<net::OwnAddresses> own_;
};

// The machine's own addresses, in every spelling a connection can take to them, are told apart
// from those of other machines, nearby ones included.
TEST_F(GuardedAddressTest, TellsTheAddressesThatLeadToThisMachine) {
  struct Case {
    std::string address;
    bool here;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.8.9.10", true},
      {"::ffff:0.0.0.0", true},
      {kOwn4, true},
      {std::string("::ffff:") + kOwn4, true},
      {kOwn6, true},
      {kOwnLinkLocal, true},
      {kPeer4, false},
      {std::string("::ffff:") + kPeer4, false},
      {kPeer6, false},
      {kPeerLinkLocal, false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.10", false},
      {"172.16.0.5", false},
      {"169.254.1.1", false},
      {"192.0.2.2", false},
      {"::2", false},
      {"::1:0", false},
      {"fe80::1", false},
      {"fd00::2", false},
      {"::ffff:192.168.1.10", false},
      {"::ffff:1.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(here(c.address), c.here);
  }
}

// The machine's addresses are judged as they are at the very question: one given to an interface
// leads here from the next question on, and one taken away (or gone with its interface) no more.
TEST_F(GuardedAddressTest, JudgesTheMachinesAddressesAsTheyAreNow) {
  struct Step {
    std::string command;
    std::vector<std::pair<std::string, bool>> judged;
  } steps[] = {
      {"true", {{"10.66.0.7", false}, {"2001:db8:66::7", false}, {kOwn4, true}}},
      {"ip addr add 10.66.0.7/24 dev own0 && ip -6 addr add 2001:db8:66::7/64 dev own0 nodad",
       {{"10.66.0.7", true}, {"::ffff:10.66.0.7", true}, {"2001:db8:66::7", true}}},
      {"ip addr del 10.66.0.7/24 dev own0", {{"10.66.0.7", false}, {"2001:db8:66::7", true}}},
      {"ip link del own0", {{kOwn4, false}, {kOwn6, false}, {"2001:db8:66::7", false}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(ns_.runCommand(step.command));
    for (const auto& [address, expected] : step.judged) {
      EXPECT_EQ(here(address), expected) << address;
    }
  }
}

// Addresses that lead here though no interface holds them in the usual way: a network routed to
// this machine by a local route (in either table, as `ip route add local` puts it or as it is
// asked for), and an IPv6 address the kernel takes connections on while its duplicate check still
// runs (optimistic). Each is judged as it comes and goes.
TEST_F(GuardedAddressTest, LocalRoutesAndOptimisticAddressesLeadHere) {
  // A check that runs for minutes, so the optimistic address stays tentative throughout.
  ASSERT_TRUE(ns_.writeSysctl("/proc/sys/net/ipv6/conf/own0/dad_transmits", "200"));
  ASSERT_TRUE(ns_.writeSysctl("/proc/sys/net/ipv6/conf/own0/optimistic_dad", "1"));
  struct Step {
    std::string command;
    std::vector<std::pair<std::string, bool>> judged;
  } steps[] = {
      {"true", {{"10.55.0.7", false}, {"2001:db8:55::7", false}, {"2001:db8:66::9", false}}},
      {"ip route add local 10.55.0.0/24 dev lo",
       {{"10.55.0.7", true},
        {"::ffff:10.55.0.7", true},
        {"10.55.0.0", true},
        {"10.55.1.7", false}}},
      {"ip -6 route add local 2001:db8:55::/64 dev lo table main",
       {{"2001:db8:55::7", true}, {"2001:db8:56::7", false}}},
      {"ip route del local 10.55.0.0/24 dev lo && ip -6 route del local 2001:db8:55::/64 dev lo "
       "table main",
       {{"10.55.0.7", false}, {"2001:db8:55::7", false}}},
      {"ip -6 addr add 2001:db8:66::9/64 dev own0 optimistic && ip -6 addr show dev own0 | grep -q "
       "'2001:db8:66::9/64 .*optimistic'",
       {{"2001:db8:66::9", true}}},
      {"ip -6 addr del 2001:db8:66::9/64 dev own0", {{"2001:db8:66::9", false}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(ns_.runCommand(step.command));
    for (const auto& [address, expected] : step.judged) {
      EXPECT_EQ(here(address), expected) << address;
    }
  }
}

// What the enumeration of a guarded address yields, one way or the other.
struct Enumerated {
  std::vector<std::string> addresses;
  std::optional<std::string> leftOut;
  bool failed = false;  // the enumeration ended with an error
};

std::string textOf(GSocketAddress* address) {
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  gchar* text = g_inet_address_to_string(inet);
  std::string copy = text;
  g_free(text);
  return copy;
}

Enumerated enumerateAtOnce(const std::string& host, std::shared_ptr<net::OwnAddresses> own) {
  Enumerated got;
  GSocketConnectable* guarded = newGuardedAddress(host, 443, std::move(own));
  GSocketAddressEnumerator* enumerator = g_socket_connectable_enumerate(guarded);
  GError* error = nullptr;
  while (GSocketAddress* address = g_socket_address_enumerator_next(enumerator, nullptr, &error)) {
    got.addresses.push_back(textOf(address));
    g_object_unref(address);
  }
  got.failed = error != nullptr;
  g_clear_error(&error);
  got.leftOut = guardedAddressLeadsOnlyHere(guarded);
  g_object_unref(enumerator);
  g_object_unref(guarded);
  return got;
}

// As a GSocketClient enumerates: asynchronously, on the thread's main context.
Enumerated enumerateAsynchronously(const std::string& host,
                                   std::shared_ptr<net::OwnAddresses> own) {
  struct State {
    Enumerated got;
    bool done = false;
  } state;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSocketConnectable* guarded = newGuardedAddress(host, 443, std::move(own));
  GSocketAddressEnumerator* enumerator = g_socket_connectable_enumerate(guarded);
  struct Step {
    static void ask(GSocketAddressEnumerator* enumerator, State* state) {
      g_socket_address_enumerator_next_async(
          enumerator, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            auto* enumerator = G_SOCKET_ADDRESS_ENUMERATOR(source);
            GError* error = nullptr;
            GSocketAddress* address =
                g_socket_address_enumerator_next_finish(enumerator, result, &error);
            if (address == nullptr) {
              state->got.failed = error != nullptr;
              g_clear_error(&error);
              state->done = true;
              return;
            }
            state->got.addresses.push_back(textOf(address));
            g_object_unref(address);
            ask(enumerator, state);
          },
          state);
    }
  };
  Step::ask(enumerator, &state);
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!state.done && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE);
  EXPECT_TRUE(state.done) << host;
  state.got.leftOut = guardedAddressLeadsOnlyHere(guarded);
  g_object_unref(enumerator);
  g_object_unref(guarded);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return state.got;
}

// A guarded address yields none of the addresses that lead to this machine, and says which it
// left out; others pass unchanged. Leaving out every address ends the enumeration with an error,
// as a name that does not resolve does (a dialer takes a silent end of the first for a fault).
TEST_F(GuardedAddressTest, LeavesOutTheAddressesThatLeadToThisMachine) {
  struct Case {
    const char* host;
    std::vector<std::string> addresses;
    std::optional<std::string> leftOut;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.3.4.5", {}, "127.3.4.5"},
      {"::1", {}, "::1"},
      {"0.0.0.0", {}, "0.0.0.0"},
      // GIO dials an IPv4-mapped literal as the IPv4 address it maps.
      {"::ffff:127.0.0.1", {}, "127.0.0.1"},
      {kOwn4, {}, kOwn4},
      {kOwn6, {}, kOwn6},
      {kPeer4, {kPeer4}, std::nullopt},
      {"192.168.1.10", {"192.168.1.10"}, std::nullopt},
      {"fd00::2", {"fd00::2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (const Enumerated& got :
         {enumerateAtOnce(c.host, own_), enumerateAsynchronously(c.host, own_)}) {
      EXPECT_EQ(got.addresses, c.addresses);
      EXPECT_EQ(got.leftOut, c.leftOut);
      EXPECT_EQ(got.failed, got.addresses.empty());
    }
  }
}

}  // namespace
}  // namespace portico::platform
