#pragma once

#include <memory>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "plugins/device/PTContact.h"

namespace portico::plugins {

// The page's contacts interface (navigator.contacts, service "com.portico.contacts") on the
// address book in the sandbox: search, save and remove contacts given as W3C contact objects.
// Each action opens its own address book handle and closes it before it returns, so what one
// call saved is what the next one reads. Main thread only.
class PTContacts : public container::PTPlugin {
 public:
  explicit PTContacts(const container::PluginContext& context);

  // Page actions; each takes the callback id off the front of `arguments`.
  void search(base::Array& arguments, base::Dictionary& options);
  void save(base::Array& arguments, base::Dictionary& options);
  void remove(base::Array& arguments, base::Dictionary& options);

  // Drops the contact field tables.
  void onAppTerminate() override;

 private:
  ContactPhotoPlaces photoPlaces() const;
};

}  // namespace portico::plugins
