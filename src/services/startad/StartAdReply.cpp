/*
 * Turns the server's reply into items the manager can act on, through a row of checks: it parses,
 * is an object, is not empty and carries the success code. A failed check ends the reading early
 * with a line in problems, except for the empty object. Items are then checked one by one, and a
 * bad one is dropped without affecting the others.
 */
#include "services/startad/StartAdReply.h"

#include "base/Log.h"
#include "container/json/JSON.h"
#include "plugins/common/PageOptions.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad {
namespace {

using plugins::descriptionOf;

// The item if it names plain files; otherwise a problem is noted.
void takeItem(const base::DictionaryRef& item, StartAdReply& read) {
  if (namesPlainFiles(*item)) {
    read.items.push_back(item);
    return;
  }
  read.problems.push_back("dropped an item that names no plain file: id=" +
                          base::logField(descriptionOf(item->find("id"))) +
                          " imageName=" + base::logField(descriptionOf(item->find("imageName"))));
}

}  // namespace

bool namesPlainFiles(const base::Dictionary& item) {
  const base::Value* id = item.find("id");
  const base::Value* imageName = item.find("imageName");
  // The order matters: each text is dereferenced only after its presence and type are established.
  return id && id->isString() && imageName && imageName->isString() &&
         isPlainPathComponent(*id->asString()) && isPlainPathComponent(*imageName->asString());
}

StartAdReply readStartAdReply(const base::Bytes& body, bool itemsForm) {
  StartAdReply read;
  base::Result<base::Value> parsed = container::json::objectFromJSONData(body);
  if (!parsed.ok()) {
    read.problems.push_back(base::logField(parsed.error().localizedDescription()));
    return read;
  }
  base::DictionaryRef reply = parsed->asDictionary();
  if (!reply) {
    read.problems.push_back("the reply is not an object");
    return read;
  }
  // Returns with a null reply and no problem noted, which tells an empty answer apart from a
  // refused one.
  if (reply->empty()) return read;
  const base::Value* code = reply->find("TSR_CODE");
  // Only the text "0" passes; a numeric 0 is refused.
  if (code == nullptr || !code->isString() || *code->asString() != "0") {
    read.problems.push_back("TSR_CODE is " + base::logField(descriptionOf(code)));
    return read;
  }
  // Set before the items are examined, so a reply whose items are all dropped is still non-null.
  read.reply = reply;
  if (!itemsForm) {
    takeItem(reply, read);
    return read;
  }
  const base::Value* itemsValue = reply->find("items");
  base::ArrayRef items = itemsValue ? itemsValue->asArray() : nullptr;
  if (!items) {
    read.problems.push_back("items is " + base::logField(descriptionOf(itemsValue)));
    return read;
  }
  // Order is kept: a list of a valid item, a number and another valid item yields two items and
  // one problem.
  for (const base::Value& value : *items) {
    if (base::DictionaryRef item = value.asDictionary()) {
      takeItem(item, read);
    } else {
      read.problems.push_back("dropped an item that is not an object");
    }
  }
  return read;
}

}  // namespace portico::services::startad
