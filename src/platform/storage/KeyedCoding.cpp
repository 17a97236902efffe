/*
 * Builds the nodes of an archive graph and keeps the table of classes that can be coded. Array and
 * dictionary nodes hold their contents through shared pointers, so copying a node does not copy
 * its elements, and the archiver relies on this to recognize shared containers.
 */
#include "platform/storage/KeyedCoding.h"

#include <algorithm>
#include <unordered_map>

namespace portico::platform {

ArchiveObject::ArchiveObject(base::Value value) {
  if (value.isNull()) return;
  kind_ = Kind::Value;
  value_ = std::move(value);
}

ArchiveObject::ArchiveObject(CodableRef object) {
  if (!object) return;
  kind_ = Kind::Object;
  object_ = std::move(object);
}

ArchiveObject ArchiveObject::array(std::vector<ArchiveObject> elements, base::Mutability m) {
  ArchiveObject node;
  node.kind_ = Kind::Array;
  node.elements_ = std::make_shared<std::vector<ArchiveObject>>(std::move(elements));
  node.mutability_ = m;
  return node;
}

ArchiveObject ArchiveObject::dictionary(std::vector<std::string> keys,
                                        std::vector<ArchiveObject> elements, base::Mutability m) {
  ArchiveObject node;
  node.kind_ = Kind::Dictionary;
  node.keys_ = std::make_shared<std::vector<std::string>>();
  node.elements_ = std::make_shared<std::vector<ArchiveObject>>();
  size_t n = std::min(keys.size(), elements.size());
  // Maps a key to its position in the result. Keys a, b, a with elements 1, 2, 3 give a = 3, b = 2
  // in that order; surplus keys or elements are dropped.
  std::unordered_map<std::string, size_t> positions;
  for (size_t i = 0; i < n; ++i) {
    auto [it, added] = positions.emplace(keys[i], node.keys_->size());
    if (!added) {
      (*node.elements_)[it->second] = std::move(elements[i]);
    } else {
      node.keys_->push_back(std::move(keys[i]));
      node.elements_->push_back(std::move(elements[i]));
    }
  }
  node.mutability_ = m;
  return node;
}

const ArchiveObject* ArchiveObject::find(std::string_view key) const {
  if (!keys_) return nullptr;
  for (size_t i = 0; i < keys_->size(); ++i) {
    if ((*keys_)[i] == key) return &(*elements_)[i];
  }
  return nullptr;
}

void CodingRegistry::add(CodingClass c) {
  // The name is copied, not moved out of c, because the stored class still needs it for
  // "$classname".
  std::string name = c.name;
  classes_.insert_or_assign(std::move(name), std::move(c));
}

const CodingClass* CodingRegistry::find(std::string_view name) const {
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : &it->second;
}

const CodingRegistry& CodingRegistry::empty() {
  static const CodingRegistry registry;
  return registry;
}

}  // namespace portico::platform
