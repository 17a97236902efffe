#include "plugins/device/PTContacts.h"

#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/Platform.h"
#include "platform/contacts/AddressBook.h"
#include "platform/storage/Sandbox.h"

namespace portico::plugins {

namespace ab = platform::contacts;
using container::CommandStatus;
using container::PluginResult;

namespace {

constexpr const char* kFindCallback = "navigator.contacts._findCallback";
constexpr const char* kContactCallback = "navigator.contacts._contactCallback";
constexpr const char* kErrCallback = "navigator.contacts._errCallback";

// The contact error codes of the W3C Contacts API that the actions answer with.
constexpr int kUnknownError = 0;
constexpr int kInvalidArgumentError = 1;
constexpr int kIOError = 4;

std::string callbackIdOf(base::Array& arguments) {
  base::Value id = container::pop(arguments);
  const std::string* text = id.asString();
  return text ? *text : std::string();
}

}  // namespace

PTContacts::PTContacts(const container::PluginContext& context) : PTPlugin(context) {
  registerAction("search", &PTContacts::search);
  registerAction("save", &PTContacts::save);
  registerAction("remove", &PTContacts::remove);
}

ContactPhotoPlaces PTContacts::photoPlaces() const {
  ContactPhotoPlaces places;
  places.temporaryDirectory = context().sandbox().temporaryDirectory();
  places.documentsDirectory = context().sandbox().documentsDirectory();
  places.urlLoader = context().platform.urlLoader;
  return places;
}

void PTContacts::onAppTerminate() { PTContact::releaseDefaults(); }

void PTContacts::search(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  base::Value fields = options.get("fields");
  base::Value filter;
  bool multiple = false;
  if (const base::Dictionary* findOptions = options.get("findOptions").peekDictionary()) {
    filter = findOptions->get("filter");
    if (container::valueForKeyIsNumber(*findOptions, "multiple")) {
      multiple = findOptions->find("multiple")->boolValue();
    }
  }
  base::DictionaryRef returnFields = PTContact::calcReturnFields(fields);
  auto results = base::Array::make();
  auto book = ab::AddressBook::create(context().sandbox());
  if (book.ok()) {
    std::vector<std::shared_ptr<ab::Person>> people = (*book)->allPeople();
    std::vector<std::shared_ptr<ab::Person>> matches;
    const std::string* filterText = filter.asString();
    if (!filterText || filterText->empty()) {
      matches = std::move(people);
    } else {
      for (auto& person : people) {
        PTContact contact(person);
        if (contact.foundValue(filter, returnFields)) {
          matches.push_back(person);
          if (!multiple) break;
        }
      }
    }
    if (!multiple && matches.size() > 1) matches.resize(1);
    ContactPhotoPlaces places = photoPlaces();
    for (auto& person : matches) {
      PTContact contact(person, places);
      if (auto object = contact.toDictionary(returnFields)) results->append(base::Value(object));
    }
  } else {
    base::log("Contacts: cannot open the address book: " + book.error().localizedDescription());
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(results), kFindCallback),
          callbackId);
}

void PTContacts::save(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  base::Value contactValue = options.get("contact");
  int errorCode = kIOError;
  base::DictionaryRef saved;
  auto book = ab::AddressBook::create(context().sandbox());
  if (book.ok()) {
    ab::AddressBook& addressBook = **book;
    std::shared_ptr<ab::Person> existing;
    if (const base::Dictionary* contact = contactValue.peekDictionary()) {
      const base::Value* id = contact->find("id");
      if (id && !id->isNull()) {
        existing = addressBook.personWithRecordID(static_cast<ab::RecordID>(id->intValue()));
      }
    }
    bool isUpdate = existing != nullptr;
    PTContact contact = isUpdate ? PTContact(existing, photoPlaces()) : PTContact(photoPlaces());
    if (contact.setFromContactDict(contactValue, isUpdate) &&
        (isUpdate || addressBook.addRecord(contact.record())) && addressBook.save().ok()) {
      saved = contact.toDictionary(PTContact::defaultFields());
    }
  }
  if (saved) {
    success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(saved), kContactCallback),
            callbackId);
  } else {
    error(PluginResult::resultWithStatus(CommandStatus::Error, errorCode, kErrCallback),
          callbackId);
  }
}

void PTContacts::remove(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdOf(arguments);
  base::Value contactValue = options.get("contact");
  const base::Dictionary* contact = contactValue.peekDictionary();
  const base::Value* id = contact ? contact->find("id") : nullptr;
  int errorCode = kInvalidArgumentError;
  if (id && !id->isNull() && id->intValue() != ab::kABRecordInvalidID) {
    errorCode = kIOError;
    auto book = ab::AddressBook::create(context().sandbox());
    if (book.ok()) {
      auto person = (*book)->personWithRecordID(static_cast<ab::RecordID>(id->intValue()));
      if (!person) {
        errorCode = kUnknownError;
      } else if ((*book)->removeRecord(person) && (*book)->save().ok()) {
        auto answer = contact->copy(base::Mutability::Mutable);
        answer->set("id", nullptr);
        success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(answer),
                                               kContactCallback),
                callbackId);
        return;
      }
    }
  }
  error(PluginResult::resultWithStatus(CommandStatus::Error, errorCode, kErrCallback), callbackId);
}

}  // namespace portico::plugins
