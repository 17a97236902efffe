/*
 * Opens shared libraries and looks up their symbols through the dynamic linker, and ends the
 * process when either fails, so callers get no error to handle.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

#include "base/Log.h"

namespace portico::platform {

SharedLibrary SharedLibrary::require(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    base::log(std::string("FATAL: the library ") + soname +
              " cannot be loaded: " + (why ? why : "unknown error"));
    std::abort();
  }
  return SharedLibrary(handle, soname);
}

void* SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol that exists with a null address ends here too, without a dlerror text.
  if (address == nullptr) {
    const char* why = ::dlerror();
    base::log("FATAL: the library " + soname_ + " has no " + name + ": " +
              (why ? why : "null symbol"));
    std::abort();
  }
  return address;
}

}  // namespace portico::platform
