#pragma once

#include <string>

namespace portico::platform {

// A shared library the process opens on first use instead of at start. Libraries that a start
// does not need (and the libraries they pull in) then cost nothing to a run that never uses them.
// A module wraps its library's functions in a table of pointers filled once by bind(). Thread-safe.
class SharedLibrary {
 public:
  // Opens the library `soname` (with all its symbols resolved now, private to this handle) and
  // keeps it loaded for the rest of the process. A library that cannot be opened is a broken
  // installation, as it would be for the dynamic linker at start: the process logs why and
  // aborts.
  static SharedLibrary require(const char* soname);

  // Sets `function` to the library's symbol `name`; the same fault (logged, abort) when the
  // library has no such symbol.
  template <typename Function>
  void bind(Function*& function, const char* name) const {
    function = reinterpret_cast<Function*>(symbol(name));
  }

 private:
  explicit SharedLibrary(void* handle, std::string soname)
      : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace portico::platform
