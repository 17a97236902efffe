#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "plugins/social/PendingCall.h"
#include "plugins/social/SocialPlugin.h"

namespace portico::plugins {

// The page's Parley payment ("doParleyPay"): the order goes to the Parley application and the
// plug-in waits in the container's parleyPay slot; the application delegate answers the kept
// callback id with Parley's result (successCallBack for codes 0 to -5, errorCallBack otherwise).
// One payment at a time: a second replaces the kept id (the replaced call stays unanswered), and
// the first pay reply answers the kept id once. Without Parley the page gets the fixed error at
// once and a waiting payment keeps waiting. A waiting payment is dropped when the document that
// made it ends (a later reply answers nobody), and a payment asked for by a document that has
// ended already is not started. Main thread only.
class ParleyPay : public social::SocialPlugin,
                  public container::ParleyPayHandler,
                  public std::enable_shared_from_this<ParleyPay> {
 public:
  explicit ParleyPay(const container::PluginContext& context);

  // Page action.
  void doParleyPay(base::Array& arguments, base::Dictionary& options);

  // ParleyPayHandler.
  void successCallBack(std::string_view message) override;
  void errorCallBack(std::string_view message) override;

  // The callback id of the payment waiting for Parley's reply; empty when none waits.
  const std::string& callbackId() const { return waiting_.id(); }

 private:
  social::PendingCall waiting_;
};

}  // namespace portico::plugins
