/*
 * Announces the application to Parley by writing an entry for it into a shared, named pasteboard,
 * and starts the statistics hook along the way. registerApp reads the dictionary already there,
 * replaces the entry under its own id with one built from the bundle and the clock, and writes the
 * whole dictionary back, so the entries of other ids survive. The hook is also told when the
 * application enters the background, through an observer added on the first registration that has
 * a notification center.
 */
#include "sdk/parley/PYApiRegister.h"

#include "base/Text.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/RegularFile.h"
#include "platform/ui/Application.h"
#include "sdk/parley/ParleyApiUtil.h"
#include "sdk/parley/TallyHook.h"

namespace portico::sdk::parley {
namespace {

// An icon is small; anything larger is no icon.
constexpr uint64_t kMaximumIconLength = uint64_t{16} << 20;

// An icon of the bundle: a regular file, read without waiting on whatever else stands there.
std::optional<base::Bytes> readFile(const std::string& path) {
  // Any failure to read ends as nullopt, which lets buildAppDictionary try another icon or leave
  // it out. The limit passed is 16 << 20, that is 16777216 bytes.
  base::Result<base::Bytes> bytes = platform::readRegularFile(path, kMaximumIconLength);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

PYApiRegister::PYApiRegister(Services services, const ParleyApiUtil& util, TallyHook& hook)
    : services_(std::move(services)), util_(util), hook_(hook) {}

void PYApiRegister::startTally(const std::optional<std::string>& appId) {
  hook_.startWithAppkey(appId);
  // The hook is started on each registration, but the observer is added once and kept. Without a
  // notification center the hook gets no background calls.
  if (background_.isActive() || !services_.notificationCenter) return;
  background_ = services_.notificationCenter->addObserver(
      platform::kApplicationDidEnterBackgroundNotification, nullptr,
      [this](const platform::Notification&) { DidEnterBackground(); });
}

void PYApiRegister::DidEnterBackground() { hook_.onBackground(); }

base::DictionaryRef PYApiRegister::getRegisterDictionary(platform::Pasteboard& pasteboard) {
  return ParleyApiUtil::propertyListFromData(pasteboard.dataForPasteboardType("content"))
      .asDictionary();
}

std::optional<std::string> PYApiRegister::getIconString() const {
  const platform::Bundle& bundle = *services_.bundle;
  bool twoX = util_.is2xScreen();
  std::optional<std::string> name;
  std::vector<std::string> icons = bundle.iconFiles();
  if (!icons.empty()) {
    for (const std::string& icon : icons) {
      if ((icon.find("@2x") != std::string::npos) == twoX) {
        name = icon;
        break;
      }
    }
    if (!name) name = icons.back();
  } else {
    base::Value file = bundle.objectForInfoDictionaryKey("CFBundleIconFile");
    if (std::optional<std::string_view> text = file.asString()) name = std::string(*text);
  }
  if (!name) name = twoX ? "Icon@2x.png" : "Icon.png";
  return bundle.bundlePath().string() + "/" + *name;
}

base::DictionaryRef PYApiRegister::buildAppDictionary(const std::string& appId,
                                                      const base::DictionaryRef& old) const {
  const platform::Bundle& bundle = *services_.bundle;
  base::DictionaryRef entry = base::Dictionary::make();
  std::optional<base::Bytes> icon;
  if (auto path = getIconString()) icon = readFile(*path);
  // Second attempt for when the chosen name cannot be read, for example because CFBundleIconFile
  // has no extension. If this fails too, the entry has no appIcon and registration goes on.
  if (!icon) icon = readFile(bundle.bundlePath().string() + "/Icon.png");
  if (icon) entry->set("appIcon", base::Value(std::move(*icon)));
  std::string identifier = bundle.bundleIdentifier();
  if (!identifier.empty()) entry->set("appIdentifier", base::Value(identifier));
  std::string name = bundle.displayName();
  if (!name.empty()) entry->set("appName", base::Value(name));
  std::string now = std::to_string(static_cast<uint32_t>(services_.clock->unixSeconds()));
  // The first launch time is carried over from the old entry, and only a new entry gets the
  // current time. Everything else is built afresh, so an earlier description is lost unless it is
  // passed again.
  base::Value first = old ? old->get("firstLaunchTime") : base::Value();
  entry->set("firstLaunchTime", first.isNull() ? base::Value(now) : first);
  entry->set("laststLaunchTime", base::Value(now));
  entry->set("appID", base::Value(appId));
  return entry;
}

bool PYApiRegister::registerApp(const std::optional<std::string>& appId,
                                const std::optional<std::string>& description) {
  if (!appId || appId->empty()) return false;
  // Runs before the pasteboard is opened, so statistics start even when the registration then
  // fails.
  startTally(appId);
  auto pasteboard = services_.pasteboards->pasteboardWithName(getRegisterPasteboardName(), true);
  if (!pasteboard) return false;
  pasteboard->setPersistent(true);
  base::DictionaryRef existing = getRegisterDictionary(*pasteboard);
  // The copy is mutable because an entry is set in it below. Content that is missing or is no
  // dictionary counts as no entries.
  base::DictionaryRef all =
      existing ? existing->copy(base::Mutability::Mutable) : base::Dictionary::make();
  base::DictionaryRef entry = buildAppDictionary(*appId, all->get(*appId).asDictionary());
  if (description) {
    size_t length = base::text::utf16Length(*description);
    // A description outside 1 to 1024 UTF-16 units is left out, and the registration still
    // succeeds.
    if (length >= 1 && length <= 1024) entry->set("appDescriptionSDK", base::Value(*description));
  }
  all->set(*appId, base::Value(entry));
  auto data = ParleyApiUtil::dataFromPropertyList(base::Value(all));
  // Leaving here keeps the previous pasteboard content, since the only write follows.
  if (!data) return false;
  pasteboard->setData(*data, "content");
  return true;
}

}  // namespace portico::sdk::parley
