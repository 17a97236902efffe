/*
 * Turns loosely typed values from a page call into plain strings: a value of any type into its
 * description, and the leading argument into a callback id.
 */
#include "plugins/common/PageOptions.h"

#include "base/Number.h"

namespace portico::plugins {

std::string descriptionOf(const base::Value* value) {
  if (value == nullptr) return "(null)";
  switch (value->type()) {
    case base::ValueType::Null:
      return "<null>";
    case base::ValueType::Boolean:
      return value->boolValue() ? "1" : "0";
    case base::ValueType::Integer: {
      // The flag picks the reading of the stored bits, so a large unsigned number is not printed
      // as a negative one.
      const base::Integer* integer = value->asInteger();
      return integer->isUnsigned ? std::to_string(integer->bits)
                                 : std::to_string(integer->asSigned());
    }
    case base::ValueType::Real:
      return base::formatShortest(*value->asDouble());
    case base::ValueType::String:
      return std::string(*value->asString());
    default:
      return value->debugDescription();
  }
}

std::string popCallbackId(base::Array& arguments) {
  if (arguments.empty()) return {};
  // `text` is a view into element 0, so it is copied into `id` before removeAt drops that element.
  std::optional<std::string_view> text = arguments.at(0).asString();
  std::string id = text ? std::string(*text) : std::string();
  arguments.removeAt(0);
  return id;
}

}  // namespace portico::plugins
