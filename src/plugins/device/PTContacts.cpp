/*
 * Carries out the page's contact actions: it shows the address book's new-person, person and
 * picker screens, and answers search, save and remove with contact objects built by PTContact.
 * Calls are served in the order the page makes them: while a save waits for its photo, later calls
 * queue up in calls_ and nextCall() works them off. The screen actions return at once and answer
 * later from a delegate, which finds the call's state in the screen object and tests alive_ before
 * using the plug-in. Save and remove each open an address book of their own, while search reads
 * the list kept in savedPeople_.
 */
#include "plugins/device/PTContacts.h"

#include <cstdlib>
#include <future>
#include <span>

#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/Platform.h"
#include "platform/contacts/AddressBook.h"
#include "platform/contacts/ContactScreens.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/BarButtonItem.h"
#include "plugins/common/PageOptions.h"
#include "plugins/device/CallerWatches.h"

namespace portico::plugins {

namespace ab = platform::contacts;
using container::CommandStatus;
using container::PluginResult;

namespace {

// Search answers through kFindCallback, save and remove through the other two. The screen actions
// name no function and answer by callback id alone.
constexpr const char* kFindCallback = "navigator.contacts._findCallback";
constexpr const char* kContactCallback = "navigator.contacts._contactCallback";
constexpr const char* kErrCallback = "navigator.contacts._errCallback";

// The contact error codes of the W3C Contacts API that the actions answer with.
constexpr int kUnknownError = 0;
// For remove this means a contact without a usable id; kUnknownError means that no person has the
// id, and kIOError that the book could not be opened or changed. A failed save answers kIOError in
// each case.
constexpr int kInvalidArgumentError = 1;
constexpr int kIOError = 4;

// The screens of the plug-in's calls, each with the state of its call.
class ContactsPicker : public ab::PeoplePickerNavigationController {
 public:
  bool allowsEditing = false;
  std::string callbackId;
  // Stays invalid until a person is picked, so a cancel before that answers kABRecordInvalidID.
  // After a pick it keeps that person, and a later cancel answers with their id.
  ab::RecordID selectedId = ab::kABRecordInvalidID;
};

class NewContactsController : public ab::NewPersonViewController {
 public:
  // Kept in the screen because the delegate gets nothing but the controller and the person, long
  // after newContact() has returned.
  std::string callbackId;
};

// Dismisses the whole presentation as soon as it disappears.
class DisplayContactViewController : public ab::PersonViewController {
 public:
  // The controller the presentation was made on (the plug-in's appViewController).
  std::weak_ptr<platform::ViewController> contactsPresenter;

