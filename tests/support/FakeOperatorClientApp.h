#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/AppRouter.h"

namespace portico::testing {

// The operator's account client application installed beside the application: it declares the
// scheme "OpAccountClient", decodes every login request it is opened with (appId, appSecret,
// loginType) and, when told to, answers the last one by opening "opAccount<appId>://?<record>"
// through the router.
class FakeOperatorClientApp {
 public:
  explicit FakeOperatorClientApp(std::shared_ptr<platform::AppRouter> router);
  ~FakeOperatorClientApp();

  struct Request {
    std::string url;
    std::map<std::string, std::string> query;  // its key=value pieces as they stand
  };
  const std::vector<Request>& requests() const { return requests_; }

  // Answers the last request (its appId) with the record text "key=value&...".
  void answer(const std::string& record);

 private:
  std::shared_ptr<platform::AppRouter> router_;
  std::vector<Request> requests_;
};

}  // namespace portico::testing
