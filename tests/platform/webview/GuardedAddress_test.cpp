#include "platform/webview/webkitgtk/GuardedAddress.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portico::platform {
namespace {

// The machine's own addresses, in every spelling a connection can take to them, are told apart
// from those of other machines, nearby ones included.
TEST(GuardedAddressTest, TellsTheAddressesThatLeadToThisMachine) {
  struct Case {
    const char* address;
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
    GInetAddress* inet = g_inet_address_new_from_string(c.address);
    ASSERT_NE(inet, nullptr);
    EXPECT_EQ(reachesThisMachine(inet), c.here);
    g_object_unref(inet);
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

Enumerated enumerateAtOnce(const std::string& host) {
  Enumerated got;
  GSocketConnectable* guarded = newGuardedAddress(host, 443);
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
Enumerated enumerateAsynchronously(const std::string& host) {
  struct State {
    Enumerated got;
    bool done = false;
  } state;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSocketConnectable* guarded = newGuardedAddress(host, 443);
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
TEST(GuardedAddressTest, LeavesOutTheAddressesThatLeadToThisMachine) {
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
      {"192.168.1.10", {"192.168.1.10"}, std::nullopt},
      {"fd00::2", {"fd00::2"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (const Enumerated& got : {enumerateAtOnce(c.host), enumerateAsynchronously(c.host)}) {
      EXPECT_EQ(got.addresses, c.addresses);
      EXPECT_EQ(got.leftOut, c.leftOut);
      EXPECT_EQ(got.failed, got.addresses.empty());
    }
  }
}

}  // namespace
}  // namespace portico::platform