  // displayContact() pushes this screen on top of an empty root controller. Going back would
  // uncover that blank page, so the modal presentation is closed as a whole, without a second
  // animation.
  void viewDidDisappear(bool animated) override {
    PersonViewController::viewDidDisappear(animated);
    if (auto presenter = contactsPresenter.lock()) {
      presenter->dismissModalViewControllerAnimated(false);
    }
  }
};

}  // namespace

PTContacts::PTContacts(const container::PluginContext& context) : PTPlugin(context) {
  registerInTurn("newContact", &PTContacts::newContact);
  registerInTurn("displayContact", &PTContacts::displayContact);
  registerInTurn("chooseContact", &PTContacts::chooseContact);
  registerInTurn("search", &PTContacts::search);
  // A save queues itself: it may have to wait for its photo even when it is first.
  registerAction("save", &PTContacts::save);
  registerInTurn("remove", &PTContacts::remove);
}

// Registers an action that must not overtake a waiting save. For example, when a save with an http
// photo is followed by a search, the search is queued, and nextCall() runs it after the save has
// been written and answered.
void PTContacts::registerInTurn(std::string name, Method method) {
  registerAction(
      std::move(name), [this, method](base::Array& arguments, base::Dictionary& options) {
        // An empty queue means that no save is waiting, so the action runs directly on the page's
        // containers and needs no copies.
        if (calls_.empty()) {
          (this->*method)(arguments, options);
          return;
        }
        // The page's containers are not kept past the call: the action gets copies of its own,
        // and runs later as the document that made it.
        base::ArrayRef heldArguments = arguments.copy(base::Mutability::Mutable);
        base::DictionaryRef heldOptions = options.copy(base::Mutability::Mutable);
        // The method is called through `this` without an alive_ test: the queue is a member, so a
        // queued action cannot outlive the plug-in.
        calls_.push_back(
            PendingCall{.action = [this, method, heldArguments, heldOptions, held = caller()] {
              CallerScope scope(*this, held);
              (this->*method)(*heldArguments, *heldOptions);
            }});
      });
}

// A photo still loading is given up (no callback follows); its save, and the calls waiting behind
// it, are never answered.
PTContacts::~PTContacts() = default;

// Leaves loadedPhotos empty. nextCall() adds the one photo of the save it is about to finish;
// search needs none, since it only reads records.
ContactPhotoPlaces PTContacts::photoPlaces() const {
  ContactPhotoPlaces places;
  places.temporaryDirectory = context().sandbox().temporaryDirectory();
  places.documentsDirectory = context().sandbox().documentsDirectory();
  return places;
}

void PTContacts::onAppTerminate() { PTContact::releaseDefaults(); }

void PTContacts::newContact(base::Array& arguments, base::Dictionary& options) {
  (void)options;
  std::string callbackId = popCallbackId(arguments);
  // A document that has ended is shown nothing.
  if (callerEnded()) return;
  auto presenter = appViewController();
  auto book = ab::AddressBook::create(context().sandbox());
  if (!presenter || !book.ok()) return;
  auto screen = std::make_shared<NewContactsController>();
  screen->setAddressBook(std::shared_ptr<ab::AddressBook>(std::move(*book)));
  screen->callbackId = callbackId;
  std::weak_ptr<PTContacts> alive = alive_.weak();
  // The presentation owns the screen and may outlive the plug-in, hence the weak `alive` token
  // next to the raw `this`. It has to be tested before any member is touched.
  screen->setNewPersonViewDelegate(
      {.didCompleteWithNewPerson = [this, alive](ab::NewPersonViewController& controller,
                                                 std::shared_ptr<ab::Person> person) {
        if (alive.expired()) return;
        // Without a person the call is still answered as a success, with kABRecordInvalidID as the
        // id.
        ab::RecordID id = person ? person->recordID() : ab::kABRecordInvalidID;
        // Copied out before the dismissal, so that the answer does not depend on the controller
        // living on. The cast holds because this delegate is set on a NewContactsController alone.
        std::string callbackId = static_cast<NewContactsController&>(controller).callbackId;
        controller.dismissModalViewControllerAnimated(true);
        success(PluginResult::resultWithStatus(CommandStatus::OK, id), callbackId);
      }});
  auto navigation = platform::NavigationController::make(screen);
  presenter->presentViewController(navigation, true);
  keepScreen(navigation);
}

void PTContacts::displayContact(base::Array& arguments, base::Dictionary& options) {
  base::log("displayContact");
  std::string callbackId = popCallbackId(arguments);
  // Both reads take from the same argument list, so their order has to match what the page passes:
  // the callback id, then the record id.
  auto recordId = static_cast<ab::RecordID>(container::pop(arguments).intValue());
  bool allowsEditing = container::existsValue(options, "true", "allowsEditing");
  std::shared_ptr<ab::AddressBook> book;
  if (auto opened = ab::AddressBook::create(context().sandbox()); opened.ok()) {
    book = std::move(*opened);
  }
  std::shared_ptr<ab::Person> person = book ? book->personWithRecordID(recordId) : nullptr;
  // Covers two cases, since `person` is also null when the address book could not be opened.
  if (!person) {
    error(PluginResult::resultWithStatus(CommandStatus::OK, 0), callbackId);
    return;
  }
  auto presenter = appViewController();
  if (!presenter || callerEnded()) return;
  // One delegate serves the read-only screen and the editor. Returning true lets the platform
  // carry out its default action for the tapped property.
  ab::PersonViewController::Delegate delegate{
      .shouldPerformDefaultActionForPerson = [](ab::PersonViewController&,
                                                const std::shared_ptr<ab::Person>&, ab::PropertyID,
                                                ab::MultiValueIdentifier) {
        base::log("shouldPerformDefaultActionForPerson");
        return true;
      }};
  auto display = std::make_shared<DisplayContactViewController>();
  display->setDisplayedPerson(person);
  display->setAddressBook(book);
  display->setPersonViewDelegate(delegate);
  display->setAllowsEditing(false);
  display->contactsPresenter = presenter;
  // The empty controller is only there to be the root, so that the person screen is a pushed one
  // and can be left by going back.
  auto navigation =
      platform::NavigationController::make(std::make_shared<platform::ViewController>());
  navigation->pushViewController(display, true);
  presenter->presentViewController(navigation, true);
  keepScreen(navigation);
  if (allowsEditing) {
    auto editor = std::make_shared<ab::PersonViewController>();
    editor->setDisplayedPerson(person);
    editor->setAddressBook(book);
    editor->setPersonViewDelegate(delegate);
    editor->setAllowsEditing(true);
    navigation->pushViewController(editor, true);
  }
}

// Answers first and dismisses last: callers pass the picker's own callbackId by reference, and the
// dismissal may release the picker and that string with it.
void PTContacts::answerPicker(platform::ViewController& picker, const std::string& callbackId,
                              int32_t selectedId) {
  success(PluginResult::resultWithStatus(CommandStatus::OK, selectedId), callbackId);
  picker.dismissModalViewControllerAnimated(true);
}

void PTContacts::chooseContact(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = popCallbackId(arguments);
  if (callerEnded()) return;  // a document that has ended is shown nothing
  auto book = ab::AddressBook::create(context().sandbox());
  if (!book.ok()) return;
  // The answer comes from a worker thread, so waiting here cannot deadlock the main loop.
  bool granted = true;
  // Without a device profile there is nobody to ask, and access counts as granted. Otherwise this
  // blocks until the answer is there, which also keeps `answer` alive on the stack while the
  // callback refers to it.
  if (const auto& profile = context().platform.deviceProfile) {
    std::promise<bool> answer;
    std::future<bool> future = answer.get_future();
    ab::AddressBook::requestAccess(*profile, [&answer](bool ok) { answer.set_value(ok); });
    granted = future.get();
  }
  if (!granted) return;
  auto presenter = appViewController();
  if (!presenter) return;
  auto picker = std::make_shared<ContactsPicker>();
  picker->callbackId = callbackId;
  picker->selectedId = ab::kABRecordInvalidID;
  picker->allowsEditing = container::existsValue(options, "true", "allowsEditing");
  ab::PeoplePickerNavigationController::setUp(picker,
                                              std::shared_ptr<ab::AddressBook>(std::move(*book)));
  std::weak_ptr<PTContacts> alive = alive_.weak();
  // Used by pickers that ask whether to go on after a tap. The answer is false in both branches,
  // because the plug-in itself either finishes the call or pushes an editor, and the picker must
  // not open its own person page.
  picker->setPeoplePickerDelegate(
      {.shouldContinueAfterSelectingPerson =
           [this, alive](ab::PeoplePickerNavigationController& controller,
                         std::shared_ptr<ab::Person> person) {
             if (alive.expired()) return false;
             auto& picker = static_cast<ContactsPicker&>(controller);
             // Stored before the branch, because with editing the answer is sent from a later
             // callback that has nothing but the picker to read the id from.
             picker.selectedId = person->recordID();
             if (!picker.allowsEditing) {
               base::log("in No");
               answerPicker(picker, picker.callbackId, picker.selectedId);
             } else {
               base::log("in Yes");
               auto editor = std::make_shared<ab::PersonViewController>();
               editor->setDisplayedPerson(person);
               editor->setAddressBook(picker.addressBook());
               editor->setAllowsEditing(true);
               editor->setPersonViewDelegate(
                   {.shouldPerformDefaultActionForPerson =
                        [](ab::PersonViewController&, const std::shared_ptr<ab::Person>&,
                           ab::PropertyID, ab::MultiValueIdentifier) {
                          base::log("shouldPerformDefaultActionForPerson");
                          return true;
                        }});
               // The answer comes when the user leaves the picker.
               std::weak_ptr<platform::ViewController> weakPicker = picker.weak_from_this();
               // The button holds the picker weakly. The picker holds the editor and the editor
               // its button, so a strong pointer here would close a cycle and none of them would
               // be freed.
               editor->navigationItem().leftBarButtonItem =
                   std::make_shared<platform::BarButtonItem>(
                       platform::BarButtonSystemItem::Cancel, [this, alive, weakPicker] {
                         // The locked pointer keeps the picker alive through answerPicker(), which
                         // reads its callback id and then dismisses it.
                         auto held = std::static_pointer_cast<ContactsPicker>(weakPicker.lock());
                         if (!held || alive.expired()) return;
                         base::log("people Picker write");
                         answerPicker(*held, held->callbackId, held->selectedId);
                       });
               picker.pushViewController(editor, true);
             }
             return false;
           },
       .didCancel =
           [this, alive](ab::PeoplePickerNavigationController& controller) {
             if (alive.expired()) return;
             base::log("people Picker write");
             auto& picker = static_cast<ContactsPicker&>(controller);
             answerPicker(picker, picker.callbackId, picker.selectedId);
           }});
  // Pickers of system version 8 and later select in one step; earlier ones ask whether to go on.
  const auto& profile = context().platform.deviceProfile;
  // atoi() reads the leading digits, so "10.3" gives 10 and "7.1.2" gives 7; comparing the texts
  // would put "10" before "8". A missing profile is treated like a version of 8 or later.
  if (!profile || std::atoi(profile->systemVersion().c_str()) >= 8) {
    // A copy of the delegate set above is extended and set again, so the didCancel handler stays
    // in place beside didSelectPerson.
    auto delegate = picker->peoplePickerDelegate();
    delegate.didSelectPerson = [this, alive](ab::PeoplePickerNavigationController& controller,
                                             std::shared_ptr<ab::Person> person) {
      if (alive.expired()) return;
      auto& picker = static_cast<ContactsPicker&>(controller);
      picker.selectedId = person->recordID();
      answerPicker(picker, picker.callbackId, picker.selectedId);
    };
    picker->setPeoplePickerDelegate(std::move(delegate));
  }
  presenter->presentViewController(picker, true);
  keepScreen(picker);
}

// Ties a shown screen to the document that asked for it: when that document ends, the screen is
// dismissed without animation. Entries of screens already gone are dropped first, so the list does
// not grow with each call.
void PTContacts::keepScreen(const std::shared_ptr<platform::ViewController>& screen) {
  std::erase_if(screens_, [](const Screen& shown) { return shown.screen.expired(); });
  // The tie gets a weak pointer as well. A strong one would keep the screen alive, and its entry
  // would never count as expired.
  std::weak_ptr<platform::ViewController> shown = screen;
  screens_.push_back(Screen{shown, tieToCaller([shown] {
                              std::shared_ptr<platform::ViewController> gone = shown.lock();
                              if (!gone) return;
                              // A screen without a presenter is no longer on show, and nothing
                              // needs dismissing.
                              if (std::shared_ptr<platform::ViewController> presenter =
                                      gone->presentingViewController()) {
                                presenter->dismissModalViewControllerAnimated(false);
                              }
                            })});
}

base::Result<base::ArrayRef> PTContacts::findContacts(ab::SavedPeopleCache& cache,
                                                      const base::Value& filter, bool multiple,
                                                      const base::DictionaryRef& returnFields,
                                                      const ContactPhotoPlaces& places) {
  // The saved people are shared and read-only; a match is copied into a record of its own for
  // its contact object.
  std::shared_ptr<const ab::AddressBook::SavedPeople> people;
  PORTICO_TRY_ASSIGN(people, cache.savedPeople());
  // Plain pointers into the shared list, valid as long as `people` holds it; that is until the
  // results are built.
  std::vector<const ab::Person*> matches;
  // Only a missing, null or empty filter lists everyone; any other filter (a number too) is
  // tested against each person, and one that is not text matches no one.
  std::optional<std::string_view> filterText = filter.asString();
  if (filter.isNull() || (filterText && filterText->empty())) {
    for (const auto& person : *people) matches.push_back(person.get());
  } else {
    // The filter is prepared once and then tested against each person, instead of being worked out
    // anew for every record.
    const PTContact::Search search(filter, returnFields);
    for (const auto& person : *people) {
      if (search.matches(*person)) {
        matches.push_back(person.get());
        // A search for a single contact ends at the first match, in the order of the saved people.
        if (!multiple) break;
      }
    }
  }
  // Needed for the branch without a filter, which collects everyone: with 200 people and
  // `multiple` false, one is left.
  if (!multiple && matches.size() > 1) matches.resize(1);
  auto results = base::Array::make();
  for (const ab::Person* person : matches) {
    PTContact contact(std::make_shared<ab::Person>(*person), places);
    if (auto object = contact.toDictionary(returnFields)) results->append(base::Value(object));
  }
  return results;
}

void PTContacts::search(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = popCallbackId(arguments);
  base::Value fields = options.get("fields");
  base::Value filter;
  bool multiple = false;
  // When findOptions is no dictionary, the filter stays null and `multiple` false, so the search
  // answers with the first saved person at most.
  if (const base::Dictionary* findOptions = options.get("findOptions").peekDictionary()) {
    filter = findOptions->get("filter");
    // This check also protects the next line, which dereferences the result of find() without
    // testing it.
    if (container::valueForKeyIsNumber(*findOptions, "multiple")) {
      multiple = findOptions->find("multiple")->boolValue();
    }
  }
  base::DictionaryRef returnFields = PTContact::calcReturnFields(fields);
  // Made by the first search and kept for the following ones.
  if (!savedPeople_) savedPeople_ = std::make_unique<ab::SavedPeopleCache>(context().sandbox());
  base::ArrayRef results;
  auto found = findContacts(*savedPeople_, filter, multiple, returnFields, photoPlaces());
  if (found.ok()) {
    results = std::move(*found);
  } else {
    // The page gets an empty list as a success when the address book cannot be opened; the reason
    // goes to the container log alone.
    results = base::Array::make();
    container::containerLog("Contacts: cannot open the address book: " +
                            found.error().localizedDescription());
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(results), kFindCallback),
          callbackId);
}

