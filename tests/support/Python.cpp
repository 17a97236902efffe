/*
 * Runs a Python script through the shell, keeping the script and its log as files in the caller's
 * folder, and turns the shell's wait status into an exit code.
 */
#include "tests/support/Python.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace portico::testing {

int runPython(const std::filesystem::path& folder, const std::string& script, std::string* output) {
  std::filesystem::path file = folder / "check.py";
  // The temporary stream closes at the end of this statement, so the script is flushed before
  // python3 opens it.
  std::ofstream(file) << script;
  std::filesystem::path log = folder / "python.log";
  // Paths come from our own temporary folders, quoted for the shell.
  std::string command = "cd '" + folder.string() + "' && python3 '" + file.string() + "' > '" +
                        log.string() + "' 2>&1";
  int status = std::system(command.c_str());
  if (output != nullptr) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
  }
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace portico::testing
