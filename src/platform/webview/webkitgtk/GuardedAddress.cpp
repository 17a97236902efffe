/*
 * Filters the addresses a host name resolves to, so that a GSocketClient dialling the name gets
 * none that reach this machine. A connectable wraps GIO's own GNetworkAddress and hands out
 * enumerators. These pull addresses from an inner enumerator, blocking or through a GTask, and
 * test them against a record shared with the connectable. Because the record gathers what was
 * passed on or left out, the connectable can be asked after the dial whether the name led nowhere
 * else.
 */
#include "platform/webview/webkitgtk/GuardedAddress.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/net/Interfaces.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform {
namespace {

// Whether the IPv4 address `bytes` (4 bytes, network order) is 127.0.0.0/8 or 0.0.0.0.
bool v4ReachesThisMachine(const uint8_t* bytes) {
  return bytes[0] == 127 || std::all_of(bytes, bytes + 4, [](uint8_t b) { return b == 0; });
}

// Whether the IPv6 address `bytes` (16 bytes) is ::1, ::, or an IPv4-mapped address of one that
// reaches this machine.
bool v6ReachesThisMachine(const uint8_t* bytes) {
  // The three forms looked for all begin with ten zero bytes, so another prefix settles the answer
  // at once.
  const bool zeroPrefix = std::all_of(bytes, bytes + 10, [](uint8_t b) { return b == 0; });
  if (!zeroPrefix) return false;
  if (bytes[10] == 0xff && bytes[11] == 0xff) return v4ReachesThisMachine(bytes + 12);
  // With bytes 10 to 14 zero, only the last byte is left to tell :: and ::1 from the rest; ::1:1
  // fails here because byte 13 is 1.
  if (bytes[10] != 0 || bytes[11] != 0 || bytes[12] != 0 || bytes[13] != 0 || bytes[14] != 0) {
    return false;
  }
  return bytes[15] == 0 || bytes[15] == 1;
}

// What a guarded connectable and the enumerators it made share: the machine's own addresses, the
// first address left out, and whether any was passed on.
struct GuardedRecord {
  explicit GuardedRecord(std::shared_ptr<net::OwnAddresses> addresses)
      : own(std::move(addresses)) {}

  const std::shared_ptr<net::OwnAddresses> own;  // thread-safe itself
  std::mutex mutex;                              // guards leftOut and passed
  // Unset until an address is left out; later ones do not replace the first.
  std::optional<std::string> leftOut;
  // Stays true once set, across all enumerations of the same connectable.
  bool passed = false;

  // Whether `address` may be dialled; records it when not.
  bool passes(GSocketAddress* address) {
    // An address that is no IP address, such as a Unix socket's, passes without setting `passed`.
    if (!G_IS_INET_SOCKET_ADDRESS(address)) return true;
    // Borrowed from `address`, so it is not unreferenced here.
    GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
    // Worked out before the lock is taken, so the mutex is not held while `own` is asked.
    const bool here = reachesThisMachine(inet, *own);
    std::lock_guard lock(mutex);
    if (!here) {
      passed = true;
      return true;
    }
    if (!leftOut) {
      gchar* text = g_inet_address_to_string(inet);
      leftOut = text;
      g_free(text);
    }
    return false;
  }

  // The end of an enumeration: an error when every address was left out, which GSocketClient
  // needs to fail the dial with (it takes an enumeration that yields nothing, without saying why,
  // for a broken one); none otherwise.
  GError* ended() {
    std::lock_guard lock(mutex);
    if (passed || !leftOut) return nullptr;
    return g_error_new(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
                       "The name leads to this machine (%s)", leftOut->c_str());
  }
};

}  // namespace

// Tests the fixed ranges first and asks `own` only about addresses outside them. A null address
// counts as not reaching this machine.
bool reachesThisMachine(GInetAddress* address, net::OwnAddresses& own) {
  if (address == nullptr) return false;
  const guint8* bytes = g_inet_address_to_bytes(address);
  if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
    return v4ReachesThisMachine(bytes) ||
           own.contains(net::SocketAddress::ipv4(bytes[0], bytes[1], bytes[2], bytes[3]));
  }
  if (v6ReachesThisMachine(bytes)) return true;
  std::array<uint8_t, 16> v6{};
  std::copy(bytes, bytes + 16, v6.begin());
  return own.contains(net::SocketAddress::ipv6(v6));
}

}  // namespace portico::platform