void PTContacts::save(base::Array& arguments, base::Dictionary& options) {
  calls_.push_back(
      PendingCall{.callbackId = popCallbackId(arguments), .contact = options.get("contact")});
  // A size of 1 means that the queue was empty before, so this save can start now. With more
  // entries an earlier call is still being waited for, and nextCall() reaches this one afterwards.
  if (calls_.size() == 1) nextCall();
}

// Works off the queue from the front until it is empty or a photo load is running. It is entered
// by save() and again when a load has ended, and photoLoad_ is what stops it in between.
void PTContacts::nextCall() {
  while (!calls_.empty() && !photoLoad_) {
    // A reference into the queue, dead after pop_front(). What is needed later is therefore moved
    // out first.
    PendingCall& next = calls_.front();
    if (next.action) {
      // Taken off the queue before it runs, so that a call made while it runs finds the queue as
      // it is.
      std::function<void()> action = std::move(next.action);
      calls_.pop_front();
      action();
      continue;
    }
    ContactPhotoPlaces places = photoPlaces();
    if (auto remote = PTContact::remotePhotoURL(next.contact)) {
      // photoLoaded marks a save whose load has ended, well or not, so the second pass does not
      // load again. Without a URL loader the save goes on with no photo bytes.
      if (!next.photoLoaded && context().platform.urlLoader) {
        loadPhoto(remote->first);
        // The end of a load is handled on a later turn of the main loop, so photoLoad_ is still
        // set here if a connection was started. If it is null, none was, and the save continues
        // without the photo.
        if (photoLoad_) return;  // goes on when the photo is here
        next.photoLoaded = true;
      }
      // The entry is written even when there are no bytes; an empty optional tells PTContact that
      // the photo could not be loaded. The key is the page's own text, not the parsed URL.
      places.loadedPhotos[remote->second] = next.photo;
    }
    // The save leaves the queue before it is answered, so a new call set off by the answer does
    // not line up behind a finished one.
    PendingCall save = std::move(calls_.front());
    calls_.pop_front();
    finishSave(save.callbackId, save.contact, std::move(places));
  }
}

