#pragma once

#include <string>
#include <vector>

namespace portico::services::soap {

// One method definition of the SOAP plug-in's definitions file: the page's method name, the local
// name of the request element in the SOAP body and the parameter names in order. Value type.
struct PAMethodRequestCommonData {
  std::string methodName;
  std::string requestName;
  std::vector<std::string> paramNameArray;
};

}  // namespace portico::services::soap
