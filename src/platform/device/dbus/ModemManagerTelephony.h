#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Telephony.h"
#include "platform/device/dbus/BusService.h"
#include "platform/runloop/WeakFactory.h"

// GIO's types, declared as GIO does, so that this header needs none of GIO's.
typedef struct _GVariant GVariant;

namespace portico::platform {

class RunLoop;

// The telephony of the first modem ModemManager (org.freedesktop.ModemManager1, on the system bus
// or the bus the bus systemBusAddress() names) manages. The first question connects, watches the
// service's name and asks for its modems; from then on the modems and their SIMs are followed as
// they come and go (a modem plugged in or pulled out, a SIM inserted). The carrier comes from the
// first modem's SIM: its name (OperatorName), and the mobile country and network codes from its
// operator identifier (OperatorIdentifier, "MCC" + "MNC"), or from the first five digits of its
// IMSI when the SIM gives no operator identifier, whatever the modem's state. Text messages go
// through the modem's Messaging interface, only while the modem is enabled (its State at least
// enabled; a disabled modem exports Messaging but refuses to send): one message is created and
// sent per recipient. All D-Bus calls are asynchronous: the
// main loop never waits on the bus. Without the service (not installed, not running, no bus) the
// device has no modem. Main thread only, on the main loop's GLib context.
class ModemManagerTelephony final : public Telephony {
 public:
  explicit ModemManagerTelephony(std::shared_ptr<RunLoop> loop);
  ~ModemManagerTelephony() override;
  ModemManagerTelephony(const ModemManagerTelephony&) = delete;
  ModemManagerTelephony& operator=(const ModemManagerTelephony&) = delete;

  std::optional<CarrierInfo> carrier() override;
  bool canSendText() override;
  void whenReady(std::function<void()> done) override;
  void sendText(std::vector<std::string> recipients, std::string body,
                std::function<void(bool sent)> done) override;

  // ModemManager's well-known name and the path of its object manager.
  static constexpr const char* kServiceName = "org.freedesktop.ModemManager1";
  static constexpr const char* kManagerPath = "/org/freedesktop/ModemManager1";

 private:
  struct SendJob;

  void start();
  void serviceAppeared();
  void serviceVanished();
  void refresh();
  void modemsListed(GVariant* objects, unsigned generation);
  // The carrier of a SIM's properties (an a{sv} in a tuple); none for null.
  static std::optional<CarrierInfo> simCarrier(GVariant* properties);
  // Takes the result of the look-up `generation` as the device's modem: all of it at once.
  void finishLookup(std::string modemPath, bool messaging, std::optional<CarrierInfo> carrier,
                    unsigned generation);
  void markReady();
  void sendNext(std::unique_ptr<SendJob> job);
  // Keeps `job` while a call for it is on its way; takes it back when the reply comes (null when
  // it was finished meanwhile, the service having gone).
  unsigned park(std::unique_ptr<SendJob> job);
  std::unique_ptr<SendJob> unpark(unsigned id);
  void finishSend(std::unique_ptr<SendJob> job, bool sent);

  std::shared_ptr<RunLoop> loop_;
  bool started_ = false;
  bool ready_ = false;
  std::vector<std::function<void()>> waiting_;
  BusService service_;
  // The messages on their way, by the id their calls carry: a reply the service never sends (it
  // went meanwhile) fails them when it goes.
  std::map<unsigned, std::unique_ptr<SendJob>> sending_;
  unsigned lastSend_ = 0;
  // Bumped by every change; answers to an older look-up are dropped.
  unsigned generation_ = 0;
  // The first modem: its object path (empty without one) and whether it can send text (offers
  // messaging and is enabled).
  std::string modemPath_;
  bool messaging_ = false;
  std::optional<CarrierInfo> carrier_;
  WeakFactory<ModemManagerTelephony> alive_{this};
};

}  // namespace portico::platform
