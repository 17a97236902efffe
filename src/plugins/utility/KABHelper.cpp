/*
 * Builds a one-phone person for a sandbox's address book, or scans the stored people for a phone
 * text. Both entry points block on the access answer, then open the book, and only after that
 * weigh the two outcomes, so a denied call still tries to open it.
 */
#include "plugins/utility/KABHelper.h"

#include <future>
#include <string>

#include "platform/contacts/AddressBook.h"
#include "platform/device/DeviceProfile.h"

namespace portico::plugins {

namespace ab = platform::contacts;

namespace {

// Waits for the access answer, which comes from a worker thread.
bool waitForAccess(const platform::DeviceProfile* profile) {
  if (!profile) return true;
  std::promise<bool> answer;
  std::future<bool> future = answer.get_future();
  // The callback writes to a promise on this stack frame, and the wait below has no time limit: an
  // answer that never came would hold the caller for good.
  ab::AddressBook::requestAccess(*profile, [&answer](bool granted) { answer.set_value(granted); });
  return future.get();
}

}  // namespace

bool KABHelper::addContactName(const platform::Sandbox& sandbox,
                               const platform::DeviceProfile* profile, std::string_view name,
                               std::string_view number, std::string_view label) {
  (void)label;  // the entry always carries the mobile label
  auto person = ab::Person::create();
  person->setValue(ab::kABPersonFirstNameProperty, std::string(name));
  ab::MultiValue phones(ab::kABMultiStringPropertyType);
  phones.addValueAndLabel(std::string(number), ab::kABPersonPhoneMobileLabel);
  person->setValue(ab::kABPersonPhoneProperty, phones);
  bool granted = waitForAccess(profile);
  auto book = ab::AddressBook::create(sandbox);
  if (!book.ok() || !granted) return false;
  if (!(*book)->addRecord(person)) return false;
  return (*book)->save().ok();
}

int KABHelper::existPhone(const platform::Sandbox& sandbox, const platform::DeviceProfile* profile,
                          std::string_view number) {
  bool granted = waitForAccess(profile);
  auto book = ab::AddressBook::create(sandbox);
  // Tested before the denial, so a call that fails both ways returns kCannotOpen (0), not
  // kNotFound (2).
  if (!book.ok()) return kCannotOpen;
  if (!granted) return kNotFound;
  for (const auto& person : (*book)->allPeople()) {
    ab::PropertyValue value = person->value(ab::kABPersonPhoneProperty);
    const auto* phones = std::get_if<ab::MultiValue>(&value);
    // A person whose phone property holds no multi-value is passed over.
    if (!phones) continue;
    for (const auto& entry : phones->entries()) {
      const auto* text = std::get_if<std::string>(&entry.value);
      // No normalising: "555-0100" does not match a stored "5550100".
      if (text && *text == number) return kFound;
    }
  }
  return kNotFound;
}

}  // namespace portico::plugins
