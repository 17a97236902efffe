#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace portico::testing {

// A FIFO with no writer, planted at `path` for code that must never wait on one. Should the code
// under test open it and wait for a writer anyway, a guard thread, after `patience`, opens it for
// writing whenever a reader has it open and closes it again a moment later, which ends that wait
// (and a read's): the test then fails on waited() instead of hanging. Made and checked on the
// test's thread.
class PlantedFifo {
 public:
  explicit PlantedFifo(std::filesystem::path path,
                       std::chrono::milliseconds patience = std::chrono::seconds(15))
      : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    guard_ = std::thread([this, patience] {
      std::unique_lock lock(mutex_);
      if (stopped_.wait_for(lock, patience, [this] { return stop_; })) return;
      while (!stop_) {
        // Succeeds only while a reader has the FIFO open.
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          waited_ = true;
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ::close(fd);
          lock.lock();
        }
        stopped_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
      }
    });
  }
  ~PlantedFifo() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    guard_.join();
  }
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  // Whether the FIFO was made.
  bool made() const { return made_; }
  // Whether the guard found a reader on the FIFO (and ended its wait).
  bool waited() const { return waited_; }

 private:
  const std::filesystem::path path_;
  bool made_ = false;
  std::atomic<bool> waited_{false};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mutex_
  std::thread guard_;
};

}  // namespace portico::testing