extern "C" {

// The connectable: the name's own (a GNetworkAddress) and the record its enumerators share.
struct PorticoGuardedAddress {
  GObject parent;
  GSocketConnectable* named;  // owned
  // A pointer to a shared_ptr, since GObject allocates the instance as zeroed memory and runs no
  // C++ constructors or destructors: newGuardedAddress() creates it and finalize deletes it.
  std::shared_ptr<portico::platform::GuardedRecord>* record;
};

struct PorticoGuardedAddressClass {
  GObjectClass parent;
};

// An enumeration of the name's addresses that passes on only those that may be dialled.
struct PorticoGuardedEnumerator {
  GSocketAddressEnumerator parent;
  GSocketAddressEnumerator* named;  // owned
  // A share of its own, so the record stays valid if the connectable is finalized before the
  // enumerator.
  std::shared_ptr<portico::platform::GuardedRecord>* record;
};

struct PorticoGuardedEnumeratorClass {
  GSocketAddressEnumeratorClass parent;
};

static void portico_guarded_address_connectable_init(GSocketConnectableIface* iface);

G_DEFINE_TYPE_WITH_CODE(PorticoGuardedAddress, portico_guarded_address, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_SOCKET_CONNECTABLE,
                                              portico_guarded_address_connectable_init))

G_DEFINE_TYPE(PorticoGuardedEnumerator, portico_guarded_enumerator,
              G_TYPE_SOCKET_ADDRESS_ENUMERATOR)

static void portico_guarded_address_init(PorticoGuardedAddress*) {}

// Both releases accept null, so an instance whose fields were not yet filled in can be finalized
// too.
static void portico_guarded_address_finalize(GObject* object) {
  auto* guarded = reinterpret_cast<PorticoGuardedAddress*>(object);
  g_clear_object(&guarded->named);
  delete guarded->record;
  G_OBJECT_CLASS(portico_guarded_address_parent_class)->finalize(object);
}

static void portico_guarded_address_class_init(PorticoGuardedAddressClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = portico_guarded_address_finalize;
}

static void portico_guarded_enumerator_init(PorticoGuardedEnumerator*) {}

static void portico_guarded_enumerator_finalize(GObject* object) {
  auto* enumerator = reinterpret_cast<PorticoGuardedEnumerator*>(object);
  g_clear_object(&enumerator->named);
  delete enumerator->record;
  G_OBJECT_CLASS(portico_guarded_enumerator_parent_class)->finalize(object);
}

static GSocketAddress* portico_guarded_enumerator_next(GSocketAddressEnumerator* self,
                                                       GCancellable* cancellable, GError** error) {
  auto* enumerator = reinterpret_cast<PorticoGuardedEnumerator*>(self);
  for (;;) {
    // A local error, because the caller's `error` may be null and the code must still tell a
    // failure from the end of the list.
    GError* failure = nullptr;
    GSocketAddress* address =
        g_socket_address_enumerator_next(enumerator->named, cancellable, &failure);
    if (address == nullptr && failure == nullptr) failure = (*enumerator->record)->ended();
    if (failure != nullptr) {
      g_propagate_error(error, failure);
      return nullptr;
    }
    // Null here is the end without an error. An address that passes goes to the caller with its
    // reference.
    if (address == nullptr || (*enumerator->record)->passes(address)) return address;
    g_object_unref(address);
  }
}

// Declared ahead because asking and answering call each other until an address passes or the
// enumeration ends.
static void portico_guarded_enumerator_ask(GTask* task);

// One round of the asynchronous enumeration. `data` carries the task's creation reference from
// round to round, and the task keeps the enumerator alive meanwhile.
static void portico_guarded_enumerator_answered(GObject* named, GAsyncResult* result,
                                                gpointer data) {
  GTask* task = static_cast<GTask*>(data);
  auto* enumerator = reinterpret_cast<PorticoGuardedEnumerator*>(g_task_get_source_object(task));
  GError* error = nullptr;
  GSocketAddress* address =
      g_socket_address_enumerator_next_finish(G_SOCKET_ADDRESS_ENUMERATOR(named), result, &error);
  if (address == nullptr && error == nullptr) error = (*enumerator->record)->ended();
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else if (address != nullptr && !(*enumerator->record)->passes(address)) {
    // Left out: the next one is asked for.
    g_object_unref(address);
    // Returns before the unref below: the next round still needs the task's reference.
    return portico_guarded_enumerator_ask(task);
  } else {
    // The destroy function frees the address if the task's result is never collected; a null
    // result marks the end.
    g_task_return_pointer(
        task, address, address != nullptr ? static_cast<GDestroyNotify>(g_object_unref) : nullptr);
  }
  g_object_unref(task);
}

