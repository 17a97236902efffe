#include "platform/contacts/ContactScreens.h"

#include <algorithm>

#include "base/Log.h"
#include "platform/text/Collation.h"
#include "platform/text/TextMatching.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace portico::platform::contacts {

namespace {

struct FormField {
  const char* name;
  PropertyID property;
  const char* label;           // for multi-value properties, the label of a new entry
  const char* accessibleName;  // what a screen reader calls the field, typed into or not
};

constexpr FormField kFormFields[] = {
    {"First", kABPersonFirstNameProperty, nullptr, "First name"},
    {"Middle", kABPersonMiddleNameProperty, nullptr, "Middle name"},
    {"Last", kABPersonLastNameProperty, nullptr, "Last name"},
    {"Phone", kABPersonPhoneProperty, kABPersonPhoneMobileLabel, "Phone"},
    {"E-mail", kABPersonEmailProperty, kABHomeLabel, "E-mail"},
};

// The text a form field shows for `person`: the text, or the first value of a list (the form
// edits that one; the others stay as they are).
std::string fieldText(const Person& person, const FormField& field) {
  PropertyValue value = person.value(field.property);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* list = std::get_if<MultiValue>(&value); list && list->count() > 0) {
    if (const auto* text = std::get_if<std::string>(list->valueAtIndex(0))) return *text;
  }
  return {};
}

// Writes a form field's text into `person`: a text property is set (removed when empty); a list
// gets its first value replaced, or a new entry.
void applyField(Person& person, const FormField& field, const std::string& text) {
  if (!field.label) {
    if (text.empty()) {
      person.removeValue(field.property);
    } else {
      person.setValue(field.property, text);
    }
    return;
  }
  PropertyValue value = person.value(field.property);
  MultiValue list = std::holds_alternative<MultiValue>(value)
                        ? std::get<MultiValue>(value)
                        : MultiValue(kABMultiStringPropertyType);
  if (list.count() > 0) {
    if (text.empty()) {
      list.removeValueAndLabelAtIndex(0);
    } else {
      list.replaceValueAtIndex(text, 0);
    }
  } else if (!text.empty()) {
    list.addValueAndLabel(text, field.label);
  } else {
    return;
  }
  person.setValue(field.property, list);
}

std::vector<std::shared_ptr<TextField>> addForm(View& view, const Person* person) {
  std::vector<std::shared_ptr<TextField>> fields;
  for (const FormField& field : kFormFields) {
    auto textField = std::make_shared<TextField>();
    textField->setPlaceholder(field.name);
    textField->setAccessibilityLabel(field.accessibleName);
    if (person) textField->setText(fieldText(*person, field));
    view.addSubview(textField);
    fields.push_back(textField);
  }
  return fields;
}

// What the display screen shows of a person, in this order: each text and each value of each
// list on a line of its own, named by what it is.
struct ShownProperty {
  const char* name;
  PropertyID property;
};

constexpr ShownProperty kShownProperties[] = {
    {"Prefix", kABPersonPrefixProperty},         {"First", kABPersonFirstNameProperty},
    {"Middle", kABPersonMiddleNameProperty},     {"Last", kABPersonLastNameProperty},
    {"Suffix", kABPersonSuffixProperty},         {"Nickname", kABPersonNicknameProperty},
    {"Company", kABPersonOrganizationProperty},  {"Job title", kABPersonJobTitleProperty},
    {"Department", kABPersonDepartmentProperty}, {"Phone", kABPersonPhoneProperty},
    {"E-mail", kABPersonEmailProperty},          {"Address", kABPersonAddressProperty},
    {"IM", kABPersonInstantMessageProperty},     {"URL", kABPersonURLProperty},
    {"Birthday", kABPersonBirthdayProperty},     {"Note", kABPersonNoteProperty},
};

