/*
 * Keeps a picture of one modem and its SIM up to date over D-Bus, and sends text messages through
 * that modem. The first use starts the watch; each lookup then lists the modems, picks one, reads
 * its SIM and stores the result, which releases the whenReady() callers. Change signals rerun the
 * lookup, and a generation number discards replies that a newer one has overtaken. A message
 * serves its recipients one after another, and its job is parked in sending_ during each call so
 * that serviceVanished() can still answer it.
 */
#include "platform/device/dbus/ModemManagerTelephony.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kModem = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kMessaging = "org.freedesktop.ModemManager1.Modem.Messaging";
constexpr const char* kSim = "org.freedesktop.ModemManager1.Sim";
constexpr const char* kSms = "org.freedesktop.ModemManager1.Sms";
// Sending a message can take as long as the network needs to acknowledge it.
constexpr int kSendTimeoutMs = 120'000;
// ModemManager's modem state from which the modem works (MM_MODEM_STATE_ENABLED); below it the
// modem is failed, unknown, initializing, locked, disabled, disabling or enabling, and refuses
// to send ("device not yet enabled").
constexpr int32_t kModemStateEnabled = 6;

// Whether a reply has the shape asked for (a fake or faulty service may answer anything).
bool shaped(GVariant* reply, const char* type) {
  // A null reply fails the test as well, so callers handle an error and a wrong shape alike. The
  // test has to precede g_variant_get(), which requires the matching type.
  return reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE(type));
}

