#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace portico::testing {

// Records the file-system calls the process makes through the C library while it lives, and
// models what a power cut would lose: what is written to a file is lost until the file is
// flushed (fsync, fdatasync), and an entry made, renamed, linked or removed in a folder is lost
// until that folder is flushed. sync() and syncfs() flush everything.
//
// It works by interposition: the test program that links the object library
// portico_syscall_recorder defines the C library's fsync, write, rename, unlinkat, mkdir, open...
// itself; each records the call (while a recorder lives) and then makes the real one. Calls of
// the program's own code and of shared libraries that reach these functions by name (SQLite,
// GLib, libstdc++) are seen; calls the C library makes inside itself (stdio's writes, mkstemp's
// open) are not, so a test looks at what the code under test does with descriptors and names.
// Only tests that link the library are affected; without a live recorder each function only makes
// the real call.
//
// One recorder at a time. Thread-safe: calls from any thread are recorded.
class SyscallRecorder {
 public:
  SyscallRecorder();
  ~SyscallRecorder();
  SyscallRecorder(const SyscallRecorder&) = delete;
  SyscallRecorder& operator=(const SyscallRecorder&) = delete;

  // The calls recorded so far, in order, each as "name path" (paths made absolute where the
  // call named a folder's descriptor, or the path of the descriptor flushed or written), for
  // instance "fsync /home/Documents" or "renameat /home/Documents/.t /home/Documents/a".
  std::vector<std::string> calls() const;

  // What a power cut now would lose of `root`, the folders above it and everything below it: one
  // line per file written since it was last flushed ("file /x/a: write"), and per folder whose
  // entries changed since it was last flushed ("folder /x: mkdir /x/made"). Empty when all of it
  // is durable. Entries no longer reachable from `root` (a removed file) do not count.
  std::vector<std::string> notDurable(const std::filesystem::path& root) const;

  // Forgets the calls and what was not durable, as if recording started now.
  void clear();
};

}  // namespace portico::testing