// One value of a list as a line: a text as it is; an address by its parts in the order they are
// written on an envelope; an instant-message name with its service.
std::string itemText(const MultiValueItem& item, PropertyID property) {
  if (const auto* text = std::get_if<std::string>(&item)) return *text;
  const auto& dictionary = std::get<Dictionary>(item);
  auto part = [&](const char* key) -> std::string {
    auto found = dictionary.find(key);
    return found != dictionary.end() ? found->second : std::string();
  };
  std::string line;
  if (property == kABPersonInstantMessageProperty) {
    line = part(kABPersonInstantMessageUsernameKey);
    const std::string service = part(kABPersonInstantMessageServiceKey);
    if (!service.empty()) line += (line.empty() ? "(" : " (") + service + ")";
    return line;
  }
  for (const char* key :
       {kABPersonAddressStreetKey, kABPersonAddressCityKey, kABPersonAddressStateKey,
        kABPersonAddressZIPKey, kABPersonAddressCountryKey}) {
    const std::string text = part(key);
    if (text.empty()) continue;
    if (!line.empty()) line += ", ";
    line += text;
  }
  return line;
}

// Every value of `person` as the display screen's lines ("Phone: 555 0100"), none left out.
std::vector<std::string> shownLines(const Person& person) {
  std::vector<std::string> lines;
  for (const ShownProperty& shown : kShownProperties) {
    const PropertyValue* value = person.peekValue(shown.property);
    if (value == nullptr) continue;
    std::vector<std::string> texts;
    if (const auto* text = std::get_if<std::string>(value)) {
      texts.push_back(*text);
    } else if (const auto* date = std::get_if<Date>(value)) {
      texts.push_back(text::localizedDateDescription(date->secondsSince1970));
    } else if (const auto* list = std::get_if<MultiValue>(value)) {
      for (const MultiValue::Entry& entry : list->entries()) {
        texts.push_back(itemText(entry.value, shown.property));
      }
    }
    for (const std::string& text : texts) {
      if (!text.empty()) lines.push_back(std::string(shown.name) + ": " + text);
    }
  }
  return lines;
}

// `people` as an address book lists them: by the name shown, in the order of the user's language
// (pinyin under Chinese, the alphabet under English); people of the same name in the order they
// were saved.
std::vector<std::shared_ptr<Person>> byName(std::vector<std::shared_ptr<Person>> people) {
  std::unique_ptr<text::Collator> collator = text::Collator::forLocale(text::userCollationLocale());
  std::vector<std::pair<std::string, std::shared_ptr<Person>>> keyed;
  keyed.reserve(people.size());
  for (std::shared_ptr<Person>& person : people) {
    keyed.emplace_back(collator->sortKey(person->compositeName()), std::move(person));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  people.clear();
  for (auto& [key, person] : keyed) people.push_back(std::move(person));
  return people;
}

}  // namespace

// NewPersonViewController

NewPersonViewController::NewPersonViewController() { setTitle("New Contact"); }

void NewPersonViewController::viewDidLoad() {
  fields_ = addForm(*view(), nullptr);
  std::weak_ptr<ViewController> weak = weak_from_this();
  navigationItem().leftBarButtonItem =
      std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel, [weak] {
        if (auto self = std::static_pointer_cast<NewPersonViewController>(weak.lock())) {
          self->complete(false);
        }
      });
  navigationItem().rightBarButtonItem =
      std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [weak] {
        if (auto self = std::static_pointer_cast<NewPersonViewController>(weak.lock())) {
          self->complete(true);
        }
      });
}

void NewPersonViewController::complete(bool done) {
  // The delegate usually dismisses this screen; keep it alive until the call is over.
  auto keep = shared_from_this();
  std::shared_ptr<Person> person;
  if (done && addressBook_) {
    person = Person::create();
    for (size_t i = 0; i < fields_.size(); ++i) {
      applyField(*person, kFormFields[i], fields_[i]->text());
    }
    addressBook_->addRecord(person);
    if (auto saved = addressBook_->save(); !saved.ok()) {
      base::log("Cannot save the new contact: " + saved.error().localizedDescription());
      addressBook_->removeRecord(person);
      person = nullptr;
    }
  }
  if (delegate_.didCompleteWithNewPerson) delegate_.didCompleteWithNewPerson(*this, person);
}

// PersonViewController

PersonViewController::PersonViewController() = default;

