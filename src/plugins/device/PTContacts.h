#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/contacts/SavedPeopleCache.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/device/PTContact.h"

namespace portico::plugins {

// The page's contacts interface (navigator.contacts, service "com.portico.contacts") on the
// address book in the sandbox: create a contact on the new-person screen, show one, let the user
// pick one, and search, save and remove contacts given as W3C contact objects. Screens are
// presented modally over appViewController(); each keeps the callback id of its call and answers
// once (a picker whose access was denied is never shown and never answers), and closes,
// unanswered, with the document that made the call (nobody would hear).
// Each action that shows or changes records opens its own address book handle and closes it before
// it returns, so what one call saved is what the next one reads. Searches go through the saved
// people the plug-in keeps for its sandbox's address book (read again whenever the file changed),
// so that a search of an unchanged book neither opens a handle nor reads the file; the plug-in's
// connection on the file closes with the plug-in. A contact saved with an http(s) photo is saved
// once the photo has been loaded (off the main thread, given up after kPhotoTimeout without a
// byte or kPhotoDeadline in all, at most kMaxPhotoBytes). Every call the page makes waits behind
// the saves it asked for before it, so calls run, and are answered, in the order they were asked
// for: a search sees what was saved before it, a remove removes what was saved before it. Main
// thread only.
class PTContacts : public container::PTPlugin {
 public:
  static constexpr double kPhotoTimeout = 20.0;                                      // seconds
  static constexpr double kPhotoDeadline = platform::net::kDefaultDeadlineInterval;  // seconds
  static constexpr uint64_t kMaxPhotoBytes = platform::net::kDefaultMaximumBodyLength;

  explicit PTContacts(const container::PluginContext& context);
  ~PTContacts() override;

  // Page actions; each takes the callback id off the front of `arguments`. Called directly, an
  // action runs at once; the page's calls reach them through the action table, which keeps every
  // call behind the saves asked for before it.
  void newContact(base::Array& arguments, base::Dictionary& options);
  void displayContact(base::Array& arguments, base::Dictionary& options);
  void chooseContact(base::Array& arguments, base::Dictionary& options);
  void search(base::Array& arguments, base::Dictionary& options);
  void save(base::Array& arguments, base::Dictionary& options);
  void remove(base::Array& arguments, base::Dictionary& options);

  // The contacts search() answers with: the saved people of `cache` matching `filter` (everyone
  // for a missing, null or empty filter; only the first unless `multiple`), in record id order,
  // as contact objects of `returnFields`. Fails when the address book cannot be read.
  static base::Result<base::ArrayRef> findContacts(platform::contacts::SavedPeopleCache& cache,
                                                   const base::Value& filter, bool multiple,
                                                   const base::DictionaryRef& returnFields,
                                                   const ContactPhotoPlaces& places);

  // How long a photo may go without a byte before it is given up (kPhotoTimeout).
  void setPhotoTimeout(double seconds) { photoTimeout_ = seconds; }

  // Drops the contact field tables.
  void onAppTerminate() override;

 private:
  ContactPhotoPlaces photoPlaces() const;
  // Answers a picker's call with its selected id and dismisses it.
  void answerPicker(platform::ViewController& picker, const std::string& callbackId,
                    int32_t selectedId);
  // Keeps `screen`, just presented for the running action's call, to close it when the
  // document of the call ends.
  void keepScreen(const std::shared_ptr<platform::ViewController>& screen);

  // A call waiting for the saves asked for before it: a save (which may wait for its photo too),
  // or any other action, held as the call that runs it.
  struct PendingCall {
    std::function<void()> action;  // every call but a save: runs it
    std::string callbackId;        // a save's
    base::Value contact;           // a save's
    bool photoLoaded = false;
    std::optional<base::Bytes> photo;  // once loaded: the bytes, none when it failed
  };
  using Method = void (PTContacts::*)(base::Array&, base::Dictionary&);
  // Adds `method` as the action `name`: run at once when no save is waiting, else queued, with
  // copies of its arguments and options, behind the saves.
  void registerInTurn(std::string name, Method method);
  // Runs the calls waiting, in order, until a save waits for its photo.
  void nextCall();
  // Loads the photo of the first save waiting; nextCall() goes on when it ends.
  void loadPhoto(const platform::net::URL& url);
  // Saves `contact` into the address book with the photos loaded for it, and answers.
  void finishSave(const std::string& callbackId, const base::Value& contact,
                  ContactPhotoPlaces places);

  // The saved people of the sandbox's address book, made at the first search.
  std::unique_ptr<platform::contacts::SavedPeopleCache> savedPeople_;
  std::deque<PendingCall> calls_;  // not empty while a save waits
  double photoTimeout_ = kPhotoTimeout;
  std::unique_ptr<platform::net::URLConnection> photoLoad_;  // the photo of calls_.front()
  // The screens presented, while they live, each tied to the document of its call.
  struct Screen {
    std::weak_ptr<platform::ViewController> screen;
    container::DocumentTie tie;
  };
  std::vector<Screen> screens_;
  // Screens hold weak references from here to know the plug-in is still alive.
  platform::WeakFactory<PTContacts> alive_{this};  // last: goes first
};

}  // namespace portico::plugins
