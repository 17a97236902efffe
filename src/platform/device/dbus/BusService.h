#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/dbus/Bus.h"

typedef struct _GVariant GVariant;

namespace portico::platform {

// One desktop service reached over D-Bus under a well-known name: the bus is opened and the name
// watched on the first need() (never before), and the owner's appearing and vanishing are told
// (a restarted service vanishes, then appears again). Calls and signals are asynchronous, on
// the main thread's default GLib context, so nothing here waits for the service. A call's reply
// comes back only while this object lives and while the service that was asked is still the
// one on the bus (a call to a service that vanished meanwhile ends without a reply). Main thread
// only.
class BusService {
 public:
  enum class State { kUnknown, kPresent, kAbsent };
  struct Callbacks {
    // The service is on the bus now (first seen, or back after vanishing).
    std::function<void()> appeared;
    // The service is not on the bus: not there when first looked up, or gone. Also called when
    // the bus itself cannot be opened.
    std::function<void()> vanished;
  };
  // What a call answers: the reply (its out arguments as a tuple; borrowed for the call) or the
  // error.
  using Reply = std::function<void(GVariant* reply, const GError* error)>;

  // `autoStart`: ask the bus to start the service (D-Bus activation) when it is not running.
  BusService(BusKind bus, std::string name, bool autoStart, Callbacks callbacks);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Opens the bus and starts watching the name, once; later calls do nothing.
  void need();
  State state() const { return state_; }
  const std::string& name() const { return name_; }

  // Calls `method` of `interface` on the service's object `path` with `parameters` (a tuple; a
  // floating reference is sunk, null for none). `done` (may be empty) gets the reply or the
  // error; a service not on the bus answers an error at once (posted on the context).
  // `timeoutMs` bounds the wait for the reply (-1: the bus's usual limit, 25 s).
  void call(const std::string& path, const char* interface, const char* method,
            GVariant* parameters, Reply done, int timeoutMs = -1);
  // Sends a call whose reply nobody waits for; it is sent even when this object goes right after
  // (a stop or release on the way out). Does nothing while the service is not on the bus.
  void notify(const std::string& path, const char* interface, const char* method,
              GVariant* parameters);
  // Sets the property `property` of `interface` on `path` (org.freedesktop.DBus.Properties.Set).
  void setProperty(const std::string& path, const char* interface, const char* property,
                   GVariant* value, Reply done);
  // Calls `fn(path, parameters)` for every `signal` of `interface` the service sends from any of
  // its objects while this object lives; for a properties change (interface
  // org.freedesktop.DBus.Properties, signal PropertiesChanged) `arg0` selects the interface whose
  // properties changed. May be called before need(); the subscription starts with the bus.
  void subscribe(const char* interface, const char* signal, const char* arg0,
                 std::function<void(const std::string& path, GVariant* parameters)> fn);

  // Whether `error` says the caller is not allowed (org.freedesktop.DBus.Error.AccessDenied and
  // the like) / that the service is not on the bus.
  static bool isAccessDenied(const GError* error);
  static bool isNoService(const GError* error);

 private:
  struct Subscription;
  struct Pending;
  void connected(GDBusConnection* connection);
  void nameAppeared(const char* owner);
  void nameVanished();
  void subscribeOn(Subscription& subscription);
  void answerLater(Reply done, std::string message);

  BusKind bus_;
  std::string name_;
  bool autoStart_;
  Callbacks callbacks_;
  bool needed_ = false;
  State state_ = State::kUnknown;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned watch_ = 0;
  // Counts the service's appearances: a reply from an earlier one is dropped.
  unsigned generation_ = 0;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

}  // namespace portico::platform
