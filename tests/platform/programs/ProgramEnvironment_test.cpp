#include "platform/programs/ProgramEnvironment.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::platform {
namespace {

// What a TLS handshake through GIO came to: the version agreed on, or the error.
struct GioHandshake {
  std::optional<GTlsProtocolVersion> version;
  GQuark errorDomain = 0;
  std::string error;
};

// Shakes hands with the TLS server at 127.0.0.1:`port`, which names itself "localhost", trusting
// the authority in `caFile`; every step gives up after 20 s.
GioHandshake handshakeThroughGio(uint16_t port, const std::string& caFile) {
  GioHandshake outcome;
  GError* error = nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 20);
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, &error);
  GIOStream* tls = nullptr;
  if (connection != nullptr) {
    GSocketConnectable* identity = g_network_address_new("localhost", port);
    tls = g_tls_client_connection_new(G_IO_STREAM(connection), identity, &error);
    g_object_unref(identity);
  }
  if (tls != nullptr) {
    GTlsDatabase* trust = g_tls_file_database_new(caFile.c_str(), &error);
    if (trust != nullptr) {
      g_tls_connection_set_database(G_TLS_CONNECTION(tls), trust);
      g_object_unref(trust);
      if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
        outcome.version = g_tls_connection_get_protocol_version(G_TLS_CONNECTION(tls));
      }
    }
  }
  if (error != nullptr) {
    outcome.errorDomain = error->domain;
    outcome.error = error->message;
    g_error_free(error);
  }
  if (tls != nullptr) g_object_unref(tls);
  if (connection != nullptr) g_object_unref(connection);
  g_object_unref(client);
  return outcome;
}

// The helpers refuse servers older than TLS 1.2 through the priority GLib's TLS backend reads,
// which keeps the user's own terms (here: no TLS 1.3); the user's programs get the user's value.
TEST(ProgramEnvironmentTest, HelpersRefuseTlsOlderThan12AndUserProgramsKeepTheUsersPriority) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  const std::string users = "NORMAL:-VERS-TLS1.3";
  testing::ScopedEnv priority("G_TLS_GNUTLS_PRIORITY", users);
  // Before GLib's TLS backend is first asked anything.
  ASSERT_TRUE(requireTls12OrLater());
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    GTEST_SKIP() << "GIO has no TLS backend here (glib-networking)";
  }
  testing::TempDir dir;
  testing::TlsTestCertificate certificate(dir.path());

  using Version = testing::LoopbackHttpServer::TlsVersion;
  const struct {
    Version newest;
    std::optional<GTlsProtocolVersion> agreed;  // none: refused
  } cases[] = {{Version::kTls1_0, std::nullopt},
               {Version::kTls1_1, std::nullopt},
               {Version::kNewest, G_TLS_PROTOCOL_VERSION_TLS_1_2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.newest));
    testing::LoopbackHttpServer server(
        {certificate.certificateFile(), certificate.privateKeyFile(), c.newest});
    const GioHandshake shaken = handshakeThroughGio(server.port(), certificate.caFile());
    EXPECT_EQ(shaken.version, c.agreed) << shaken.error;
    // A refusal is a TLS failure as any other: the pages' loads report it as one.
    if (!c.agreed) {
      EXPECT_EQ(shaken.errorDomain, G_TLS_ERROR) << shaken.error;
    }
  }

  const std::vector<std::string> environment = userProgramEnvironment();
  const std::string prefix = "G_TLS_GNUTLS_PRIORITY=";
  std::vector<std::string> given;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(given),
               [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  EXPECT_EQ(given, std::vector<std::string>{prefix + users});
}

// On X with no session bus named (none in the environment, none in the runtime folder), the bus
// D-Bus starts for the display is looked for once, at start. A lookup afterwards, from a thread,
// while the main thread starts programs that keep every descriptor they are given (as WebKit starts
// its processes), finds that bus at once; were it left to GLib, the lookup would run dbus-launch
// and wait for pipes those programs hold.
TEST(ProgramEnvironmentTest, TheDisplaysSessionBusIsNamedOnceAndAThreadsLookupEndsWhileProgramsStart) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  gchar* launcher = g_find_program_in_path("dbus-launch");
  g_free(launcher);
  if (launcher == nullptr) GTEST_SKIP() << "D-Bus cannot start a bus for a display (no dbus-launch)";
  testing::TempDir runtime;
  testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.path().string());
  ASSERT_TRUE(sessionBusEndsWithTheXServer());

  ASSERT_TRUE(nameTheXSessionBus());
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(sessionBusEndsWithTheXServer());
  const std::string address = named;

  std::atomic<bool> ended = false;
  std::string answer;
  std::thread lookup([&] {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      GVariant* id = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
          nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (id != nullptr) {
        answer = "answered";
        g_variant_unref(id);
      }
      g_object_unref(bus);
    }
    if (error != nullptr) {
      answer = error->message;
      g_error_free(error);
    }
    ended = true;
  });
  GSubprocessLauncher* starter = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_INHERIT_FDS);
  std::vector<GSubprocess*> started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (started.size() < 200) {
      const gchar* const argv[] = {"sleep", "60", nullptr};
      if (GSubprocess* child = g_subprocess_launcher_spawnv(starter, argv, nullptr)) {
        started.push_back(child);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool endedInTime = ended;
  for (GSubprocess* child : started) {
    g_subprocess_force_exit(child);
    (void)g_subprocess_wait(child, nullptr, nullptr);
    g_object_unref(child);
  }
  g_object_unref(starter);
  lookup.join();
  EXPECT_TRUE(endedInTime) << "the lookup waited for the programs started meanwhile";
  EXPECT_EQ(answer, "answered");
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), address);
}

}  // namespace
}  // namespace portico::platform
