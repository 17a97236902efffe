/*
 * Reads a call's callback id, testing for emptiness before touching element 0.
 */
#include "plugins/utility/UtilityValues.h"

namespace portico::plugins {

std::string callbackIdOf(const base::Array& arguments) {
  if (arguments.empty()) return {};
  return descriptionOf(&arguments.at(0));
}

}  // namespace portico::plugins
