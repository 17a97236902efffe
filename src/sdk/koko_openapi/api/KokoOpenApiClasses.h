#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::sdk::koko_openapi {

// Classes the Koko Open API SDK looks up by name at run time and uses only when they are
// installed: the Koko message SDK's registration ("KokoApi") and an optional statistics library
// ("TallyLib" with its settings "TallyLibConfig"). Header only. Main thread only.

// The Koko message SDK's registration operations and data store. Every operation may be left
// out (an empty member); the Open API SDK then skips the call.
struct KokoApiRegistration {
  std::function<void(const std::string& appId)> registerKokoConnectAppId;
  // The Koko-application form of the id ("Koko" + eight hex digits).
  std::function<void(const std::string& kokoAppId)> registerPluginWithId;
  std::function<void(const std::optional<std::string>& openId)> registerKokoConnectOpenId;
  std::function<void(const std::optional<std::string>& token)> registerAccessToken;
  std::function<void(const std::string& uin)> registerKokoUin;
  // The data store's open id and application id, read afresh for every report; none until
  // registered.
  std::function<std::optional<std::string>()> openId;
  std::function<std::optional<std::string>()> appId;
};

// The statistics library's settings object; every operation optional.
struct TallyLibConfigObject {
  std::function<void(int minutes)> setSendPeriodMinutes;
  std::function<void(int strategy)> setReportStrategy;
  std::function<void(const std::string& channel)> setChannel;
  std::function<void(bool enable)> setStatEnable;
};

// "TallyLibConfig": the class operation getInstance (optional).
struct TallyLibConfigClass {
  std::function<std::shared_ptr<TallyLibConfigObject>()> getInstance;
};

// "TallyLib": the library's class operations (each optional).
struct TallyLibClass {
  std::function<void(const std::string& appKey)> startWithAppkey;
  std::function<void(const std::string& eventId, const std::vector<std::string>& args)>
      trackCustomEvent;
  std::function<void(const std::string& account)> reportKoko;
};

// Names under which the classes above are installed.
inline constexpr const char* kKokoApiClassName = "KokoApi";
inline constexpr const char* kTallyLibClassName = "TallyLib";
inline constexpr const char* kTallyLibConfigClassName = "TallyLibConfig";

// Classes installed by name. The application installs what it has before the SDK starts; this
// application installs none of the statistics classes.
class KokoClassRegistry {
 public:
  template <typename T>
  void install(std::string name, std::shared_ptr<T> klass) {
    classes_[std::move(name)] = std::move(klass);
  }
  void remove(std::string_view name) {
    if (auto it = classes_.find(name); it != classes_.end()) classes_.erase(it);
  }
  // The class installed under `name` when it is a T; null otherwise.
  template <typename T>
  std::shared_ptr<T> find(std::string_view name) const {
    auto it = classes_.find(name);
    if (it == classes_.end()) return nullptr;
    if (const auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }

 private:
  std::map<std::string, std::any, std::less<>> classes_;
};

}  // namespace portico::sdk::koko_openapi