void PTContacts::loadPhoto(const platform::net::URL& url) {
  platform::net::URLRequest request(
      url, platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData, photoTimeout_);
  // The calls behind this save wait as long as the photo loads, so both the size of the body and
  // the total time are limited.
  request.setMaximumBodyLength(kMaxPhotoBytes);
  request.setDeadlineInterval(kPhotoDeadline);
  struct Load {
    int status = 0;
    base::Bytes data;
  };
  // Shared by the delegate's callbacks and the posted end handler, so the collected bytes outlive
  // the connection.
  auto load = std::make_shared<Load>();
  std::weak_ptr<PTContacts> alive = alive_.weak();
  // The load ends on a later turn: its connection is not destroyed inside its own callback.
  auto ended = [this, alive, load](bool ok) {
    context().platform.mainRunLoop->post([this, alive, load, ok] {
      if (alive.expired() || calls_.empty()) return;
      // Has to be cleared before nextCall(), whose loop does not run while a load is set.
      photoLoad_.reset();
      // Still the save that started the load: entries are taken off by nextCall() alone, and it
      // stops while photoLoad_ is set.
      PendingCall& waiting = calls_.front();
      waiting.photoLoaded = true;
      // A status such as 404, an empty body or a failed connection leaves the photo empty. The
      // save is carried on with in any case.
      if (ok && load->status >= 200 && load->status <= 299 && !load->data.empty()) {
        waiting.photo = std::move(load->data);
      }
      nextCall();
    });
  };
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [load](const platform::net::URLResponse& response) {
    load->status = response.statusCode();
    // A further response starts the body over, so the bytes of two responses are not joined into
    // one image.
    load->data.clear();
  };
  delegate.didReceiveData = [load](std::span<const uint8_t> data) {
    // The body may arrive in several pieces, which are appended in order.
    load->data.insert(load->data.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [ended] { ended(true); };
  delegate.didFailWithError = [ended](const base::Error&) { ended(false); };
  photoLoad_ = context().platform.urlLoader->start(request, std::move(delegate));
}

void PTContacts::finishSave(const std::string& callbackId, const base::Value& contactValue,
                            ContactPhotoPlaces places) {
  int errorCode = kIOError;
  base::DictionaryRef saved;
  auto book = ab::AddressBook::create(context().sandbox());
  if (book.ok()) {
    ab::AddressBook& addressBook = **book;
    std::shared_ptr<ab::Person> existing;
    if (const base::Dictionary* contact = contactValue.peekDictionary()) {
      const base::Value* id = contact->find("id");
      // A missing or null id means a new contact. An id that no person has leads to the same
      // result, because `existing` stays null.
      if (id && !id->isNull()) {
        existing = addressBook.personWithRecordID(static_cast<ab::RecordID>(id->intValue()));
      }
    }
    bool isUpdate = existing != nullptr;
    PTContact contact = isUpdate ? PTContact(existing, places) : PTContact(places);
    // The order matters: the fields are written first, a new record is then added to the book, and
    // the book is saved last. The first step that fails skips the rest and leaves `saved` null,
    // which gives the error answer.
    if (contact.setFromContactDict(contactValue, isUpdate) &&
        (isUpdate || addressBook.addRecord(contact.record())) && addressBook.save().ok()) {
      // Read back from the record after saving, so the page gets the record's own id and values in
      // all default fields and not an echo of what it sent.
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
  std::string callbackId = popCallbackId(arguments);
  base::Value contactValue = options.get("contact");
  // `contact` and `id` point into contactValue, which therefore has to stay in scope to the end.
  const base::Dictionary* contact = contactValue.peekDictionary();
  const base::Value* id = contact ? contact->find("id") : nullptr;
  int errorCode = kInvalidArgumentError;
  if (id && !id->isNull() && id->intValue() != ab::kABRecordInvalidID) {
    // From here on a failure is one of the address book, unless the person turns out not to exist.
    errorCode = kIOError;
    auto book = ab::AddressBook::create(context().sandbox());
    if (book.ok()) {
      auto person = (*book)->personWithRecordID(static_cast<ab::RecordID>(id->intValue()));
      if (!person) {
        errorCode = kUnknownError;
      } else if ((*book)->removeRecord(person) && (*book)->save().ok()) {
        // The page's own object is left as it is; the copy goes back with a null id. If the page
        // saves that copy, finishSave() creates a new record from it.
        auto answer = contact->copy(base::Mutability::Mutable);
        answer->set("id", nullptr);
        success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(answer),
                                               kContactCallback),
                callbackId);
        return;
      }
    }
  }
  // Reached by every path that did not return after a successful removal, with the code set by the
  // last check passed.
  error(PluginResult::resultWithStatus(CommandStatus::Error, errorCode, kErrCallback), callbackId);
}

}  // namespace portico::plugins
