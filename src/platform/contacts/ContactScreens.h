#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/contacts/AddressBook.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {
class Label;
class TextField;
}  // namespace portico::platform

namespace portico::platform::contacts {

// The address book's own screens, made of model views (labels, text fields, a table of rows and
// bar buttons) that the GTK shell draws and the UI driver reads and presses. Main thread only.

// The new-person form: text fields "First", "Middle", "Last", "Phone" and "E-mail", Cancel and
// Done. Done writes the person into the screen's address book (and saves it) and hands it to the
// delegate; Cancel hands over null.
class NewPersonViewController : public ViewController {
 public:
  struct Delegate {
    std::function<void(NewPersonViewController& screen, std::shared_ptr<Person> person)>
        didCompleteWithNewPerson;
  };
  NewPersonViewController();
  std::string className() const override { return "ABNewPersonViewController"; }
  // The address book the new person is saved to (the screen keeps it while it is shown).
  void setAddressBook(std::shared_ptr<AddressBook> book) { addressBook_ = std::move(book); }
  void setNewPersonViewDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  void viewDidLoad() override;

 private:
  void complete(bool done);

  std::shared_ptr<AddressBook> addressBook_;
  Delegate delegate_;
  std::vector<std::shared_ptr<TextField>> fields_;
};

// One person's values as labels, one per value, every value of every list ("First: Ann",
// "Phone: 555 0100", "Phone: 555 0199", ...), under the person's name as title; with editing on,
// as the new-person form's text fields (a list's first value) with Done, which writes the changes
// into the person (saved by the address book handle that holds it) and, when the editor was pushed
// over another screen, leaves it (pops it off the navigation stack); a display screen of the same
// person under it then shows the saved values and name.
class PersonViewController : public ViewController {
 public:
  struct Delegate {
    std::function<bool(PersonViewController& screen, const std::shared_ptr<Person>& person,
                       PropertyID property, MultiValueIdentifier identifier)>
        shouldPerformDefaultActionForPerson;
  };
  PersonViewController();
  std::string className() const override { return "ABPersonViewController"; }
  void setDisplayedPerson(std::shared_ptr<Person> person) { person_ = std::move(person); }
  const std::shared_ptr<Person>& displayedPerson() const { return person_; }
  // The address book that saves the edits (optional).
  void setAddressBook(std::shared_ptr<AddressBook> book) { addressBook_ = std::move(book); }
  void setAllowsEditing(bool allows) { allowsEditing_ = allows; }
  bool allowsEditing() const { return allowsEditing_; }
  void setPersonViewDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  void viewDidLoad() override;

 private:
  // Shows the person's values and name again (display screens only, once loaded).
  void showPerson();
  // The editor's Done.
  void finishEditing();

  std::shared_ptr<Person> person_;
  std::shared_ptr<AddressBook> addressBook_;
  bool allowsEditing_ = false;
  Delegate delegate_;
  std::vector<std::shared_ptr<TextField>> fields_;
  std::vector<std::shared_ptr<Label>> values_;  // the labels a display screen shows
};

// A navigation controller listing every person of an address book by composite name, sorted by
// it in the order of the user's language (text::userCollationLocale()), with Cancel. Selecting a
// row calls didSelectPerson when the delegate has it (one step); otherwise
// shouldContinueAfterSelectingPerson (two steps).
class PeoplePickerNavigationController : public NavigationController {
 public:
  struct Delegate {
    std::function<void(PeoplePickerNavigationController& picker, std::shared_ptr<Person> person)>
        didSelectPerson;
    std::function<bool(PeoplePickerNavigationController& picker, std::shared_ptr<Person> person)>
        shouldContinueAfterSelectingPerson;
    std::function<void(PeoplePickerNavigationController& picker)> didCancel;
  };
  // Lists the people of `book` (kept while the picker lives).
  static void setUp(const std::shared_ptr<PeoplePickerNavigationController>& picker,
                    std::shared_ptr<AddressBook> book);
  std::string className() const override { return "ABPeoplePickerNavigationController"; }
  void setPeoplePickerDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  const Delegate& peoplePickerDelegate() const { return delegate_; }
  const std::shared_ptr<AddressBook>& addressBook() const { return addressBook_; }

 private:
  std::shared_ptr<AddressBook> addressBook_;
  std::vector<std::shared_ptr<Person>> people_;
  Delegate delegate_;
};

}  // namespace portico::platform::contacts
