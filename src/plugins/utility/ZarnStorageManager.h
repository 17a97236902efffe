#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class OperationQueue;
}

namespace portico::plugins {

// SQLite databases for the pages, kept in the application's Documents folder as
// "<fileName>.db" (service class "ZarnStorageManager"): open (create) a database, run one
// statement and get its rows as JSON text, or run a batch of statements in one transaction. Each
// call opens its own connection and closes it before it answers. The page's SQL runs as written
// (running it is the action's job), but it reaches no other file: the name must be a plain file
// name, the file and its journals are opened without following links and only as regular files
// in Documents, and each connection refuses ATTACH and VACUUM INTO (no attached databases) and
// loads no extensions. A change is answered once it is durable (see openSqliteDatabase).
//
// The page's SQL never runs on the main thread: the arguments are checked there, and the
// database work runs on a worker of the plug-in's own, one call after another in the order they
// came, each answered on the main thread when done. A call is bounded: past its time limit its
// statement is interrupted and answered with error 9 "interrupted" (a batch is rolled back), and
// a query whose rows grow past the size limit is answered with error 9 kResultTooLarge.
// Main thread only (the worker touches none of the plug-in's state).
class ZarnStorageManager : public container::PTPlugin {
 public:
  // The answer to a query whose rows take more than Limits::resultBytes as the answer's text.
  static constexpr const char* kResultTooLarge = "the query's result is too large";

  // What one call may spend.
  struct Limits {
    std::chrono::milliseconds time = std::chrono::seconds(30);
    size_t resultBytes = size_t{64} << 20;
  };

  // What a call answers.
  struct Outcome {
    bool success = false;
    std::string message;
    // The message is the JSON text of the answer's message (a query's rows), not a text.
    bool messageIsJSON = false;
  };

  explicit ZarnStorageManager(const container::PluginContext& context);
  // Interrupts the call running on the worker and drops the ones not started; none is answered.
  ~ZarnStorageManager() override;

  void openDatabase(base::Array& arguments, base::Dictionary& options);
  void executeSql(base::Array& arguments, base::Dictionary& options);
  void executeSqls(base::Array& arguments, base::Dictionary& options);

  // True for a statement that changes the database or its schema: the text starts, ignoring
  // case, with "alter", "create", "drop", "truncate", "insert", "delete" or "update". Leading
  // white space or a comment makes any statement a query.
  static bool isDLL(std::string_view sql);

  // Documents/<fileName>.db, or empty when `fileName` is not a plain name (missing, not text,
  // empty, ".", "..", or holding "/" or NUL).
  std::optional<std::filesystem::path> databasePath(const base::Value* fileName) const;

  // Sets the limits of the calls made from now on (tests use small ones).
  void setLimits(Limits limits);

 private:
  void answer(const std::string& callbackId, bool success, std::string message);
  // Runs `work` on the worker with the limits as they are now and the flag that stops it, and
  // answers its outcome to `callbackId` on the main thread while the plug-in lives.
  void inBackground(const std::string& callbackId,
                    std::function<Outcome(const Limits&, const std::atomic<bool>& stopping)> work);

  Limits limits_;
  // Set when the plug-in goes: the running statement stops at its next look.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::OperationQueue> worker_;      // made on the first call
  platform::WeakFactory<ZarnStorageManager> weak_{this};  // last: goes first
};

}  // namespace portico::plugins