static void portico_guarded_enumerator_ask(GTask* task) {
  auto* enumerator = reinterpret_cast<PorticoGuardedEnumerator*>(g_task_get_source_object(task));
  g_socket_address_enumerator_next_async(enumerator->named, g_task_get_cancellable(task),
                                         portico_guarded_enumerator_answered, task);
}

static void portico_guarded_enumerator_next_async(GSocketAddressEnumerator* self,
                                                  GCancellable* cancellable,
                                                  GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, cancellable, callback, data);
  portico_guarded_enumerator_ask(task);
}

static GSocketAddress* portico_guarded_enumerator_next_finish(GSocketAddressEnumerator*,
                                                              GAsyncResult* result,
                                                              GError** error) {
  return static_cast<GSocketAddress*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The asynchronous pair is overridden as well, since the base class's default next_async calls the
// blocking next.
static void portico_guarded_enumerator_class_init(PorticoGuardedEnumeratorClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = portico_guarded_enumerator_finalize;
  GSocketAddressEnumeratorClass* enumerator = G_SOCKET_ADDRESS_ENUMERATOR_CLASS(klass);
  enumerator->next = portico_guarded_enumerator_next;
  enumerator->next_async = portico_guarded_enumerator_next_async;
  enumerator->next_finish = portico_guarded_enumerator_next_finish;
}

static GSocketAddressEnumerator* portico_guarded_address_enumerate(GSocketConnectable* self) {
  auto* guarded = reinterpret_cast<PorticoGuardedAddress*>(self);
  auto* enumerator = static_cast<PorticoGuardedEnumerator*>(
      g_object_new(portico_guarded_enumerator_get_type(), nullptr));
  // A fresh inner enumerator for each call, while the record copied below is the same one.
  enumerator->named = g_socket_connectable_enumerate(guarded->named);
  enumerator->record = new std::shared_ptr<portico::platform::GuardedRecord>(*guarded->record);
  return G_SOCKET_ADDRESS_ENUMERATOR(enumerator);
}

static gchar* portico_guarded_address_to_string(GSocketConnectable* self) {
  return g_socket_connectable_to_string(reinterpret_cast<PorticoGuardedAddress*>(self)->named);
}

static void portico_guarded_address_connectable_init(GSocketConnectableIface* iface) {
  // No proxy_enumerate: the address is dialled without proxies, so GIO's default (enumerate) is
  // the one.
  iface->enumerate = portico_guarded_address_enumerate;
  iface->to_string = portico_guarded_address_to_string;
}

}  // extern "C"

namespace portico::platform {

GSocketConnectable* newGuardedAddress(const std::string& host, uint16_t port,
                                      std::shared_ptr<net::OwnAddresses> own) {
  auto* guarded = static_cast<PorticoGuardedAddress*>(
      g_object_new(portico_guarded_address_get_type(), nullptr));
  guarded->named = g_network_address_new(host.c_str(), port);
  guarded->record =
      new std::shared_ptr<GuardedRecord>(std::make_shared<GuardedRecord>(std::move(own)));
  return G_SOCKET_CONNECTABLE(guarded);
}

std::optional<std::string> guardedAddressLeadsOnlyHere(GSocketConnectable* guarded) {
  // The type is checked before the cast, so null or another connectable gives no answer instead of
  // a misread record.
  if (guarded == nullptr ||
      !G_TYPE_CHECK_INSTANCE_TYPE(guarded, portico_guarded_address_get_type())) {
    return std::nullopt;
  }
  GuardedRecord& record = **reinterpret_cast<PorticoGuardedAddress*>(guarded)->record;
  std::lock_guard lock(record.mutex);
  // One passed address outweighs those left out. Before any enumeration `leftOut` is unset, which
  // also returns nullopt.
  if (record.passed) return std::nullopt;
  return record.leftOut;
}

}  // namespace portico::platform
