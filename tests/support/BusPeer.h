#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace portico::testing {

// The test's own connection to a (private) bus, for steering fake services: calls are
// synchronous (the fakes run in processes of their own), and the methods python-dbusmock fakes
// report called (their org.freedesktop.DBus.Mock.MethodCalled signal) are recorded as they
// arrive on the thread-default main context, so a test spinning its loop wakes on them. Test
// thread only.
class BusPeer {
 public:
  explicit BusPeer(const std::string& address);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // Calls `interface`.`method` on `path` of `name` with `parameters` in GVariant text form
  // ("(31.5, 120.25, 20.0)"); the reply in text form, or nothing (the error in `error`).
  std::optional<std::string> call(const std::string& name, const std::string& path,
                                  const std::string& interface, const std::string& method,
                                  const std::string& parameters = "()",
                                  std::string* error = nullptr);
  // The methods the fakes reported called, oldest first: the name, a blank and the arguments
  // in text form ("TriggerFeedback ['com.portico.test', ...]").
  const std::vector<std::string>& calls() const { return calls_; }
  // How many recorded calls are of `method`.
  size_t count(const std::string& method) const;

 private:
  GDBusConnection* connection_ = nullptr;
  unsigned subscription_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace portico::testing