// A missing entry, one of another type and an empty string all give nullopt. The text is copied
// because "&s" only borrows it from the dictionary.
std::optional<std::string> textProperty(GVariant* dictionary, const char* name) {
  const gchar* text = nullptr;
  if (!g_variant_lookup(dictionary, name, "&s", &text) || text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  return std::string(text);
}

// Empty text does not count as digits. The unsigned char matters because isdigit() is undefined
// for negative values.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// One message to several recipients, with a single answer for them all. `next` moves on only after
// a send succeeded, so it is also the number of recipients served so far.
struct ModemManagerTelephony::SendJob {
  std::vector<std::string> recipients;
  size_t next = 0;
  std::string body;
  std::function<void(bool sent)> done;
};

ModemManagerTelephony::ModemManagerTelephony(std::shared_ptr<RunLoop> loop)
    : loop_(std::move(loop)),
      service_(BusKind::kSystem, kServiceName, false,
               {[this] { serviceAppeared(); }, [this] { serviceVanished(); }}) {
  // Any change the service announces (a modem added or removed, a SIM or its provider changed)
  // is followed by a fresh look-up.
  auto changed = [this](const std::string&, GVariant*) { refresh(); };
  service_.subscribe(kObjectManager, "InterfacesAdded", nullptr, changed);
  service_.subscribe(kObjectManager, "InterfacesRemoved", nullptr, changed);
  service_.subscribe(kProperties, "PropertiesChanged", nullptr, changed);
}

// Expires the weak pointers before the members are destroyed, so a posted send does nothing and
// the callback loops stop.
ModemManagerTelephony::~ModemManagerTelephony() { alive_.invalidate(); }

// Answers from what is stored now and does not wait; until a lookup has ended that is nullopt.
std::optional<CarrierInfo> ModemManagerTelephony::carrier() {
  start();
  return carrier_;
}

bool ModemManagerTelephony::canSendText() {
  start();
  return !modemPath_.empty() && messaging_;
}

void ModemManagerTelephony::whenReady(std::function<void()> done) {
  start();
  // `done` may therefore run before this returns. Readiness is not withdrawn when the service
  // vanishes, so later callers get the current state at once, even if that is no modem.
  if (ready_) {
    done();
    return;
  }
  waiting_.push_back(std::move(done));
}

void ModemManagerTelephony::start() {
  if (started_) return;
  // Set before need(), which may report the service vanished at once and run waiters that call
  // back into start().
  started_ = true;
  // Without a bus the service vanishes at once: no modem.
  service_.need();
}

void ModemManagerTelephony::serviceAppeared() { refresh(); }

void ModemManagerTelephony::serviceVanished() {
  // Makes any lookup still under way stale, so that its reply cannot bring back the modem cleared
  // below.
  ++generation_;
  modemPath_.clear();
  messaging_ = false;
  carrier_.reset();
  // The replies to the calls for messages on their way will not come: they were not sent.
  std::map<unsigned, std::unique_ptr<SendJob>> sending = std::move(sending_);
  // The jobs are answered from the local map, so callbacks cannot disturb the iteration; the clear
  // gives the moved-from member a definite empty state.
  sending_.clear();
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  for (auto& [id, job] : sending) {
    if (alive.expired()) return;  // a callback destroyed the service
    finishSend(std::move(job), false);
  }
  // Having no service is an answer too: without this, waiters would hang on a machine that has no
  // ModemManager.
  if (!alive.expired()) markReady();
}

void ModemManagerTelephony::refresh() {
  if (service_.state() != BusService::State::kPresent) return;
  // If a signal starts lookup 5 while lookup 4 awaits a reply, the reply to 4 no longer matches
  // and is dropped.
  const unsigned generation = ++generation_;
  service_.call(kManagerPath, kObjectManager, "GetManagedObjects", nullptr,
                [this, generation](GVariant* value, const GError* error) {
                  if (error != nullptr) {
                    base::log(std::string("ModemManager lists no modems: ") + error->message);
                  }
                  // A failed or misshapen answer continues as an empty list, so the lookup still
                  // ends and the waiters are released.
                  modemsListed(shaped(value, "(a{oa{sa{sv}}})") ? value : nullptr, generation);
                });
}

void ModemManagerTelephony::modemsListed(GVariant* objects, unsigned generation) {
  if (generation != generation_) return;
  // The first modem is the one with the lowest object path, so the choice stays the same however
  // the service orders its answer.
  // path → SIM path, and whether it can send text (messaging, and enabled)
  std::map<std::string, std::pair<std::string, bool>> modems;
  if (objects != nullptr) {
    GVariant* list = g_variant_get_child_value(objects, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // The path is borrowed, but `interfaces` is a new reference in each round and must be released
    // in the loop.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
      GVariant* modem = g_variant_lookup_value(interfaces, kModem, G_VARIANT_TYPE("a{sv}"));
      if (modem != nullptr) {
        const gchar* sim = nullptr;
        std::string simPath;
        if (g_variant_lookup(modem, "Sim", "&o", &sim) && sim != nullptr) simPath = sim;
        // ModemManager exports Messaging for a disabled modem too.
        gint32 state = 0;
        // A modem without a readable State counts as not enabled. State 6 passes, 5 does not.
        const bool enabled =
            g_variant_lookup(modem, "State", "i", &state) && state >= kModemStateEnabled;
        GVariant* messaging =
            g_variant_lookup_value(interfaces, kMessaging, G_VARIANT_TYPE("a{sv}"));
        // The map orders paths as text, so one ending in /10 comes before one ending in /2.
        modems[path] = {simPath, messaging != nullptr && enabled};
        if (messaging != nullptr) g_variant_unref(messaging);
        g_variant_unref(modem);
      }
      g_variant_unref(interfaces);
    }
    g_variant_unref(list);
  }
  if (modems.empty()) {
    finishLookup({}, false, std::nullopt, generation);
    return;
  }
  const auto& [path, modem] = *modems.begin();
  // A modem without a SIM names the root path.
  if (modem.first.empty() || modem.first == "/") {
    finishLookup(path, modem.second, std::nullopt, generation);
    return;
  }
  // The path and the messaging flag are copied into the callback because the map is gone when the
  // reply arrives. An unreadable SIM costs only the carrier: the modem is still stored and can
  // still send.
  service_.call(modem.first, kProperties, "GetAll", g_variant_new("(s)", kSim),
                [this, generation, path = path, messaging = modem.second](GVariant* value,
                                                                          const GError* error) {
                  if (error != nullptr) {
                    base::log(std::string("The modem's SIM cannot be read: ") + error->message);
                  }
                  finishLookup(path, messaging,
                               simCarrier(shaped(value, "(a{sv})") ? value : nullptr), generation);
                });
}

std::optional<CarrierInfo> ModemManagerTelephony::simCarrier(GVariant* properties) {
  if (properties == nullptr) return std::nullopt;
  GVariant* sim = g_variant_get_child_value(properties, 0);
  CarrierInfo carrier;
  carrier.carrierName = textProperty(sim, "OperatorName");
  std::string codes = textProperty(sim, "OperatorIdentifier").value_or("");
  if (!allDigits(codes) || codes.size() < 5) {
    // The IMSI starts with the country code and a network code of (at least) two digits.
    std::string imsi = textProperty(sim, "Imsi").value_or("");
    codes = allDigits(imsi) && imsi.size() >= 5 ? imsi.substr(0, 5) : std::string();
  }
  // The first three digits are the country code and the rest the network code: "00101" gives 001
  // and 01, "001010" gives 001 and 010. With no usable digits both stay unset, but a carrier is
  // still returned.
  if (!codes.empty()) {
    carrier.mobileCountryCode = codes.substr(0, 3);
    carrier.mobileNetworkCode = codes.substr(3);
  }
  g_variant_unref(sim);
  return carrier;
}

void ModemManagerTelephony::finishLookup(std::string modemPath, bool messaging,
                                         std::optional<CarrierInfo> carrier, unsigned generation) {
  // Checked again because a newer lookup may have begun while the SIM was being read.
  if (generation != generation_) return;
  modemPath_ = std::move(modemPath);
  messaging_ = messaging;
  carrier_ = std::move(carrier);
  markReady();
}

void ModemManagerTelephony::markReady() {
  if (ready_) return;
  // Set before the waiters run, so one that calls whenReady() again is served directly instead of
  // being queued.
  ready_ = true;
  std::vector<std::function<void()>> waiting = std::move(waiting_);
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  for (std::function<void()>& done : waiting) {
    if (alive.expired()) return;  // a waiter destroyed the service
    done();
  }
}

void ModemManagerTelephony::sendText(std::vector<std::string> recipients, std::string body,
                                     std::function<void(bool sent)> done) {
  // The lookup is not awaited: a job that runs before a modem is known ends with false, so callers
  // should go through whenReady() first.
  start();
  auto job = std::make_unique<SendJob>();
  job->recipients = std::move(recipients);
  job->body = std::move(body);
  job->done = std::move(done);
  std::weak_ptr<ModemManagerTelephony> alive = alive_.weak();
  // The answer never comes before sendText returns, even when it is known at once.
  loop_->post([this, alive, job = std::shared_ptr<SendJob>(job.release())]() mutable {
    if (alive.expired()) return;
    sendNext(std::make_unique<SendJob>(std::move(*job)));
  });
}

// With two recipients, `next` goes from 0 to 1 to 2, then equals the size and the job ends with
// true. An empty list succeeds at once, even without a modem. The first failure ends the job,
// though earlier recipients have already been served.
void ModemManagerTelephony::sendNext(std::unique_ptr<SendJob> job) {
  if (job->next == job->recipients.size()) {
    finishSend(std::move(job), true);
    return;
  }
  // Checked for each recipient, since the modem may have changed or gone between two sends.
  if (modemPath_.empty() || !messaging_) {
    finishSend(std::move(job), false);
    return;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "number",
                        g_variant_new_string(job->recipients[job->next].c_str()));
  g_variant_builder_add(&properties, "{sv}", "text", g_variant_new_string(job->body.c_str()));
  // The callback carries only the number while the map owns the job. The strings were copied into
  // the variants above, so the job can be moved now.
  const unsigned id = park(std::move(job));
  service_.call(modemPath_, kMessaging, "Create", g_variant_new("(a{sv})", &properties),
                [this, id](GVariant* value, const GError* error) {
                  std::unique_ptr<SendJob> job = unpark(id);
                  // The job was already answered with false when the service vanished.
                  if (!job) return;
                  if (!shaped(value, "(o)")) {
                    base::log(std::string("The modem refused a text message: ") +
                              (error != nullptr ? error->message : "an answer of the wrong shape"));
                    finishSend(std::move(job), false);
                    return;
                  }
                  const gchar* sms = nullptr;
                  g_variant_get(value, "(&o)", &sms);
                  // Parked again under a new number, so that a service vanishing during Send still
                  // fails the job.
                  const unsigned again = park(std::move(job));
                  service_.call(
                      sms, kSms, "Send", nullptr,
                      [this, again](GVariant* value, const GError* error) {
                        std::unique_ptr<SendJob> job = unpark(again);
                        if (!job) return;
                        if (value == nullptr) {
                          base::log(std::string("A text message was not sent: ") +
                                    (error != nullptr ? error->message : "no answer"));
                          finishSend(std::move(job), false);
                          return;
                        }
                        ++job->next;
                        sendNext(std::move(job));
                      },
                      kSendTimeoutMs);
                });
}

unsigned ModemManagerTelephony::park(std::unique_ptr<SendJob> job) {
  const unsigned id = ++lastSend_;
  sending_.emplace(id, std::move(job));
  return id;
}

std::unique_ptr<ModemManagerTelephony::SendJob> ModemManagerTelephony::unpark(unsigned id) {
  auto found = sending_.find(id);
  if (found == sending_.end()) return nullptr;
  std::unique_ptr<SendJob> job = std::move(found->second);
  sending_.erase(found);
  return job;
}

// The callback is moved out and the job freed first, because `done` may destroy this object.
// Nothing here touches a member afterwards, and callers must not either without checking that the
// object is alive.
void ModemManagerTelephony::finishSend(std::unique_ptr<SendJob> job, bool sent) {
  std::function<void(bool)> done = std::move(job->done);
  job.reset();
  if (done) done(sent);
}

}  // namespace portico::platform