void PersonViewController::viewDidLoad() {
  if (!person_) return;
  if (allowsEditing_) {
    setTitle(person_->compositeName());
    fields_ = addForm(*view(), person_.get());
    std::weak_ptr<ViewController> weak = weak_from_this();
    navigationItem().rightBarButtonItem =
        std::make_shared<BarButtonItem>(BarButtonSystemItem::Done, [weak] {
          auto self = std::static_pointer_cast<PersonViewController>(weak.lock());
          if (self) self->finishEditing();
        });
    return;
  }
  showPerson();
}

void PersonViewController::showPerson() {
  if (!person_ || allowsEditing_ || !isViewLoaded()) return;
  setTitle(person_->compositeName());
  for (const auto& shown : values_) shown->removeFromSuperview();
  values_.clear();
  // One label per value, every value of every list among them, without a place of their own:
  // the screen shows them one under the other, each whole, and scrolls when they are many.
  for (std::string& line : shownLines(*person_)) {
    auto label = std::make_shared<Label>(std::move(line));
    label->setNumberOfLines(0);
    view()->addSubview(label);
    values_.push_back(std::move(label));
  }
}

void PersonViewController::finishEditing() {
  auto keep = shared_from_this();
  if (!person_) return;
  for (size_t i = 0; i < fields_.size(); ++i) {
    applyField(*person_, kFormFields[i], fields_[i]->text());
  }
  if (addressBook_) {
    if (auto saved = addressBook_->save(); !saved.ok()) {
      base::log("Cannot save the contact: " + saved.error().localizedDescription());
    }
  }
  // Pushed over another screen, the editor leaves once it is done; a screen of the same person
  // under it shows what was saved.
  std::shared_ptr<NavigationController> navigation = navigationController();
  if (!navigation || navigation->topViewController() != keep ||
      navigation->viewControllers().size() < 2) {
    setTitle(person_->compositeName());
    return;
  }
  navigation->popViewControllerAnimated(true);
  auto below = std::dynamic_pointer_cast<PersonViewController>(navigation->topViewController());
  if (below && below->person_ == person_) below->showPerson();
}

// PeoplePickerNavigationController

void PeoplePickerNavigationController::setUp(
    const std::shared_ptr<PeoplePickerNavigationController>& picker,
    std::shared_ptr<AddressBook> book) {
  picker->addressBook_ = std::move(book);
  picker->people_ = byName(picker->addressBook_ ? picker->addressBook_->allPeople()
                                                : std::vector<std::shared_ptr<Person>>());
  auto list = std::make_shared<ViewController>();
  list->setTitle("All Contacts");
  std::weak_ptr<PeoplePickerNavigationController> weak = picker;
  auto table = std::make_shared<TableView>(Rect{}, TableView::Style::Plain);
  TableView::DataSource source;
  source.numberOfRows = [weak](int) {
    auto self = weak.lock();
    return self ? static_cast<int>(self->people_.size()) : 0;
  };
  source.cell = [weak](int, int row) -> std::shared_ptr<View> {
    auto self = weak.lock();
    if (!self) return nullptr;
    return std::make_shared<Label>(self->people_[static_cast<size_t>(row)]->compositeName());
  };
  table->setDataSource(std::move(source));
  table->setOnSelectRow([weak](int, int row) {
    auto self = weak.lock();
    if (!self || row < 0 || row >= static_cast<int>(self->people_.size())) return;
    std::shared_ptr<Person> person = self->people_[static_cast<size_t>(row)];
    if (self->delegate_.didSelectPerson) {
      self->delegate_.didSelectPerson(*self, person);
    } else if (self->delegate_.shouldContinueAfterSelectingPerson) {
      self->delegate_.shouldContinueAfterSelectingPerson(*self, person);
    }
  });
  table->reloadData();
  list->view()->addSubview(table);
  list->navigationItem().rightBarButtonItem =
      std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel, [weak] {
        auto self = weak.lock();
        if (self && self->delegate_.didCancel) self->delegate_.didCancel(*self);
      });
  picker->pushViewController(list, false);
}

}  // namespace portico::platform::contacts
